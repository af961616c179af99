// ScanFileNode: the one routine through which every file the daemon scans
// reaches the engine, whether the kernel reported an access to it or a scan
// walked to it; and the two answers the engine asks for while it walks a
// container (is this member excluded, may the walk go on).
#pragma once

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/filescan/greyware.h"
#include "daemon/scan/perfilescan.h"
#include "daemon/scan/scancontext.h"

// Scans the request's node with the given engine scan flags. 0 or the
// engine's result; kScanNoDefinitions, kScanNoEngine, kScanNotLocked (the
// request's result is then 0x20000000) or kScanBadInterface. Detections are
// processed by the found-virus callback while the engine runs; their verdict
// is left in request->result.
int ScanFileNode(ScanContext* request, DWORD scanFlags);
// ScanFileNode behind a guard: an exception becomes kScanException.
int ScanFileNodeGuarded(ScanContext* request, DWORD scanFlags) noexcept;

// The greyware settings of a scan's options key: "ScanForGreyware" (default
// 1) and the category lists "GreywareExclusionList" and
// "GreywareInclusionList" (128 characters each).
void GetGreywareSettings(HKEY optionsKey, THREAT_CAT_SETTINGS* settings);

// The engine's notify codes 83 and 82 while it walks a container; the
// argument is the report of the member (its application context is the scan
// request, its member name in the threat details). 25 stops the scan of a
// scan block being stopped, or skips an excluded member; else 0.
inline constexpr uint32_t kNotifyStop = 25;
uint32_t NotifyScanningArchive(void* memberReport);
uint32_t IsFileExcludedByExtension(void* memberReport);
