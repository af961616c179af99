#include "base/service/daemonutil.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/files/toolcli.h"
#include "base/platform/debugprint.h"

namespace {

constexpr const char kOptions[] = "Fchwxf:k:l:s:p:r:?";

constexpr const char kPidDir[] = "/var/run/";
constexpr const char kReportDir[] = "/var/log/";
constexpr const char kProductDir[] = "korvalis/";

struct Keyword {
  const char* word;
  int value;
};

// Tried in this order; the first keyword the argument is a prefix of wins.
constexpr Keyword kFacilities[] = {
    {"daemon", 24},  {"user", 8},     {"local0", 128}, {"local1", 136}, {"local2", 144},
    {"local3", 152}, {"local4", 160}, {"local5", 168}, {"local6", 176}, {"local7", 184},
};
constexpr int kActionCheck = 0;
constexpr Keyword kActions[] = {{"shutdown", SIGTERM}, {"report", SIGUSR1}, {"check", kActionCheck}};
constexpr Keyword kSeverities[] = {
    {"debug", 255}, {"info", 127}, {"notice", 63}, {"warning", 31}, {"error", 15},
    {"crit", 7},    {"alert", 3},  {"emerg", 1},   {"none", 0},
};

// The value of the keyword that `argument` is a non-empty prefix of, or -1.
template <size_t N>
int MatchKeyword(const char* argument, const Keyword (&table)[N]) {
  size_t length = argument ? strlen(argument) : 0;
  if (length == 0) return -1;
  for (const Keyword& k : table) {
    if (length <= strlen(k.word) && strncmp(argument, k.word, length) == 0) return k.value;
  }
  return -1;
}

std::string DefaultPidFile(const std::string& name) {
  return std::string(kPidDir) + kProductDir + name + ".pid";
}

std::string DefaultReportFile(const std::string& name) {
  return std::string(kReportDir) + kProductDir + name + "_report.log";
}

void FormatLocalTime(time_t when, char* buffer, size_t size) {
  struct tm local;
  if (!localtime_r(&when, &local) || strftime(buffer, size, "%a %b %d %T %Y %Z", &local) == 0) {
    if (size) buffer[0] = '\0';
  }
}

// Daemonising failed before the daemon existed: the invoking process must
// not report success.
[[noreturn]] void ForkFailed() {
  ReportError("failed to fork the daemon process: %s", strerror(errno));
  _exit(1);
}

[[noreturn]] void StartupPipeFailed() {
  ReportError("failed to create the start-up channel of the daemon: %s", strerror(errno));
  _exit(1);
}

// What the daemon tells the process that started it.
constexpr const char kReadyWord[] = "ready";
constexpr const char kFailedWord[] = "failed ";
constexpr const char kWarnedWord[] = "ready ";
constexpr size_t kMaxStartupMessage = 8192;

}  // namespace

DaemonUtil::DaemonUtil() { sigemptyset(&blockedSet_); }

DaemonUtil::~DaemonUtil() {
  if (running_) Cleanup();
}

void DaemonUtil::Progress(const char* text) const {
  if (debug_) printf("%s\n", text);
}

int DaemonUtil::Init(const char* name, int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  if (name && *name) {
    name_ = name;
  } else if (argc > 0 && argv && argv[0]) {
    const char* slash = strrchr(argv[0], '/');
    name_ = (slash && slash[1]) ? slash + 1 : argv[0];
  } else {
    name_.clear();
  }
  if (name_.empty()) {
    fputs("no app name supplied and invalid argv[0]\n", stderr);
    return -1;
  }
  int result = ParseOptions(argc, argv);
  if (result == 0) {
    if (workDir_.empty()) workDir_ = "/";
    if (pidFile_.empty()) pidFile_ = PidFileDefault();
    if (reportFile_.empty()) reportFile_ = ReportFileDefault();
    if (debug_) {
      printf("working dir: %s\n", workDir_.c_str());
      printf("pid file: %s\n", pidFile_.c_str());
      printf("report file: %s\n", reportFile_.c_str());
    }
  } else {
    Progress("ParseOptions() returned error");
  }
  return result;
}

std::string DaemonUtil::PidFileDefault() const {
  return defaultPidFile_.empty() ? DefaultPidFile(name_) : defaultPidFile_;
}

std::string DaemonUtil::ReportFileDefault() const {
  return defaultReportFile_.empty() ? DefaultReportFile(name_) : defaultReportFile_;
}

void DaemonUtil::SetDefaultPaths(const std::string& pidFile, const std::string& reportFile) {
  defaultPidFile_ = pidFile;
  defaultReportFile_ = reportFile;
}

int DaemonUtil::LongOption(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0 || arg[0] != '-' || arg[1] == '\0') return 0;
    if (arg[1] == '-') {
      if (strcmp(arg, "--help") == 0) {
        fflush(stderr);
        Usage(stdout);
        fputs("       --help Print this help on standard output and exit.\n"
              "       --version Print the version and exit.\n",
              stdout);
        fputs(helpTail_.c_str(), stdout);
        fflush(stdout);
        return 1;
      }
      if (strcmp(arg, "--version") == 0) {
        printf("%s (%s) %s\n", name_.c_str(), kor::cli::kProductName, kor::cli::kProductVersion);
        fflush(stdout);
        return 1;
      }
      fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0] ? argv[0] : name_.c_str(), arg);
      return -1;
    }
    // A cluster of short options: one that takes an argument ends it, and
    // takes the next word when nothing follows it in the cluster.
    for (const char* c = arg + 1; *c; ++c) {
      const char* option = strchr(kOptions, *c);
      if (option && option[1] == ':') {
        if (c[1] == '\0') ++i;
        break;
      }
    }
  }
  return 0;
}

int DaemonUtil::ParseOptions(int argc, char** argv) {
  // "+" stops at the first non-option, which belongs to the program;
  // optind 0 restarts the scan from argv[1] for every call.
  static const std::string kStopAtFirstArgument = std::string("+") + kOptions;
  // The GNU long options every program answers (getopt alone would read
  // "--help" as the unknown option '-').
  if (const int answered = LongOption(argc, argv)) {
    if (answered < 0) {
      Usage();
      restArgs_ = argv;
      restCount_ = argc;
    }
    return answered;
  }
  optind = 0;
  bool failed = false;
  for (;;) {
    // getopt sets optopt only for an unknown option or a missing argument,
    // both answered with '?', the help option's own letter.
    optopt = 0;
    int option = getopt(argc, argv, kStopAtFirstArgument.c_str());
    if (option == -1) break;
    int value;
    switch (option) {
      case 'F':
        foreground_ = true;
        break;
      case 'c':
        logToStderr_ = true;
        break;
      case 'w':
        waitForDebugger_ = true;
        break;
      case 'x':
        debug_ = true;
        break;
      case 'p':
        pidFile_ = optarg;
        break;
      case 'r':
        reportFile_ = optarg;
        break;
      case 's':
        workDir_ = optarg;
        break;
      case 'f':
        value = MatchKeyword(optarg, kFacilities);
        if (value < 0) failed = true;
        else facilityOption_ = value;
        break;
      case 'k':
        value = MatchKeyword(optarg, kActions);
        if (value < 0) failed = true;
        else if (value == kActionCheck) checkOnly_ = true;
        else signalToSend_ = value;
        break;
      case 'l':
        value = MatchKeyword(optarg, kSeverities);
        if (value < 0) failed = true;
        else severityOption_ = value;
        break;
      case 'h':
        Usage();
        return 1;
      case '?':
        if (optopt == 0) {  // -? itself
          Usage();
          return 1;
        }
        // An unknown option or a missing argument (getopt has named it):
        // an error, not a request for help.
        failed = true;
        break;
      default:
        failed = true;
        break;
    }
    if (failed) {
      Usage();
      restArgs_ = argv;
      restCount_ = argc;
      return -1;
    }
  }
  restArgs_ = argv + optind;
  restCount_ = argc - optind;
  return 0;
}

void DaemonUtil::Usage(FILE* out) {
  const std::string pidFile = PidFileDefault(), reportFile = ReportFileDefault();
  fprintf(out, "usage: %s [-Fchwx] [-f log-facility] [-k signal] [-l severity] \n", name_.c_str());
  fputs("       [-p pid-file] \n"
        "       [-r report-file] [-s working-directory] [-- other args]\n"
        "       -F Run in foreground, do not become daemon.\n"
        "       -c Write log entries to stderr also.\n"
        "       -f daemon | user | local0 .. local7\n"
        "          Log using the specified facility.  Default is daemon.\n"
        "       -h Print help message.\n"
        "       -k shutdown|report|check\n"
        "          Tell the running process to perform specified action.\n"
        "       -l none|emerg|alert|crit|error|warning|notice|info|debug\n"
        "          Log messages up to and including the given severity.\n",
        out);
  fprintf(out, "       -p Use given pid-file instead of %s\n", pidFile.c_str());
  fprintf(out, "       -r Use given report-file instead of %s\n", reportFile.c_str());
  fputs("       -s Set working directory to other than default of \"/\"\n"
        "       -w Wait for debugger to attach.\n"
        "       -x Enable debug mode (verbose logs and run-time checks).\n"
        "       -- specifies start of non-daemon options.\n",
        out);
}

int DaemonUtil::Start(int defaultFacility, int defaultMask, bool blockNow) {
  if (checkOnly_) {
    Progress("only doing check for running process");
    if (IsRunning(pidFile_.c_str())) {
      printf("%s is running\n", name_.c_str());
      return 1;
    }
    printf("%s is not running\n", name_.c_str());
    return -1;
  }
  if (signalToSend_ != -1) return SendSignal(pidFile_.c_str(), signalToSend_) ? 1 : -1;

  Progress("checking if instance already running");
  if (IsRunning(pidFile_.c_str())) {
    // A start refused: in the log too, not only to the one who asked.
    fprintf(stderr, "%s is already running\n", name_.c_str());
    syslog(LOG_ERR, "%s is already running (pid file %s): this instance does not start", name_.c_str(),
           pidFile_.c_str());
    return -1;
  }
  Progress("no other instance running");

  // SIGXFSZ is blocked and ignored rather than ending the process when a
  // file reaches its size limit.
  if (SignalEntry* entry = FindSignalEntry(SIGXFSZ)) {
    entry->function = nullptr;
    entry->argument = nullptr;
  } else {
    try {
      signalCallbacks_.push_front({SIGXFSZ, nullptr, nullptr});
    } catch (const std::bad_alloc&) {
    }
  }
  // Block before the pid file exists: a report or stop request sent as soon
  // as the pid file appears must not meet the default action and end the
  // daemon. The mask survives the forks of Daemonize.
  if (blockNow) BlockSignals();

  if (foreground_) {
    pid_ = getpid();
    if (!pidFile_.empty()) {
      if (debug_) printf("writing pid (%d) to pid file\n", static_cast<int>(pid_));
      WritePidFile(pid_, pidFile_.c_str());
    }
  } else {
    Daemonize();
    daemon_ = true;
    pid_ = getpid();
  }
  running_ = true;

  OpenLog(defaultFacility, defaultMask);

  syslog(LOG_NOTICE, "--- %s started (pid %d) ---", name_.c_str(), static_cast<int>(pid_));
  syslog(LOG_INFO, daemon_ ? "%s running as daemon" : "%s running in foreground", name_.c_str());

  if (waitForDebugger_) {
    if (debug_) syslog(LOG_DEBUG, "waiting for debugger to attach");
    // A debugger clears the flag to move the program on.
    volatile bool waiting = true;
    while (waiting) sleep(1);
  }
  return 0;
}

void DaemonUtil::OpenLog(int defaultFacility, int defaultMask) {
  if (facilityOption_ != -1) facility_ = facilityOption_;
  else if (defaultFacility != -1) facility_ = defaultFacility;
  else facility_ = kFacilityDaemon;
  startTime_ = time(nullptr);
  openlog(name_.c_str(), LOG_CONS | (logToStderr_ ? LOG_PERROR : 0), facility_);

  int mask;
  if (debug_) mask = kMaskDebug;
  else if (severityOption_ != -1) mask = severityOption_;
  else if (defaultMask != -1) mask = defaultMask;
  else mask = kMaskInfo;
  // setlogmask(0) leaves the mask unchanged; "none" needs a mask that holds
  // no severity at all.
  setlogmask(mask != 0 ? mask : LOG_MASK(LOG_DEBUG + 1));
}

void DaemonUtil::BlockSignals() {
  sigaddset(&blockedSet_, SIGUSR1);
  sigaddset(&blockedSet_, SIGTERM);
  sigaddset(&blockedSet_, SIGQUIT);
  sigaddset(&blockedSet_, SIGINT);
  for (const SignalEntry& entry : signalCallbacks_) sigaddset(&blockedSet_, entry.signal);
  pthread_sigmask(SIG_BLOCK, &blockedSet_, nullptr);
  signalsBlocked_ = true;
}

int DaemonUtil::WaitForSignal() {
  if (!signalsBlocked_) BlockSignals();
  NotifyReady();
  for (;;) {
    int signal = 0;
    if (sigwait(&blockedSet_, &signal) != 0) return -1;
    switch (signal) {
      case SIGINT:
      case SIGQUIT:
      case SIGTERM:
        syslog(LOG_DEBUG, "received SIGTERM");
        return 1;
      case SIGUSR1:
        syslog(LOG_DEBUG, "received SIGUSR1");
        WriteReport();
        break;
      default: {
        syslog(LOG_DEBUG, "received signal %d", signal);
        int result = CallSignalCallback(signal);
        if (result != 0) return result;
        break;
      }
    }
  }
}

DaemonUtil::SignalEntry* DaemonUtil::FindSignalEntry(int signal) {
  for (SignalEntry& entry : signalCallbacks_) {
    if (entry.signal == signal) return &entry;
  }
  return nullptr;
}

int DaemonUtil::SetSignalCallback(int signal, SignalCallback function, void* argument) {
  if (signal == SIGINT || signal == SIGQUIT || signal == SIGUSR1 || signal == SIGTERM) return -1;
  if (signal <= 0 || signal >= NSIG) return -1;
  if (SignalEntry* entry = FindSignalEntry(signal)) {
    entry->function = function;
    entry->argument = argument;
    return 0;
  }
  try {
    signalCallbacks_.push_front({signal, function, argument});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int DaemonUtil::CallSignalCallback(int signal) {
  SignalEntry* entry = FindSignalEntry(signal);
  if (!entry || !entry->function) return 0;
  syslog(LOG_DEBUG, "calling callback for signal %d", signal);
  return entry->function(entry->argument, signal);
}

void DaemonUtil::SetReportCallback(ReportCallback function, void* argument) {
  reportCallback_ = function;
  reportArgument_ = argument;
}

void DaemonUtil::SetInstanceCheck(InstanceCheck function, void* argument) {
  instanceCheck_ = function;
  instanceArgument_ = argument;
}

int DaemonUtil::ReadPidFile(const char* path) {
  if (!path || !*path) {
    fputs("no pid file name defined\n", stderr);
    return -1;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) ReportError("could not read pid file");
    return -1;
  }
  char text[64];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) {
    ReportError("could not read pid file");
    return -1;
  }
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (end == text) {
    fputs("invalid pid file format\n", stderr);
    return 0;
  }
  if (errno == ERANGE || value < 2 || value > INT_MAX) {
    fputs("file contains invalid pid\n", stderr);
    return 0;
  }
  return static_cast<int>(value);
}

BOOL DaemonUtil::IsRunning(const char* path) {
  int pid = ReadPidFile(path);
  if (pid < 2) return FALSE;
  // A process of another user refuses the probe but is alive.
  if (kill(pid, 0) != 0 && errno != EPERM) return FALSE;
  if (instanceCheck_ && !instanceCheck_(pid, instanceArgument_)) return FALSE;
  return TRUE;
}

BOOL DaemonUtil::SendSignal(const char* path, int signal) {
  int pid = ReadPidFile(path);
  if (pid < 2) {
    fprintf(stderr, "cannot find running %s\n", name_.c_str());
    return FALSE;
  }
  if (debug_) printf("sending signal to pid %d\n", pid);
  if (kill(pid, signal) == 0) return TRUE;
  if (errno == EPERM) fprintf(stderr, "no permission to access %s\n", name_.c_str());
  else if (errno == ESRCH) fprintf(stderr, "%s is not running\n", name_.c_str());
  else fprintf(stderr, "unable to access %s\n", name_.c_str());
  return FALSE;
}

BOOL DaemonUtil::WritePidFile(pid_t pid, const char* path) {
  if (!path || !*path) return FALSE;
  mode_t old = umask(022);
  // Never through a symbolic link: the directory may be writable by others.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  umask(old);
  if (fd < 0) {
    ReportError("failed to open PID file");
    return FALSE;
  }
  char text[32];
  int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
  ssize_t n;
  do {
    n = write(fd, text, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n != length) {
    ReportError("failed to write to PID file");
    return FALSE;
  }
  return TRUE;
}

void DaemonUtil::Daemonize() {
  // Nothing buffered before the fork may come out twice.
  fflush(stdout);
  fflush(stderr);
  // A socket pair rather than a pipe: the daemon's word to a caller that
  // has gone (interrupted) must fail quietly, not raise SIGPIPE.
  int startup[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, startup) != 0) StartupPipeFailed();
  pid_t first = fork();
  if (first < 0) ForkFailed();
  if (first > 0) {
    close(startup[1]);
    AwaitStartup(first, startup[0]);
  }
  close(startup[0]);

  setsid();
  signal(SIGHUP, SIG_IGN);
  // The daemon goes on only once the middle process has written the pid
  // file and ended (its end closes the write side): a daemon that fails at
  // once then removes a pid file that exists, and a stop request sent as
  // soon as the start command returns finds the daemon's id in it.
  int written[2];
  if (pipe2(written, O_CLOEXEC) != 0) StartupPipeFailed();
  pid_t second = fork();
  if (second < 0) ForkFailed();
  if (second > 0) {
    if (!pidFile_.empty()) WritePidFile(second, pidFile_.c_str());
    _exit(0);
  }
  close(written[1]);
  char byte;
  while (read(written[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(written[0]);

  if (chdir(workDir_.c_str()) != 0) {
    ReportError("cannot change to working directory %s: %s", workDir_.c_str(), strerror(errno));
  }
  umask(066);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd != null) dup2(null, fd);
    }
    if (null > 2) close(null);
    else fcntl(null, F_SETFD, 0);  // it stands as a standard descriptor now
  }
  for (int fd = 3; fd < 64; ++fd) {
    if (fd != startup[1]) close(fd);
  }
  startupFd_ = startup[1];
}

void DaemonUtil::AwaitStartup(pid_t middle, int fd) {
  // The caller may give up waiting (an interrupt from the terminal): the
  // stop signals, blocked for the daemon's sake, take their default action
  // in this process again.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);

  // The middle process ends with 1 when it could not fork the daemon (it has
  // said why); otherwise it has written the pid file. (When the caller
  // ignores SIGCHLD its status is lost; the pipe still tells.)
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == middle && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) _exit(1);

  // The daemon's word: "ready", or "failed " and the reason, ended by a NUL
  // or by the end of the pipe.
  std::string message;
  char buffer[1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
    size_t end = message.find('\0');
    if (end != std::string::npos) {
      message.resize(end);
      break;
    }
    if (message.size() > kMaxStartupMessage) break;
  }
  if (message == kReadyWord) _exit(0);
  if (message.compare(0, strlen(kWarnedWord), kWarnedWord) == 0) {
    std::string warnings = message.substr(strlen(kWarnedWord));
    if (!warnings.empty() && warnings.back() != '\n') warnings += '\n';
    fputs(warnings.c_str(), stderr);
    fflush(stderr);
    _exit(0);
  }
  std::string reason;
  if (message.compare(0, strlen(kFailedWord), kFailedWord) == 0) {
    reason = message.substr(strlen(kFailedWord));
  } else {
    reason = name_ + ": the daemon ended during its start-up without saying why (see the system log)";
  }
  if (reason.empty() || reason.back() != '\n') reason += '\n';
  fputs(reason.c_str(), stderr);
  fflush(stderr);
  _exit(1);
}

void DaemonUtil::TellInvoker(const std::string& message) {
  startupTold_ = true;
  if (startupFd_ < 0) return;
  // The terminating NUL goes with the message.
  const char* data = message.c_str();
  size_t left = message.size() + 1;
  while (left > 0) {
    ssize_t n = send(startupFd_, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(startupFd_);
  startupFd_ = -1;
}

void DaemonUtil::NotifyReady() {
  if (!startupTold_) TellInvoker(kReadyWord);
}

void DaemonUtil::NotifyReady(const std::string& warnings) {
  if (warnings.empty() || startupTold_) return NotifyReady();
  if (startupFd_ < 0) {
    // In the foreground the caller's standard error is the program's own.
    fputs(warnings.c_str(), stderr);
    fflush(stderr);
  }
  TellInvoker(kWarnedWord + warnings.substr(0, kMaxStartupMessage));
}

void DaemonUtil::NotifyFailed(const std::string& reason, bool logged) {
  if (startupTold_) return;
  if (running_) RemovePidFile();
  // A start that fails names its cause in the log as well as to the one who
  // started it.
  const bool logging = running_ && !logged;
  if (logging) {
    for (size_t at = 0; at < reason.size();) {
      size_t end = reason.find('\n', at);
      if (end == std::string::npos) end = reason.size();
      if (end > at) syslog(LOG_ERR, "%s", reason.substr(at, end - at).c_str());
      at = end + 1;
    }
  }
  // In the foreground there is no invoking process: the program's own
  // standard error is its caller's (where -c has put the log lines already).
  if (startupFd_ < 0 && !(logging && logToStderr_)) {
    fputs(reason.c_str(), stderr);
    if (!reason.empty() && reason.back() != '\n') fputc('\n', stderr);
    fflush(stderr);
  }
  TellInvoker(kFailedWord + reason.substr(0, kMaxStartupMessage));
}

void DaemonUtil::RemovePidFile() {
  if (pidFileRemoved_) return;
  pidFileRemoved_ = true;
  if (unlink(pidFile_.c_str()) != 0) syslog(LOG_ERR, "failed to remove pid file: %m");
}

BOOL DaemonUtil::WriteReport() {
  FILE* out = stdout;
  if (daemon_) {
    int fd = open(reportFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    out = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!out) {
      int saved = errno;
      if (fd >= 0) close(fd);
      errno = saved;
      syslog(LOG_ERR, "failed to open report file: %m");
      return FALSE;
    }
  }
  time_t now = time(nullptr);
  char nowText[128], startText[128], uptime[64];
  FormatLocalTime(now, nowText, sizeof nowText);
  FormatLocalTime(startTime_, startText, sizeof startText);
  FormatUptime(static_cast<long>(now - startTime_), uptime, sizeof uptime);

  fprintf(out, "***** %s report *****\n", name_.c_str());
  fprintf(out, "report time: %s\n", nowText);
  fprintf(out, "running %s -- since %s\n\n", uptime, startText);
  fputs(daemon_ ? "running as daemon\n" : "running in foreground\n", out);
  fprintf(out, "process id: %d\n", static_cast<int>(pid_));
  fprintf(out, "working directory: %s\n", workDir_.c_str());
  fprintf(out, "pid file: %s\n", pidFile_.c_str());
  fprintf(out, "report file: %s\n", reportFile_.c_str());
  fprintf(out, "executable built: %s\n", __DATE__ " " __TIME__);
  fputs("\ncommand line: ", out);
  for (int i = 0; i < argc_ && argv_ && argv_[i]; ++i) {
    fputs(argv_[i], out);
    fputc(' ', out);
  }
  fputs("\n\n", out);
  if (reportCallback_) {
    reportCallback_(out, reportArgument_);
    fputs("\n", out);
  }
  fputs("***** end report *****\n\n", out);

  if (out != stdout) {
    fclose(out);
    syslog(LOG_INFO, "send status report to %s", reportFile_.c_str());
  } else {
    fflush(stdout);
    syslog(LOG_INFO, "send status report to stdout");
  }
  return TRUE;
}

char* DaemonUtil::FormatUptime(long seconds, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  seconds += 59;  // every started minute counts
  long days = seconds / 86400;
  long hours = seconds / 3600 - days * 24;
  long minutes = seconds / 60 - (seconds / 3600) * 60;
  if (days != 0) snprintf(buffer, size, "%ld days, %02ld:%02ld", days, hours, minutes);
  else snprintf(buffer, size, "%2ld:%02ld", hours, minutes);
  return buffer;
}

void DaemonUtil::Cleanup() {
  running_ = false;
  if (debug_) {
    syslog(LOG_DEBUG, "process %d cleaning up", static_cast<int>(pid_));
    syslog(LOG_DEBUG, "removing pid file: %s", pidFile_.c_str());
  }
  RemovePidFile();
  char uptime[64];
  FormatUptime(static_cast<long>(time(nullptr) - startTime_), uptime, sizeof uptime);
  syslog(LOG_INFO, "%s shutdown -- was running %s", name_.c_str(), uptime);
  syslog(LOG_NOTICE, "--- %s (pid %d) has terminated ---", name_.c_str(), static_cast<int>(pid_));
  closelog();
}
