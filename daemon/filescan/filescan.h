// File scanning and cleaning: one scan routine behind VEScanFile,
// VECleanFile and VECleanCriticalDiskData. It asks the engine to scan or
// repair, turns every detection into a report for the daemon's found-virus
// callback and hands container candidates to the container walk, whose
// members come back through VeScanMember.
#pragma once

#include "daemon/engine/veapi.h"
#include "daemon/filescan/vescanstatus.h"

struct THREAT_CAT_SETTINGS;

// The scan of one container member handed over by the container walk (the
// routine's operation 2): the status's file context names the member's data
// file. An adapter result.
VERESULT VeScanMember(ScanStatus* status, THREAT_CAT_SETTINGS* settings);

// The extension the engine is given: the text after the last '.', when it
// has at most three characters and no '/' follows; else "".
const char* ScanExtension(const char* name);
