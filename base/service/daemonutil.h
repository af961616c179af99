// The start-up and signal helper every daemon of the product shares: the
// common command line, the control actions of a second invocation (-k check,
// -k shutdown, -k report), the single-instance rule, daemonising, syslog, the
// pid and report files, and the signal wait on the main thread.
//
// Calling order in a daemon's main routine: construct; Init; optionally
// SetReportCallback, SetInstanceCheck, SetSignalCallback; Start; the
// program's own start-up (threads created after Start inherit its blocked
// signals); NotifyReady once the daemon serves (or NotifyFailed when it
// cannot); WaitForSignal; the program's shutdown; destroy.
//
// Started as a daemon, the invoking process does not end when the daemon is
// forked: it waits on a local socket pair (close-on-exec) until the daemon
// says it serves (NotifyReady: it exits 0) or has failed (NotifyFailed: it
// writes the reason on its standard error and exits 1), or until the daemon
// ends without a word (it says so and exits 1). A service manager or script
// that starts a daemon may therefore use it as soon as the start command
// returns, and a failed start is never reported as success. The pid file is
// written before the invoking process ends.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <forward_list>
#include <string>

#include "base/platform/wintypes.h"

class DaemonUtil {
 public:
  // Appends the program's own lines to a status report.
  using ReportCallback = void (*)(FILE* out, void* argument);
  // Confirms that the live process `pid` is an instance of this daemon.
  using InstanceCheck = bool (*)(pid_t pid, void* argument);
  // Runs on the main thread inside WaitForSignal; a non-zero result ends the wait.
  using SignalCallback = int (*)(void* argument, int signal);

  // Syslog facilities (-f) and severity masks (-l).
  static constexpr int kFacilityDaemon = 24;
  static constexpr int kMaskInfo = 127;
  static constexpr int kMaskDebug = 255;

  DaemonUtil();
  virtual ~DaemonUtil();
  DaemonUtil(const DaemonUtil&) = delete;
  DaemonUtil& operator=(const DaemonUtil&) = delete;

  // 0 to continue, 1 after the help text, -1 on error. `name` may be null
  // or empty: argv[0] after its last "/" is taken then.
  int Init(const char* name, int argc, char** argv);
  // 0, 1 (help: -h, -?, --help; --version) or -1 (an unknown option, a
  // missing or bad option argument). The usage text is printed for 1 and
  // -1: on standard error, except for --help, which prints it on standard
  // output as GNU programs do; --version prints "NAME (Korvalis) VERSION".
  int ParseOptions(int argc, char** argv);
  // A daemon whose pid and report files lie elsewhere than the product's
  // directories names them here, before Init: they are the defaults -p and
  // -r replace, and the ones its usage text shows.
  void SetDefaultPaths(const std::string& pidFile, const std::string& reportFile);
  // Lines that --help adds after the options: the program's own arguments
  // (after "--"), each line ended by a newline.
  void SetHelpTail(const std::string& text) { helpTail_ = text; }
  // 1 or -1 when this invocation only checked or signalled the running
  // instance, or found one already running (the caller exits: 1 with
  // status 0, -1 with status 1); 0 when the daemon runs.
  int Start(int defaultFacility, int defaultMask, bool blockNow);
  // 1 after SIGINT, SIGQUIT or SIGTERM; else the non-zero result of a
  // signal callback. A daemon that waits for its signals serves: the
  // invoking process is told so here unless it already was.
  int WaitForSignal();

  // The start-up outcome for the invoking process (see the top of this
  // file); only the first of the two calls counts. In the foreground there
  // is no invoking process to tell: the program's standard error is its
  // caller's, and the program reports there itself.
  void NotifyReady();
  // The same, the invoking process first writing `warnings` (one or more
  // lines, what the administrator who started it should know) on its
  // standard error.
  void NotifyReady(const std::string& warnings);
  // For a daemon that ends without serving: its pid file is removed first
  // (a new start is not refused by it), then the invoking process writes
  // `reason` (one or more lines) on its standard error and exits 1. In the
  // foreground the program writes it there itself. Each line also goes to
  // the system log at error level, unless `logged` says the daemon has
  // logged the cause already.
  void NotifyFailed(const std::string& reason, bool logged = false);
  BOOL WriteReport();

  // 0; -1 for the reserved SIGINT, SIGQUIT, SIGUSR1 and SIGTERM, for a number
  // that is no signal, or when memory runs out. Replaces the function and
  // argument of an existing entry of the same signal.
  int SetSignalCallback(int signal, SignalCallback function, void* argument);
  int CallSignalCallback(int signal);
  void SetReportCallback(ReportCallback function, void* argument);
  void SetInstanceCheck(InstanceCheck function, void* argument);

  // The process id (>= 2); 0 for bad content; -1 when there is no name or
  // no readable file.
  int ReadPidFile(const char* path);
  BOOL IsRunning(const char* path);
  BOOL SendSignal(const char* path, int signal);
  BOOL WritePidFile(pid_t pid, const char* path);
  // Returns only in the background process.
  void Daemonize();
  void BlockSignals();
  void OpenLog(int defaultFacility, int defaultMask);
  static char* FormatUptime(long seconds, char* buffer, size_t size);
  // The usage text on standard error (-h, and before an error).
  void Usage() { Usage(stderr); }
  void Usage(FILE* out);
  void Cleanup();

  // What the program reads back.
  const std::string& Name() const { return name_; }
  bool IsDaemon() const { return daemon_; }
  bool IsDebug() const { return debug_; }
  bool IsForeground() const { return foreground_; }
  bool IsRunningDaemon() const { return running_; }
  bool LogsToStderr() const { return logToStderr_; }
  bool CheckOnly() const { return checkOnly_; }
  int SignalToSend() const { return signalToSend_; }
  int SeverityOption() const { return severityOption_; }
  int FacilityOption() const { return facilityOption_; }
  int Facility() const { return facility_; }
  pid_t Pid() const { return pid_; }
  int RestCount() const { return restCount_; }
  char** RestArgs() const { return restArgs_; }
  const std::string& PidFile() const { return pidFile_; }
  const std::string& ReportFile() const { return reportFile_; }
  const std::string& WorkDir() const { return workDir_; }
  time_t StartTime() const { return startTime_; }

 private:
  struct SignalEntry {
    int signal;
    SignalCallback function;
    void* argument;
  };

  void Progress(const char* text) const;
  // The invoking process's side of Daemonize: waits for the middle process
  // (the pid file is then written) and for the daemon's word on `fd`.
  [[noreturn]] void AwaitStartup(pid_t middle, int fd);
  void TellInvoker(const std::string& message);
  void RemovePidFile();
  SignalEntry* FindSignalEntry(int signal);

  bool running_ = false;
  bool daemon_ = false;
  bool debug_ = false;
  bool signalsBlocked_ = false;
  bool foreground_ = false;
  bool waitForDebugger_ = false;
  bool logToStderr_ = false;
  bool checkOnly_ = false;
  int signalToSend_ = -1;
  int severityOption_ = -1;
  int facilityOption_ = -1;
  int facility_ = -1;
  pid_t pid_ = 0;
  int argc_ = 0;
  char** argv_ = nullptr;
  int restCount_ = 0;
  char** restArgs_ = nullptr;
  // --help or --version before the first argument or "--": 1 after
  // answering it, -1 for another long option (named on standard error),
  // else 0.
  int LongOption(int argc, char** argv);
  // The pid and report files -p and -r replace: the daemon's own
  // (SetDefaultPaths), else the product's for its name.
  std::string PidFileDefault() const;
  std::string ReportFileDefault() const;

  std::string name_;
  std::string defaultPidFile_;
  std::string defaultReportFile_;
  std::string helpTail_;
  std::string reportFile_;
  std::string pidFile_;
  std::string workDir_;
  time_t startTime_ = 0;
  // Write end of the start-up pipe in the daemon until it has told the
  // invoking process (close-on-exec: never inherited by programs it runs).
  int startupFd_ = -1;
  bool startupTold_ = false;
  bool pidFileRemoved_ = false;
  sigset_t blockedSet_;
  ReportCallback reportCallback_ = nullptr;
  void* reportArgument_ = nullptr;
  InstanceCheck instanceCheck_ = nullptr;
  void* instanceArgument_ = nullptr;
  // New entries go to the front; the first entry of a signal is the one used.
  std::forward_list<SignalEntry> signalCallbacks_;
};
