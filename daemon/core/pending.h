// Entry points of the daemon components that start-up and shutdown call
// and that are not part of this build yet. Each does nothing and reports
// success until its component provides it; daemon/pending.cpp then loses
// that function.
#pragma once

#include <atomic>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"

// ---- Definitions management.
// 0, or the engine's start-up failure code.
// The wildcard of the engine's pattern-file names.
const char* GetPatternFileMask();
extern std::atomic<bool> g_bDownloadRunning;
extern std::atomic<bool> g_bUpdateRunning;

// ---- Pattern store: the rollback retry (thread routine, one ignored
// argument) and making a pattern the active one (0 when it was made so).
void RetryMakeActivePattern(void* argument);
DWORD MakeActivePattern(DWORD pattern);

// ---- Policy settings files (provided): InitGRCLock, CheckGRC.
#include "daemon/grc/grcimport.h"

// ---- Tray server (provided).
#include "daemon/tray/traydaemon.h"

// ---- Definitions download asked for by a tray client ("Tray-initiated
// Tidefetch Monitor" thread routine).
void StartTidefetchDownload(void* argument);

// ---- Exclusions (provided).
#include "daemon/scan/exclusions.h"

// ---- Settings watchers (provided).
#include "daemon/core/watchers.h"

// ---- Forwarded threat reports in the client directory (provided).
#include "daemon/alerts/clientdir.h"

// ---- Timer thread routine ("WDN Timer") (provided).
#include "daemon/timer/timer.h"

// ---- Scans (provided): the ring of manual scans.
#include "daemon/scan/scanthread.h"
// The scan list (provided): StopAllScansAndWait, FreeAllScans.
#include "daemon/scan/scanblock.h"

// ---- Alerts (provided).
#include "daemon/alerts/alerts.h"

// ---- Event logging: the service's own start and stop events (category 8,
// logger 2, the given event type and description) written through LogEvent.
DWORD LogServiceEvent(DWORD eventType, const char* description);
