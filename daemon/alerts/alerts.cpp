#include "daemon/alerts/alerts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/platform/waitclock.h"
#include "base/registry/regutil.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/startup.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"

namespace {

// A reload happens at the first kick and then once in this many seconds.
constexpr uint32_t kReloadInterval = 3600000;
// How long FlushAlerts waits for a running alert thread.
constexpr uint32_t kFlushWaitMilliseconds = 60000;
// Longest alert-file line read back; a longer line is kept in the file.
constexpr size_t kMaxAlertLine = 65536;
constexpr uint32_t kAlertTagLow = 0x200001;

std::mutex alertMutex;
std::condition_variable alertIdle;
EventBlock* queueHead = nullptr;
bool threadRunning = false;
time_t lastReload = 0;

void FreeList(EventBlock* list, bool save) {
  while (list) {
    EventBlock* next = list->next;
    list->next = nullptr;
    if (save) SaveAlert(list);
    FreeEventBlock(list);
    list = next;
  }
}

void SetIdle() {
  std::lock_guard<std::mutex> lock(alertMutex);
  threadRunning = false;
  alertIdle.notify_all();
}

// Reads one line of any length: true with the line (without its line end),
// `whole` cleared when it was longer than kMaxAlertLine (the rest is
// skipped); false at the end of the file.
bool ReadLine(FILE* file, std::string* line, bool* whole) {
  line->clear();
  *whole = true;
  int c;
  bool any = false;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line->size() < kMaxAlertLine) line->push_back(static_cast<char>(c));
    else *whole = false;
  }
  return any;
}

// Writes the kept lines beside the file and renames them over it.
void RewriteAlertFile(const std::string& path, const std::vector<std::string>& kept) {
  std::string temporary = path + ".XXXXXX";
  kor::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return;
  std::string text;
  for (const std::string& line : kept) text += line + "\n";
  bool ok = fchmod(fd.get(), 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (ok) ok = fsync(fd.get()) == 0;
  fd.Close();
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

std::string AlertFilePath() {
  std::string directory = ClientDir;
  if (directory.empty()) directory = std::string(HomeDir) + "/ALERT";
  return directory + "/qvwaf.dat";
}

bool IsWholeLogLine(const char* line) {
  // Fields as GetLogField walks them: a field that starts with a double
  // quote runs to the next quote and ends at the first comma after it.
  int fields = 1;
  const char* p = line;
  while (*p) {
    if (*p == '"') {
      const char* close = strchr(p + 1, '"');
      if (!close) return false;
      p = close + 1;
    }
    const char* comma = strchr(p, ',');
    if (!comma) break;
    ++fields;
    p = comma + 1;
  }
  return fields >= kLogLineFields;
}

void QueueAlert(EventBlock* alert) {
  if (!alert) return;
  std::lock_guard<std::mutex> lock(alertMutex);
  alert->next = queueHead;
  queueHead = alert;
}

size_t QueuedAlerts() {
  std::lock_guard<std::mutex> lock(alertMutex);
  size_t count = 0;
  for (EventBlock* e = queueHead; e; e = e->next) ++count;
  return count;
}

DWORD SaveAlert(const EventBlock* alert) {
  const std::string path = AlertFilePath();
  const std::string directory = path.substr(0, path.rfind('/'));
  mkdir(directory.c_str(), 0700);
  kor::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return 0;
  char line[kLogLineSize + 1];
  FormatLogLine(line, alert);
  std::string text = std::string(line) + "\n";
  // One write: an appended line never interleaves with another.
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) && DebugPrint())
    Real_dprintf("VALERT: could not write %s: %s\n", path.c_str(), strerror(errno));
  return 0;
}

DWORD ReloadAlerts() {
  const std::string path = AlertFilePath();
  kor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return 0;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  FILE* file = fdopen(fd.get(), "r");
  if (!file) return 0;
  fd.Release();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);

  std::vector<std::string> kept;
  std::string line;
  bool whole = true;
  while (ReadLine(file, &line, &whole)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    EventBlock* alert = nullptr;
    if (whole && IsWholeLogLine(line.c_str()) && ParseLogLine(line.c_str(), &alert) == 0 && alert) {
      QueueAlert(alert);
    } else if (whole) {
      kept.push_back(line);
    } else if (DebugPrint()) {
      Real_dprintf("VALERT: dropped a line of more than %zu bytes from %s\n", kMaxAlertLine, path.c_str());
    }
  }
  const bool readError = ferror(file) != 0;
  closer.reset();
  if (readError) return 0;
  if (kept.empty()) unlink(path.c_str());
  else RewriteAlertFile(path, kept);
  return 0;
}

void AlertMomThread(void* argument) {
  EventBlock* list = static_cast<EventBlock*>(argument);
  if (list) {
    while (list) {
      EventBlock* next = list->next;
      list->next = nullptr;
      if (SystemRunning.load()) {
        if (DebugOn(kAlertTagLow))
          Real_dprintfTagged(kAlertTagLow, 0, "VALERT: Sending alert %s.", list->description ? list->description : "");
        const DWORD type = GetRegDwordUtf8(hMainKey, "Type", 0);
        if (GetRegDwordUtf8(hMainKey, "SaveFailedAlerts", type) == 1) SaveAlert(list);
      } else {
        SaveAlert(list);
      }
      FreeEventBlock(list);
      list = next;
    }
  } else {
    ReloadAlerts();
  }
  SetIdle();
}

void KickAlertThread() {
  EventBlock* list = nullptr;
  {
    std::lock_guard<std::mutex> lock(alertMutex);
    if (threadRunning) return;
    const time_t now = time(nullptr);
    if (static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(lastReload)) > kReloadInterval) {
      threadRunning = true;
      lastReload = now;
    } else {
      list = queueHead;
      queueHead = nullptr;
      if (!list) return;
      threadRunning = true;
    }
  }
  if (StartNamedThread(AlertMomThread, list, "WDN Alert Mom") == kNoThread) {
    std::lock_guard<std::mutex> lock(alertMutex);
    threadRunning = false;
    if (list) {
      // The list goes back in front of anything queued meanwhile.
      EventBlock* tail = list;
      while (tail->next) tail = tail->next;
      tail->next = queueHead;
      queueHead = list;
    }
    alertIdle.notify_all();
  }
}

void FlushAlerts() {
  EventBlock* list = nullptr;
  bool ours = false;
  {
    std::unique_lock<std::mutex> lock(alertMutex);
    alertIdle.wait_for(lock, std::chrono::milliseconds(kor::ScaledMilliseconds(kFlushWaitMilliseconds)),
                       [] { return !threadRunning; });
    // A thread that has not finished in time keeps its own list; the queue
    // is ours either way, and no new thread starts while we write it.
    if (!threadRunning) threadRunning = ours = true;
    list = queueHead;
    queueHead = nullptr;
  }
  FreeList(list, true);
  if (ours) SetIdle();
}
