// Stand-ins for entry points of daemon components that come later. Each is
// deleted from this file when its component provides it.
#include "daemon/core/pending.h"

// Definitions management: engine load and unload, pattern-file mask and its
// running-update flags.
const char* GetPatternFileMask() { return ""; }
std::atomic<bool> g_bDownloadRunning{false};
std::atomic<bool> g_bUpdateRunning{false};

// Pattern store: the rollback retry does nothing yet; no pattern can be
// made the active one yet, so the parent's counter is not recorded.
void RetryMakeActivePattern(void*) {}
DWORD MakeActivePattern(DWORD) { return 1; }

// Definitions download of a tray client's update request.
void StartTidefetchDownload(void*) {}



