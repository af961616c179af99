#include "standins/trayctl/localscan.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files/toolcli.h"
#include "base/platform/waitclock.h"
#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "base/service/ipcclient.h"
#include "daemon/core/messages.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/logs/logline.h"
#include "daemon/threats/threatmsg.h"
#include "standins/trayctl/traytext.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProductKey[] = "\\Korvalis Bexguard\\AV";
constexpr char kTasksKey[] = "\\Korvalis Bexguard\\AV\\Custom Tasks";
constexpr char kTaskDefaults[] = "\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults";
constexpr char kControlKey[] = "\\Korvalis Bexguard\\AV\\ProductControl";
constexpr char kCommonKey[] = "\\Korvalis Bexguard\\AV\\Common";
// Action codes and the daemon's own defaults when no setting names one.
constexpr DWORD kActionQuarantine = 1;
constexpr DWORD kActionLeaveAlone = 4;
constexpr DWORD kActionClean = 5;
constexpr DWORD kActionNameBase = 1078;  // message 1078 + code names the action
// The action settings of a scan, each a pair of first and second action:
// the usual ones, the macro viruses', the one threat with actions of its
// own, and the default of the expanded threat categories.
constexpr const char* kActionValues[][2] = {{"FirstAction", "SecondAction"},
                                             {"FirstMacroAction", "SecondMacroAction"},
                                             {"FirstOehAction", "SecondOehAction"},
                                             {"Expanded\\FirstAction", "Expanded\\SecondAction"}};
// QvRegBase entry whose root is the registry root: DelWhenDoneName is a path
// below it.
constexpr DWORD kDelWhenDoneRoot = 1;
constexpr DWORD kCategoryThreatLine = 1;
constexpr DWORD kCategoryScanLine = 2;
constexpr DWORD kEventCompleted = 2;
constexpr DWORD kEventInformation = 6;
constexpr DWORD kEventStopped = 21;
// How long wardend may take to take up the request (scaled for tests), and
// to start a scan it took.
constexpr uint32_t kStartTimeoutMs = 60000;
constexpr auto kTakenTimeout = std::chrono::seconds(5);
constexpr auto kEndRecordTimeout = std::chrono::seconds(30);

const kor::cli::Tool* g_tool = nullptr;

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// From before the request is written: SIGINT, SIGTERM and SIGHUP only set
// the flag, and the loops that see it withdraw the request or stop the scan.
void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// A registry key closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() {
    Close();
    return &key_;
  }
  HKEY get() const { return key_; }
  void Close() {
    if (key_) RegCloseKey(key_);
    key_ = 0;
  }

 private:
  HKEY key_ = 0;
};

bool WardendRunning() {
  SimpleIPCManager manager;
  if (!manager.Connect("Korvalis-trayIPC")) return false;
  manager.Disconnect();
  return true;
}

// One path the scan is asked to walk: a directory (with its subdirectories)
// or a single file, absolute and with links resolved.
struct Target {
  std::string path;
  bool directory;
};

// The day's log files, followed from where they ended when the scan was
// asked for, and on into the next day's file.
class DailyLogFollower {
 public:
  explicit DailyLogFollower(std::string home) : home_(std::move(home)) {
    path_ = DailyLogPath(home_.c_str(), time(nullptr));
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (in) offset_ = static_cast<uint64_t>(in.tellg());
  }

  // Calls `line` for each complete new line.
  template <typename Visit>
  void Poll(Visit line) {
    for (;;) {
      ReadNew(line);
      const std::string today = DailyLogPath(home_.c_str(), time(nullptr));
      if (today == path_) return;
      path_ = today;
      offset_ = 0;
      partial_.clear();
    }
  }

 private:
  template <typename Visit>
  void ReadNew(Visit line) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      const size_t got = static_cast<size_t>(in.gcount());
      offset_ += got;
      partial_.append(buffer, got);
      size_t start = 0;
      for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        line(partial_.substr(start, end - start));
      partial_.erase(0, start);
    }
  }

  std::string home_;
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
};

std::string Field(const std::string& line, int n) {
  std::vector<char> out(line.size() + 2);
  return GetLogField(line.c_str(), n, out.data(), out.size());
}

// The action text the daemon gives the detection of this log line.
std::string ActionText(const std::string& line) {
  EventBlock* event = nullptr;
  if (ParseLogLine(line.c_str(), &event) != 0 || !event) return "";
  char text[kActionStringSize] = {};
  CMakeActionString(text, event);
  free(event);
  return text;
}

// The progress line on a terminal: what has been scanned so far and the
// file being scanned, rewritten in place.
class Progress {
 public:
  Progress() : tty_(isatty(STDOUT_FILENO) == 1) {}
  void Show(DWORD files, const std::string& current) {
    if (!tty_) return;
    winsize size{};
    const size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20 ? size.ws_col : 80;
    std::string text = "Scanned " + std::to_string(files) + " files";
    if (!current.empty()) text += ": " + current;
    if (text.size() > width - 1) text = text.substr(0, width - 4) + "...";
    std::printf("\r\033[K%s", text.c_str());
    std::fflush(stdout);
    shown_ = true;
  }
  void Clear() {
    if (!shown_) return;
    std::printf("\r\033[K");
    std::fflush(stdout);
    shown_ = false;
  }

 private:
  bool tty_;
  bool shown_ = false;
};

struct Outcome {
  bool ended = false;
  bool completed = false;
  unsigned threats = 0, infected = 0, scanned = 0, omitted = 0;
  std::map<std::string, unsigned> actions;
  unsigned detections = 0;
  // The scan's information lines: what it could not scan, or not whole.
  std::vector<std::string> notes;
};

// Reads a scan's lines of the day's log: prints each detection and notes
// the end record.
void TakeLine(const std::string& line, DWORD scanId, Progress& progress, Outcome& outcome) {
  if (GetLogFieldInt(line.c_str(), 14) != scanId) return;
  const DWORD category = GetLogFieldInt(line.c_str(), 2);
  const DWORD event = GetLogFieldInt(line.c_str(), 1);
  if (category == kCategoryThreatLine) {
    const std::string action = ActionText(line);
    progress.Clear();
    std::printf("%s: %s (%s)\n", Field(line, 7).c_str(), Field(line, 6).c_str(), action.c_str());
    std::fflush(stdout);
    // A container's summary line (column 57) stands for its members' lines,
    // which count the actions: one threat, one action.
    if (GetLogFieldInt(line.c_str(), 57) != 0) return;
    ++outcome.detections;
    ++outcome.actions[action];
  } else if (category == kCategoryScanLine && event == kEventInformation) {
    outcome.notes.push_back(Field(line, 13));
  } else if (category == kCategoryScanLine && (event == kEventCompleted || event == kEventStopped)) {
    outcome.ended = true;
    outcome.completed = event == kEventCompleted;
    std::sscanf(Field(line, 17).c_str(), "%u:%u:%u:%u", &outcome.threats, &outcome.infected, &outcome.scanned,
                &outcome.omitted);
  }
}

// The end record the scan writes into its own key when it ends: its counts
// in the form of the log's statistics column. False while there is none.
bool TakeEndRecord(HKEY task, Outcome& outcome) {
  char statistics[64] = "";
  GetRegStringUtf8(task, "EndStatistics", statistics, sizeof statistics, "");
  unsigned threats = 0, infected = 0, scanned = 0, omitted = 0;
  if (std::sscanf(statistics, "%u:%u:%u:%u", &threats, &infected, &scanned, &omitted) != 4) return false;
  outcome.ended = true;
  outcome.completed = GetRegDwordUtf8(task, "EndCompleted", 0) == 1;
  outcome.threats = threats;
  outcome.infected = infected;
  outcome.scanned = scanned;
  outcome.omitted = omitted;
  return true;
}

void PrintSummary(const Outcome& outcome, double seconds) {
  std::printf("\n----------- SCAN SUMMARY -----------\n");
  std::printf("Scanned files: %u\n", outcome.scanned);
  std::printf("Infected files: %u\n", outcome.infected);
  std::printf("Actions taken: %u", outcome.detections);
  if (!outcome.actions.empty()) {
    const char* separator = " (";
    for (const auto& [text, count] : outcome.actions) {
      std::printf("%s%s: %u", separator, text.empty() ? "none" : text.c_str(), count);
      separator = ", ";
    }
    std::printf(")");
  }
  std::printf("\nOmitted: %u\n", outcome.omitted);
  const long whole = static_cast<long>(seconds);
  std::printf("Time: %.3f sec (%ld m %ld s)\n", seconds, whole / 60, whole % 60);
  std::fflush(stdout);
}

// Resolves the operands; reports those that cannot be scanned. False when
// one of them could not.
bool ResolveTargets(const std::vector<std::string>& paths, std::vector<Target>* targets) {
  bool ok = true;
  for (const std::string& path : paths) {
    const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFileOrDirectory);
    if (in.special) {
      g_tool->Note(path + ": skipped: " + in.cause);
      continue;
    }
    if (!in.ok) {
      g_tool->Error(path + ": " + in.cause);
      ok = false;
      continue;
    }
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) {
      g_tool->FileError(path, errno);
      ok = false;
      continue;
    }
    targets->push_back({resolved.get(), in.directory});
  }
  return ok;
}

std::string ActionName(DWORD code) {
  const char* name = code >= 1 && code <= 6 ? GetMessageString(kActionNameBase + code) : nullptr;
  return name ? name : "action " + std::to_string(code);
}

// One action of the scan and the setting it comes from: the custom-scan
// defaults, else the product's "Common" key, else the daemon's built-in
// default (the order in which the daemon itself looks).
std::string ActionAndSource(const char* value, DWORD builtIn) {
  for (const char* path : {kTaskDefaults, kCommonKey}) {
    Key key;
    DWORD number = 0, type = 0, size = sizeof number;
    if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, path, key.out()) == 0 &&
        RegQueryValueExUtf8(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) == 0 &&
        type == REG_DWORD && size == sizeof number)
      return ActionName(number) + " (" + std::string(path + std::strlen(kProductKey) + 1) + "\\" + value + ")";
  }
  return ActionName(builtIn) + " (the daemon's default; " + std::string(kTaskDefaults + std::strlen(kProductKey) + 1) +
         "\\" + value + " is not set)";
}

// What the scan will do with what it finds, said before it starts.
void PrintActions(bool reportOnly) {
  if (reportOnly) {
    std::printf("Actions: %s (--report-only: detections are listed, files are left as they are)\n",
                ActionName(kActionLeaveAlone).c_str());
  } else {
    std::printf("Actions: %s, then %s\n", ActionAndSource("FirstAction", kActionClean).c_str(),
                ActionAndSource("SecondAction", kActionQuarantine).c_str());
  }
  std::fflush(stdout);
}

// A number under the task's key, in `below` (made when missing; "" for the
// key itself).
bool SetTaskNumber(HKEY task, const std::string& below, const char* name, DWORD number) {
  if (below.empty()) return SetKeyDword(task, name, number) == 0;
  Key sub;
  return RegCreateKeyUtf8(task, below.c_str(), sub.out()) == 0 && SetKeyDword(sub.get(), name, number) == 0;
}

// Report only: every action the scan could take is Leave Alone, in the
// task's own key, which the daemon reads before any other; per-threat and
// per-category choices set elsewhere are overridden the same way.
bool LeaveAlone(HKEY task) {
  bool ok = true;
  for (const auto& pair : kActionValues)
    for (const char* value : pair) {
      const std::string path = value;
      const size_t split = path.rfind('\\');
      ok = ok && (split == std::string::npos
                      ? SetTaskNumber(task, "", value, kActionLeaveAlone)
                      : SetTaskNumber(task, path.substr(0, split), path.c_str() + split + 1, kActionLeaveAlone));
    }
  // Expanded per-threat ("PVID\\N") and per-category ("TCID-N") choices
  // found in the defaults or in "Common" get Leave Alone in the task too.
  for (const char* path : {kTaskDefaults, kCommonKey}) {
    Key expanded;
    if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, (std::string(path) + "\\Expanded").c_str(), expanded.out()) != 0) continue;
    char name[512];
    for (DWORD i = 0; RegEnumKeyUtf8(expanded.get(), i, name, sizeof name) == 0; ++i) {
      std::vector<std::string> below;
      if (std::strcmp(name, "PVID") == 0) {
        Key ids;
        if (RegOpenKeyUtf8(expanded.get(), "PVID", ids.out()) != 0) continue;
        char id[512];
        for (DWORD j = 0; RegEnumKeyUtf8(ids.get(), j, id, sizeof id) == 0; ++j)
          below.push_back(std::string("Expanded\\PVID\\") + id);
      } else if (std::strncmp(name, "TCID-", 5) == 0) {
        below.push_back(std::string("Expanded\\") + name);
      }
      for (const std::string& sub : below)
        ok = ok && SetTaskNumber(task, sub, "FirstAction", kActionLeaveAlone) &&
             SetTaskNumber(task, sub, "SecondAction", kActionLeaveAlone);
    }
  }
  return ok;
}

// Deletes a task's key with what it holds. The key goes by its own name
// under "Custom Tasks": a path of several names would not name it.
void DeleteTask(const std::string& path) {
  const std::string name = path.substr(path.rfind('\\') + 1);
  Key tasks;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kTasksKey, tasks.out()) == 0) RegDeleteTreeUtf8(tasks.get(), name.c_str());
}

// Makes the custom scan's key: the administrator's custom-scan defaults,
// then the paths, progress every second, and the key deleted by wardend when
// the scan ends. The task name, or "" with the failure reported.
std::string MakeTask(const std::vector<Target>& targets, bool reportOnly, Key& task) {
  char name[96];
  std::snprintf(name, sizeof name, "TrayctlScan_%d_%ld", static_cast<int>(getpid()), static_cast<long>(time(nullptr)));
  const std::string path = std::string(kTasksKey) + "\\" + name;
  if (LONG rc = RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, path.c_str(), task.out())) {
    g_tool->Error(path + ": cannot be made: " + DaemonResultText(static_cast<DWORD>(rc)), 2);
    return "";
  }
  Key defaults;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kTaskDefaults, defaults.out()) == 0) CopyKeyValuesUtf8(defaults.get(), task.get());
  Key directories, files;
  bool ok = RegCreateKeyUtf8(task.get(), "Directories", directories.out()) == 0 &&
            RegCreateKeyUtf8(task.get(), "Files", files.out()) == 0;
  for (const Target& t : targets)
    ok = ok && SetKeyDword(t.directory ? directories.get() : files.get(), t.path.c_str(), t.directory ? 1 : 0) == 0;
  const std::string deleteName = std::string(kTasksKey + 1) + "\\" + name;
  ok = ok && SetKeyDword(task.get(), "ScanAllDrives", 0) == 0 && SetKeyDword(task.get(), "ProgressInterval", 1) == 0 &&
       SetKeyString(task.get(), "DelWhenDoneName", deleteName.c_str()) == 0 &&
       SetKeyDword(task.get(), "DelWhenDoneKey", kDelWhenDoneRoot) == 0 &&
       (!reportOnly || LeaveAlone(task.get())) && SetKeyDword(task.get(), "CustomScanControl", 1) == 0;
  if (!ok) {
    task.Close();
    DeleteTask(path);
    g_tool->Error(path + ": the scan's settings cannot be written", 2);
    return "";
  }
  return path;
}

}  // namespace

int RunLocalScan(const kor::cli::Tool& tool, const std::vector<std::string>& paths, bool wait, bool reportOnly) {
  g_tool = &tool;
  std::vector<Target> targets;
  const bool resolved = ResolveTargets(paths, &targets);
  if (targets.empty()) return g_tool->Error("nothing to scan", 2);
  if (!WardendRunning()) return g_tool->Error("wardend is not running", 2);
  // The scan is asked for through the settings, which root alone may change.
  if (geteuid() != 0) return g_tool->Error("only root may ask wardend for a scan", 2);
  Key product;
  if (LONG rc = RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kProductKey, product.out())) {
    if (rc == LONG(ERROR_REGISTRY_IO_FAILED)) return g_tool->Error("the configuration service korcfgd is not running", 2);
    return g_tool->Error(std::string(kProductKey) + ": " + DaemonResultText(static_cast<DWORD>(rc)), 2);
  }
  char home[4096] = "";
  GetRegStringUtf8(product.get(), "Home Directory", home, sizeof home, "");
  DailyLogFollower log(home);

  // An interruption from here on never leaves a request behind that would
  // run later with nobody watching.
  CatchInterrupts();
  PrintActions(reportOnly);
  Key task;
  const std::string taskPath = MakeTask(targets, reportOnly, task);
  if (taskPath.empty()) return 2;
  // The request taken back: its key goes (after this process's own handle
  // on it, which would keep it), so nothing of it runs later.
  // "ControlCustomScansNow" stays: another request may be waiting on it.
  auto withdraw = [&] {
    task.Close();
    DeleteTask(taskPath);
  };
  Key control;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kControlKey, control.out()) != 0 ||
      SetKeyDword(control.get(), "ControlCustomScansNow", 1) != 0) {
    withdraw();
    return g_tool->Error(std::string(kControlKey) + ": the scan cannot be requested", 2);
  }
  const auto started = Clock::now();
  const auto startTimeout = std::chrono::milliseconds(kor::ScaledMilliseconds(kStartTimeoutMs));

  // wardend reads the request, resets it and writes the scan's ScanID into
  // the key before the scan's thread starts. The key may be gone as soon as
  // the scan has ended, but this process's handle keeps it, values and all,
  // for as long as it is open: the ScanID is read through that handle.
  DWORD scanId = 0;
  auto takenAt = Clock::time_point();
  // Looked at again after 1 ms, then less and less often, at least every
  // 20 ms: wardend takes a request up within a few milliseconds, which a
  // fixed 20 ms pause would add to every scan.
  auto startPause = std::chrono::milliseconds(1);
  for (;;) {
    scanId = GetRegDwordUtf8(task.get(), "ScanID", 0);
    if (scanId) break;
    const bool consumed = GetRegDwordUtf8(task.get(), "CustomScanControl", 1) == 0;
    if (consumed && takenAt == Clock::time_point()) takenAt = Clock::now();
    if (g_interrupted && !consumed) {
      withdraw();
      return g_tool->Error("interrupted: the scan request was withdrawn before wardend took it", 2);
    }
    // Taken, but no ScanID yet: the scan is being started (then it is
    // stopped below), or it cannot be.
    if (Clock::now() - started > startTimeout || (consumed && Clock::now() - takenAt > kTakenTimeout)) {
      withdraw();
      if (g_interrupted) return g_tool->Error("interrupted: the scan request was withdrawn", 2);
      return g_tool->Error(consumed ? "wardend did not start the scan" : "wardend did not take up the scan request", 2);
    }
    std::this_thread::sleep_for(startPause);
    startPause = std::min(startPause * 2, std::chrono::milliseconds(20));
  }
  if (!wait) {
    if (g_interrupted) {
      SetKeyDword(control.get(), "StopScheduledScanNow", scanId);
      return g_tool->Error("interrupted: the scan was stopped", 2);
    }
    std::printf("scan started: ScanID %u, %zu path%s\n", scanId, targets.size(), targets.size() == 1 ? "" : "s");
    return resolved ? 0 : 2;
  }

  Progress progress;
  Outcome outcome;
  bool stopRequested = false;
  auto keyGoneAt = Clock::time_point();
  // The log is looked at again after 1 ms, then less and less often, at
  // least every 50 ms: a short scan is seen to its end at once.
  auto pause = std::chrono::milliseconds(1);
  auto poll = [&] { log.Poll([&](const std::string& line) { TakeLine(line, scanId, progress, outcome); }); };
  while (!outcome.ended) {
    poll();
    if (outcome.ended) break;
    // The scan's own end record, which this process's handle reads even
    // once the key is deleted: written after the scan's log lines, so a
    // last look at the log finds every line the log holds.
    if (TakeEndRecord(task.get(), outcome)) {
      Outcome fromLog = outcome;
      fromLog.ended = false;
      log.Poll([&](const std::string& line) { TakeLine(line, scanId, progress, fromLog); });
      fromLog.ended = true;
      fromLog.completed = outcome.completed;
      fromLog.threats = outcome.threats;
      fromLog.infected = outcome.infected;
      fromLog.scanned = outcome.scanned;
      fromLog.omitted = outcome.omitted;
      outcome = std::move(fromLog);
      break;
    }
    if (g_interrupted && !stopRequested) {
      // Asked to stop: wardend stops the scan and logs its end.
      SetKeyDword(control.get(), "StopScheduledScanNow", scanId);
      stopRequested = true;
    }
    Key live;
    if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, taskPath.c_str(), live.out()) == 0) {
      char current[4096] = "";
      GetRegStringUtf8(live.get(), "CurrentFile", current, sizeof current, "");
      progress.Show(GetRegDwordUtf8(live.get(), "FilesCount", 0), current);
    } else if (keyGoneAt == Clock::time_point()) {
      keyGoneAt = Clock::now();
    } else if (Clock::now() - keyGoneAt > kEndRecordTimeout) {
      progress.Clear();
      return g_tool->Error("the scan ended, but its end record is neither in its key nor in the day's log", 2);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  progress.Clear();
  PrintSummary(outcome, std::chrono::duration<double>(Clock::now() - started).count());
  // 1: threats found; 2: none found, but the scan is not complete (it
  // stopped, a path could not be scanned, files were omitted) or failed;
  // 0: a complete scan that found nothing. What the scan could not scan, or
  // not whole, is said on standard error.
  for (const std::string& note : outcome.notes) g_tool->Note(note);
  const bool found = outcome.threats || outcome.detections;
  if (!outcome.completed) {
    g_tool->Error("the scan stopped before its end");
  } else if (outcome.omitted) {
    g_tool->Error("the scan is incomplete: " + std::to_string(outcome.omitted) + " file" +
                  (outcome.omitted == 1 ? "" : "s") + " omitted");
  }
  if (found) return 1;
  return outcome.completed && !outcome.omitted && resolved ? 0 : 2;
}
