// The tray status server as the rest of wardend reaches it: the
// process-wide manager g_trayIPC and the calls of start-up, the settings
// watchers, the storage, the pattern manager, the scan list and the event
// thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/platform/wintypes.h"

class TrayIPCManager;
extern TrayIPCManager g_trayIPC;

// Set once the tray transport is ready (the notification thread waits for it).
extern std::atomic<bool> g_bTransportSystemOK;

// Hands the daemon's services to the server, puts the scan list's status
// hook in place and starts serving; false when the socket cannot be served.
bool TrayServerStart();
void TrayServerStop();
void TraySetProtectionState(DWORD state);
void TraySetUpdateAllowed(bool allowed);
void TraySetShowIcon(bool show);
void TraySetProductVersion();
// The pattern manager's engine and definitions versions.
void TraySetVersions(uint64_t engineVersion, uint32_t defsVersion);
