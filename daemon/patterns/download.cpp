/*
 * Runs definitions downloads one at a time, either by leaving a request for the update service or
 * by running the update client and waiting for it. Both paths first claim g_bDownloadRunning
 * through SetDownloadRunning and release it as their last step. The automatic path asks
 * MayRemediate, which checks for a running download and then spends one of the day's attempts,
 * before StartRemediationThread claims the flag and starts the thread. The outcome of a request is
 * logged as an event and stored in the registry.
 */
#include "daemon/patterns/download.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/files/productconf.h"
#include "base/files/remediation.h"
#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/startup.h"
#include "daemon/logs/eventlog.h"
#include "daemon/patterns/patternmgr.h"

extern char** environ;

std::atomic<bool> g_bDownloadRunning{false};
std::atomic<bool> g_bUpdateRunning{false};

namespace {

// Makes testing and setting g_bDownloadRunning one step, so two callers cannot both claim a run.
// The flag is atomic as well because the log lines read it without this lock.
std::mutex g_downloadMutex;

constexpr DWORD kDefaultMaxAttempts = 2;
constexpr DWORD kDownloadEventSource = 7;
constexpr DWORD kDownloadEventType = 16;
constexpr DWORD kDownloadEventCategory = 3;
constexpr uint32_t kMessageDownloadFailed = 1435;
// What a request to the update service is: nothing has arrived yet (the
// service delivers the set later, and its arrival is logged then), so not
// the message of a download that succeeded.
constexpr char kDownloadRequested[] = "Download of virus definition file requested from %s.";
constexpr size_t kDescriptionChars = 255;
constexpr size_t kSourceChars = 47;
constexpr char kAdminGeneral[] = "AdministratorOnly\\General";

// The message with its "%s" replaced by the source and its "%08X" by the
// status: the texts are put in place, never used as a format.
std::string DownloadDescription(std::string text, const std::string& source, DWORD status) {
  size_t at = text.find("%s");
  // Only the first 47 characters of the source go in, which leaves room for the rest of the
  // message under the 255-character limit applied at the end.
  if (at != std::string::npos) text.replace(at, 2, source.substr(0, kSourceChars));
  at = text.find("%08X");
  if (at != std::string::npos) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", status);
    text.replace(at, 4, hex);
  }
  if (text.size() > kDescriptionChars) text.resize(kDescriptionChars);
  return text;
}

void RunDownload();

// The run was claimed by the thread's starter.
void ClaimedDownloadThread(void*) { RunDownload(); }

}  // namespace

bool SetDownloadRunning(int wanted) {
  std::lock_guard<std::mutex> lock(g_downloadMutex);
  bool result = true;
  if (wanted == 1) {
    result = !g_bDownloadRunning.load();
    if (result) g_bDownloadRunning = true;
  } else {
    // Clearing does not check who holds the flag, so a routine may call this only after its own
    // claim succeeded.
    g_bDownloadRunning = false;
  }
  DefMgmtLog("SetDownloadRunning() - bDownload %d, DownloadRunning %d, bReturn %d\n", wanted,
             g_bDownloadRunning.load() ? 1 : 0, result ? 1 : 0);
  return result;
}

BOOL FAlreadyAttemptingDownload() {
  BOOL result;
  {
    std::lock_guard<std::mutex> lock(g_downloadMutex);
    // A wanted remediation counts as a download already under way, even while the flag itself is
    // free.
    result = g_bDownloadRunning.load() ? TRUE : (g_bRemediationWanted.load() ? TRUE : FALSE);
  }
  DefMgmtLog("FAlreadyAttemptingDownload() : Return value = %d\n", result);
  return result;
}

bool FTooManyRemediationAttempts() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char nowText[512] = "";
  char buffer[64];
  if (asctime_r(&local, buffer) != nullptr) SafeStrCopy(nowText, buffer, sizeof nowText);
  struct tm midnight = local;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  // Daylight saving may have changed since midnight, so mktime is left to work out which offset
  // applied then.
  midnight.tm_isdst = -1;
  const time_t today = mktime(&midnight);

  HKEY key = 0;
  if (RegOpenKeyExUtf8(GetMainKey(), kAdminGeneral, 0, 0, &key) != ERROR_SUCCESS) {
    DefMgmtLog("FTooManyRemediationAttempts() : Can't open AdministratorOnly/General reg key; this is interpretted "
               "as not having remediated yet.");
    return false;
  }
  const DWORD last = GetRegDwordUtf8(key, "PattRemediationLastAttempt", 0);
  // A last attempt before today's local midnight belongs to an earlier day, so the count starts
  // again from 0.
  DWORD count = static_cast<time_t>(last) >= today ? GetRegDwordUtf8(key, "PattRemediationCurAttempts", 0) : 0;
  count += 1;
  const DWORD maximum = GetRegDwordUtf8(key, "PattRemediationMaxAttempts", kDefaultMaxAttempts);
  // With the default maximum of 2, the first two calls of a day store 1 and 2 and are allowed; the
  // third reaches 3 and is refused.
  const bool tooMany = maximum < count;
  // A refused attempt is not stored, so the count stays at the maximum and the time stays that of
  // the last allowed attempt.
  if (!tooMany) {
    SetRegDwordUtf8(key, "PattRemediationCurAttempts", count);
    SetRegDwordUtf8(key, "PattRemediationLastAttempt", static_cast<DWORD>(now));
  }
  RegCloseKey(key);
  // asctime's text ends in a newline of its own.
  DefMgmtLog("FTooManyRemediationAttempts() : Max Allowed Attempts=%u, Cur Attempt=%u, Last Attempt=%s\n", maximum,
             count, nowText);
  return tooMany;
}

// The order matters: the second check uses up an attempt, so it must not run while a download is
// already under way.
bool MayRemediate() { return !FAlreadyAttemptingDownload() && !FTooManyRemediationAttempts(); }

// The run is claimed before the thread starts: a check in between sees the
// download running and counts no remediation attempt for a thread that would
// only find the run taken.
void StartRemediationThread() {
  DefMgmtLog("StartADownload() - g_bDownloadRunning is %d\n", g_bDownloadRunning.load() ? 1 : 0);
  if (!SetDownloadRunning(1)) {
    DefMgmtLog("StartADownload() - already running\n");
    return;
  }
  // If the thread does not start, nothing else would release the claim and later downloads would
  // be turned away. Once it starts, RunDownload releases the flag.
  if (StartNamedThread(ClaimedDownloadThread, nullptr, "WDN Download") == kNoThread) SetDownloadRunning(0);
}

void StartADownload(void*) {
  DefMgmtLog("StartADownload() - g_bDownloadRunning is %d\n", g_bDownloadRunning.load() ? 1 : 0);
  if (!SetDownloadRunning(1)) {
    DefMgmtLog("StartADownload() - already running\n");
    return;
  }
  // RunDownload expects the flag to be held already and clears it itself, so nothing is released
  // here.
  RunDownload();
}

namespace {

void RunDownload() {
  HKEY patterns = hPattManKey.load();
  const DWORD type = patterns ? GetRegDwordUtf8(patterns, "TypeOfDownload", 1) : 1;
  DefMgmtLog("StartADownload() - download type: %lu\n", static_cast<unsigned long>(type));
  std::string source;
  // The unsupported types keep this status and set only their source text; type 1 alone replaces
  // it.
  DWORD status = kDownloadNotSupported;
  switch (type) {
    case 1: {
      source = "Tidefetch server";
      std::string base;
      GetConfFileValue("BaseDir", base);
      int created = CreateTfRemediateRequest(BuildTfRemediateRequestPath(base));
      // EEXIST means a request marker is already there. It gets a status of its own but is treated
      // as success below, since a request is pending either way; another error becomes 1.
      status = created == 0 ? 0 : created == EEXIST ? kDownloadMarkerExisted : 1;
      break;
    }
    case 3:
      source = "BBS (Not Supported)";
      break;
    case 4:
      source = "Source Multiple (Not Supported)";
      break;
    default:
      source = "Unsupported download source: " + std::to_string(type);
      break;
  }
  DefMgmtLog("StartADownload() - download complete: 0x%08X [current: %d]\n", status, 0);
  const bool succeeded = status == 0 || status == kDownloadMarkerExisted;
  // The request text has no "%08X", so the status shows up in the event only if the failure
  // message has a place for it.
  std::string description =
      DownloadDescription(succeeded ? kDownloadRequested : GetMessageString(kMessageDownloadFailed), source, status);
  if (succeeded) DefMgmtLog("StartADownload() : definitions requested from the update service.\n");
  EventBlock block{};
  block.size = kEventBlockSize;
  block.source = kDownloadEventSource;
  block.event = kDownloadEventType;
  block.category = kDownloadEventCategory;
  block.description = description.data();
  LogEvent(&block);
  SetRegDwordUtf8(GetMainKey(), "PatternManager\\DownLoadStatus", status);
  DefMgmtLog("StartADownload() complete - status is 0x%08X\n", status);
  // Released last, so that another run cannot start before this one has logged its event and
  // stored its status.
  SetDownloadRunning(0);
}

}  // namespace

void StartTidefetchDownload(void*) {
  if (!SetDownloadRunning(1)) {
    DefMgmtLog("StartTidefetchDownload() - already running\n");
    return;
  }
  const std::string program = std::string(VelDir) + "/vel";
  // posix_spawn takes pointers to non-const characters, so the arguments are writable arrays and
  // not string literals.
  char arg0[] = "vel", arg1[] = "tidefetch", arg2[] = "--update";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  // The child is started without running any of our code between fork and
  // exec, and inherits nothing but the standard descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Set before the child exists and cleared after the wait, so the flag covers the child's whole
  // life; a failed spawn clears it too.
  g_bUpdateRunning = true;
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and pid is meaningful only when that is 0.
  if (spawned != 0) {
    DefMgmtLog("StartADownload_LaunchVELCLI() : Error forking to run TF: %lu.\n", static_cast<unsigned long>(spawned));
  } else {
    DefMgmtLog("StartADownload_LaunchVELCLI() : Parent process waiting for %s to complete (pid: %lu).\n",
               program.c_str(), static_cast<unsigned long>(pid));
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFSIGNALED(status)) {
      DefMgmtLog("StartADownload_LaunchVELCLI() : Parent process wait complete: %s stopped unexpectedly\n",
                 program.c_str());
    } else {
      // The exit code is logged for a normal exit and the raw status otherwise. Neither changes
      // what happens next.
      DefMgmtLog("StartADownload_LaunchVELCLI() : Parent process wait complete: %s returned %lu\n", program.c_str(),
                 static_cast<unsigned long>(waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : status));
    }
  }
  g_bUpdateRunning = false;
  SetDownloadRunning(0);
}
