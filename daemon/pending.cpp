// Stand-ins for entry points of daemon components that come later. Each is
// deleted from this file when its component provides it.
#include "daemon/pending.h"

// Definitions management: pattern lock, engine load and unload, pattern-file
// mask and its running-update flags.
void InitPatternLock() {}
DWORD LoadVirusEngine() { return 0; }
void UnloadVirusEngine() {}
const char* GetPatternFileMask() { return ""; }
std::atomic<bool> g_bDownloadRunning{false};
std::atomic<bool> g_bUpdateRunning{false};

// Policy settings files: the readers/writer lock of the policy files.
void InitGRCLock() {}

// Tray server: the tray socket and its status broadcasts.
bool TrayServerStart() { return true; }
void TrayServerStop() {}
void TraySetProtectionState(DWORD) {}
void TraySetUpdateAllowed(bool) {}
void TraySetShowIcon(bool) {}
void TraySetProductVersion() {}

// Storage manager: the FileSystem storage, its checker threads and key
// watcher.
void StartStorageManager(DWORD) {}
DWORD StopStorageManager(DWORD* state) {
  if (state) *state = 2;
  return 0;
}

// Exclusions: the administrator exclusions.
void LoadAdminExclusions(HKEY) {}
void ClearAdminExclusions() {}

// Settings watchers: the four watched keys and their handlers.
DWORD StartSettingsWatcher(SettingsWatcher, const char*, HKEY) { return 0; }

// Forwarded threat reports: the client directory sweep.
void ProcessClientDir() {}

// Timer thread: the daemon's one-minute clock.
void TimerThread(void*) {}

// Scan list and scan start: the ring of recent manual scans, stopping and
// freeing the scans.
void ClearServerCheckRing() {}
DWORD StopAllScansAndWait(DWORD) { return 0; }
DWORD FreeAllScans() { return 0; }

// Alert queue: writing queued alerts to the alert file.
void FlushAlerts() {}

// Event logging: the daily log and syslog text of the service's events.
DWORD LogServiceEvent(DWORD, const char*) { return 0; }
