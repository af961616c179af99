// Stand-ins for entry points of daemon components that come later. Each is
// deleted from this file when its component provides it.
#include "daemon/core/pending.h"

// Definitions management: engine load and unload, pattern-file mask and its
// running-update flags.
const char* GetPatternFileMask() { return ""; }
std::atomic<bool> g_bDownloadRunning{false};
std::atomic<bool> g_bUpdateRunning{false};

// Policy settings files: the readers/writer lock of the policy files.
void InitGRCLock() {}

// Definitions download of a tray client's update request.
void StartTidefetchDownload(void*) {}



// Forwarded threat reports: the client directory sweep.
void ProcessClientDir() {}

// Timer thread: the daemon's one-minute clock.
void TimerThread(void*) {}

// Alert queue: writing queued alerts to the alert file.
void FlushAlerts() {}
