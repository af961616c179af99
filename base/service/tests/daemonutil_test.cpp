/*
 * Exercises DaemonUtil from option parsing, through pid files and signal callbacks, to a started
 * foreground instance. Most tests build an argv with Args, hand it to Init() and compare the
 * getters, the captured output or the files left in a TempDir. Signals, the syslog mask and the
 * standard streams belong to the whole process or thread, so tests that change them put them back
 * before the next one runs. Signals are blocked before they are raised and are then collected by
 * WaitForSignal().
 */
#include "base/service/daemonutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An argv that outlives the DaemonUtil using it.
class Args {
 public:
  // Point() has to run after the last word is stored: growing words_ later could move the strings
  // and leave the pointers dangling.
  Args(std::initializer_list<std::string> words) : words_(words) { Point(); }
  // The program's name, then its options.
  Args(const std::string& program, const std::vector<std::string>& options) : words_{program} {
    words_.insert(words_.end(), options.begin(), options.end());
    Point();
  }
  // Leaves out the closing null pointer, as main()'s argc does.
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  // Builds the char* array over the strings' own buffers. The extra null at the end gives
  // argv[argc] == nullptr, which option parsers may rely on.
  void Point() {
    for (auto& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }

  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A directory of its own for one test, removed with all its contents at the end of the scope, so a
// test need not delete the files it made.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the X's in place, so the pattern must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kor-daemonutil-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line reads it. Earlier content is replaced.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A missing file and an empty one both give "", so a test that cares about existence has to check
// that separately.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Restores the calling thread's signal mask (tests block and raise signals).
class SignalMaskGuard {
 public:
  // With a null new set the first argument is ignored; the call only reads the current mask.
  SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~SignalMaskGuard() {
    // Consume what a test left pending before unblocking it.
    sigset_t pending;
    sigpending(&pending);
    timespec zero{};
    // The zero timeout makes this a poll: each call takes one pending signal and the loop ends
    // with -1 once none is left. Without it a leftover SIGTERM, say, would be delivered on
    // unblocking and kill the test program.
    while (sigtimedwait(&pending, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
};

// Gives a pid that belongs to no process. Reaping the child matters, as a zombie still counts as
// existing for kill(). _exit() keeps the child from running the exit handlers and flushing the
// buffers it inherited from the parent.
pid_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Keywords may be shortened, and where several fit the first in the table's order wins. A severity
// becomes a mask of itself and everything more urgent: error is 3, so bits 0 to 3 give 15; notice
// is 5, giving 63; debug is 7, giving 255. Facilities are syslog's numbers times eight: user 1
// gives 8, local0 16 gives 128, local7 23 gives 184.
TEST(DaemonUtilOptions, KeywordsAndFlags) {
  struct Case {
    std::vector<std::string> options;
    // 0 means carry on, 1 that help was asked for, -1 an error.
    int result;
    // -1 stands for an option that was not given, which keeps it apart from "-l none", whose
    // severity is 0.
    int severity, facility, signal;
    bool check;
  };
  const Case cases[] = {
      {{"-l", "e"}, 0, 15, -1, -1, false},       // error before emerg
      {{"-l", "n"}, 0, 63, -1, -1, false},       // notice before none
      {{"-l", "d"}, 0, 255, -1, -1, false},
      {{"-l", "none"}, 0, 0, -1, -1, false},
      {{"-l", "x"}, -1, -1, -1, -1, false},
      {{"-l", ""}, -1, -1, -1, -1, false},
      {{"-l", "errors"}, -1, -1, -1, -1, false},  // longer than the keyword
      {{"-f", "local"}, 0, -1, 128, -1, false},  // local0 comes first
      {{"-f", "l"}, 0, -1, 128, -1, false},
      {{"-f", "local7"}, 0, -1, 184, -1, false},
      {{"-f", "u"}, 0, -1, 8, -1, false},
      {{"-f", "users"}, -1, -1, -1, -1, false},
      {{"-k", "s"}, 0, -1, -1, SIGTERM, false},
      {{"-k", "report"}, 0, -1, -1, SIGUSR1, false},
      {{"-k", "c"}, 0, -1, -1, -1, true},
      {{"-k", "kill"}, -1, -1, -1, -1, false},
      {{"-h"}, 1, -1, -1, -1, false},
      {{"-?"}, 1, -1, -1, -1, false},
      {{"-z"}, -1, -1, -1, -1, false},  // unknown: an error, not help
      {{"-l"}, -1, -1, -1, -1, false},  // missing argument
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    Args args("prog", c.options);
    DaemonUtil d;
    testing::internal::CaptureStderr();
    int result = d.Init("prog", args.argc(), args.argv());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    // Compares two truth values, so the usage text must appear for help and errors alike and must
    // be absent on success.
    EXPECT_EQ(err.find("usage: prog [-Fchwx]") != std::string::npos, c.result != 0) << err;
    if (result == -1) {
      // After an error no word counts as consumed, not even the program's name: "prog -l x" leaves
      // 3.
      EXPECT_EQ(d.RestCount(), args.argc());
    }
    // The getters are compared only after a successful parse; in the other rows their columns are
    // fillers.
    if (result != 0) continue;
    EXPECT_EQ(d.SeverityOption(), c.severity);
    EXPECT_EQ(d.FacilityOption(), c.facility);
    EXPECT_EQ(d.SignalToSend(), c.signal);
    EXPECT_EQ(d.CheckOnly(), c.check);
  }
}

// Covers what Init() derives by itself and where it stops reading options.
TEST(DaemonUtilOptions, DefaultsNameAndRest) {
  Args args{"/usr/sbin/mydaemon", "-F", "-c", "--", "-x", "b"};
  DaemonUtil d;
  // Without a given name the last path component of argv[0] is used, and the default pid and
  // report paths are built from it.
  ASSERT_EQ(d.Init(nullptr, args.argc(), args.argv()), 0);
  EXPECT_EQ(d.Name(), "mydaemon");
  EXPECT_EQ(d.PidFile(), "/var/run/korvalis/mydaemon.pid");
  EXPECT_EQ(d.ReportFile(), "/var/log/korvalis/mydaemon_report.log");
  EXPECT_EQ(d.WorkDir(), "/");
  EXPECT_TRUE(d.IsForeground());
  EXPECT_TRUE(d.LogsToStderr());
  EXPECT_FALSE(d.IsDebug());  // after "--": the program's
  // "--" itself is swallowed, so the rest is "-x" and "b".
  ASSERT_EQ(d.RestCount(), 2);
  EXPECT_STREQ(d.RestArgs()[0], "-x");

  // The first non-option ends the daemon's options as well.
  Args more{"prog", "-p", "/tmp/p.pid", "-r", "/tmp/r.log", "-s", "/tmp", "file", "-x"};
  DaemonUtil e;
  // An empty name is treated like a null one: argv[0] supplies "prog".
  ASSERT_EQ(e.Init("", more.argc(), more.argv()), 0);
  EXPECT_EQ(e.Name(), "prog");
  EXPECT_EQ(e.PidFile(), "/tmp/p.pid");
  EXPECT_EQ(e.ReportFile(), "/tmp/r.log");
  EXPECT_EQ(e.WorkDir(), "/tmp");
  EXPECT_FALSE(e.IsDebug());
  // Unlike "--", the word that ends the options is kept as the first of the rest.
  ASSERT_EQ(e.RestCount(), 2);
  EXPECT_STREQ(e.RestArgs()[0], "file");
}

// --help and --version among the daemon's options, answered on standard
// output; as an option's argument or after the options they are words like
// any other; another long option is an error. A daemon that names its own
// pid and report files gets them as defaults and in its usage.
TEST(DaemonUtilOptions, LongOptionsAndOwnDefaultPaths) {
  struct Case {
    std::vector<std::string> options;
    int result;
    // Expected beginnings of the two streams; an empty one means that the stream must stay silent.
    std::string outStart, errStart;
  };
  const Case cases[] = {
      {{"--help"}, 1, "usage: prog [-Fchwx]", ""},
      {{"-F", "--help"}, 1, "usage: prog [-Fchwx]", ""},
      {{"--version"}, 1, "prog (Korvalis) 14.2.770.0000\n", ""},
      {{"-p", "--help"}, 0, "", ""},   // the pid file's name
      {{"-Fp", "--help"}, 0, "", ""},  // the same in a cluster
      {{"--", "--help"}, 0, "", ""},   // the program's word
      {{"word", "--version"}, 0, "", ""},
      {{"--frobnicate"}, -1, "", "prog: unrecognized option '--frobnicate'\nusage: prog [-Fchwx]"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& o : c.options) label += o + " ";
    SCOPED_TRACE(label);
    Args args("prog", c.options);
    DaemonUtil d;
    // Must precede Init(), which may print the usage and quotes these paths there.
    d.SetDefaultPaths("/var/run/prog.pid", "/var/log/prog_report.log");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = d.Init("prog", args.argc(), args.argv());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    // rfind() with position 0 can match only at the start, so this tests for a prefix. An empty
    // prefix fits any text, hence the separate checks for silence below.
    EXPECT_EQ(out.rfind(c.outStart, 0), 0u) << out;
    EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << err;
    if (c.outStart.empty()) {
      EXPECT_EQ(out, "");
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(err, "");
    }
    if (c.outStart.rfind("usage", 0) == 0) {
      EXPECT_NE(out.find("instead of /var/run/prog.pid\n"), std::string::npos) << out;
      EXPECT_NE(out.find("instead of /var/log/prog_report.log\n"), std::string::npos) << out;
      EXPECT_NE(out.find("--version"), std::string::npos) << out;
    }
    // In these two rows "--help" is consumed as the argument of -p and replaces the default path;
    // the other successful rows keep the path set above.
    const bool pidOption = c.options[0] == "-p" || c.options[0] == "-Fp";
    if (result == 0) {
      EXPECT_EQ(d.PidFile(), pidOption ? "--help" : "/var/run/prog.pid");
    }
  }
}

// With a null name and an empty argv[0] there is nothing to derive a name from. The whole output
// is compared, so the usage text must not follow the message.
TEST(DaemonUtilOptions, NoNameAtAll) {
  Args args{""};
  DaemonUtil d;
  testing::internal::CaptureStderr();
  EXPECT_EQ(d.Init(nullptr, args.argc(), args.argv()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no app name supplied and invalid argv[0]\n");
}

// An option beats the caller's default, which beats the built-in one. With neither, the facility
// is 24 (daemon, 3 times 8) and the mask 127, debug being the only severity left out. "-f local3"
// gives 19 times 8 = 152 although the caller asked for 8.
TEST(DaemonUtilOptions, LogMaskAndFacility) {
  struct Case {
    std::vector<std::string> options;
    // -1 leaves the choice to DaemonUtil.
    int defaultFacility, defaultMask;
    int facility, mask;
  };
  const Case cases[] = {
      {{}, -1, -1, 24, 127},
      {{}, 8, 255, 8, 255},
      {{"-l", "e"}, -1, 255, 24, 15},
      {{"-x", "-l", "e"}, -1, -1, 24, 255},  // -x logs everything
      {{"-f", "local3"}, 8, -1, 152, 127},
      {{"-l", "none"}, -1, -1, 24, LOG_MASK(LOG_DEBUG + 1)},  // no severity at all
  };
  // A zero argument only asks for the current mask; the loop reads the result of OpenLog() in the
  // same way.
  int original = setlogmask(0);
  for (const Case& c : cases) {
    Args args("prog", c.options);
    DaemonUtil d;
    testing::internal::CaptureStdout();  // -x progress lines
    ASSERT_EQ(d.Init("prog", args.argc(), args.argv()), 0);
    d.OpenLog(c.defaultFacility, c.defaultMask);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.Facility(), c.facility);
    EXPECT_EQ(setlogmask(0), c.mask);
    closelog();
  }
  // The mask belongs to the process, so later tests would inherit the last row's.
  setlogmask(original);
}

// Minutes are rounded up: 1 and 60 seconds both show 0:01, 61 shows 0:02. The rounding can carry
// into a day, as 86341 seconds make 1440 minutes. 90061 seconds make 1502 minutes, one day and 62
// minutes, hence 01:02. Below a day the hour is padded with a space, above it with a zero.
TEST(DaemonUtilUptime, Format) {
  struct Case {
    long seconds;
    const char* text;
  } cases[] = {
      {0, " 0:00"}, {1, " 0:01"}, {60, " 0:01"}, {61, " 0:02"}, {3600, " 1:00"},
      {86340, "23:59"}, {86341, "1 days, 00:00"}, {90061, "1 days, 01:02"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    EXPECT_STREQ(DaemonUtil::FormatUptime(c.seconds, buffer, sizeof buffer), c.text) << c.seconds;
  }
  // Room for three characters and the terminator. The fill ensures that the terminator found comes
  // from the call.
  char small[4] = {'x', 'x', 'x', 'x'};
  DaemonUtil::FormatUptime(90061, small, sizeof small);
  EXPECT_STREQ(small, "1 d");
}

// The result tells the failures apart: -1 when there is no file to read, 0 when its content is
// unusable, otherwise the pid. A missing file is no cause for a message, a missing name is. Pid 1
// and negative numbers are refused, as is a number too large for an int; leading blanks are
// accepted.
TEST(DaemonUtilPidFile, ReadContents) {
  TempDir dir;
  struct Case {
    const char* content;  // null: no file
    int pid;
    const char* message;
  } cases[] = {
      {nullptr, -1, ""},
      {"", 0, "invalid pid file format\n"},
      {"abc\n", 0, "invalid pid file format\n"},
      {"1\n", 0, "file contains invalid pid\n"},
      {"-7\n", 0, "file contains invalid pid\n"},
      {"99999999999\n", 0, "file contains invalid pid\n"},
      {" 42\n", 42, ""},
  };
  for (const Case& c : cases) {
    std::string path = dir.File("p.pid");
    // Removes the previous row's file, so that a null content really means no file wherever the
    // row stands in the table.
    unlink(path.c_str());
    if (c.content) Write(path, c.content);
    DaemonUtil d;
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.ReadPidFile(path.c_str()), c.pid) << (c.content ? c.content : "(none)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  DaemonUtil d;
  testing::internal::CaptureStderr();
  EXPECT_EQ(d.ReadPidFile(""), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "no pid file name defined\n");
}

// Writing through the link would replace the content of a file elsewhere, so the call must fail
// and leave the target as it was.
TEST(DaemonUtilPidFile, WriteRefusesSymbolicLink) {
  TempDir dir;
  std::string target = dir.File("target"), link = dir.File("link.pid"), plain = dir.File("plain.pid");
  Write(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  DaemonUtil d;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(d.WritePidFile(1234, link.c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open PID file"), std::string::npos);
  EXPECT_EQ(Read(target), "precious\n");
  EXPECT_FALSE(d.WritePidFile(1234, ""));

  EXPECT_TRUE(d.WritePidFile(1234, plain.c_str()));
  EXPECT_EQ(Read(plain), "1234\n");
  struct stat st;
  ASSERT_EQ(stat(plain.c_str(), &st), 0);
  // The mask drops the file type bits. The owner may write and everyone else only read, so other
  // users can still look up the pid.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An instance check that recognises no process as the daemon's own.
bool RefuseAll(pid_t, void*) { return false; }

// The file is rewritten for each state: a live pid, a dead one, an invalid one, and a live one
// that the instance check turns down.
TEST(DaemonUtilPidFile, LiveInstanceAndSignals) {
  TempDir dir;
  std::string path = dir.File("p.pid");
  DaemonUtil d;
  Args args{"tester"};
  ASSERT_EQ(d.Init(nullptr, args.argc(), args.argv()), 0);

  // The test program's own pid is certain to be alive.
  Write(path, std::to_string(getpid()) + "\n");
  EXPECT_TRUE(d.IsRunning(path.c_str()));
  // For kill(), signal 0 delivers nothing and only tests whether the process can be signalled, so
  // the test does not hit itself.
  EXPECT_TRUE(d.SendSignal(path.c_str(), 0));

  Write(path, std::to_string(DeadPid()) + "\n");
  EXPECT_FALSE(d.IsRunning(path.c_str()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(d.SendSignal(path.c_str(), 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tester is not running\n");

  Write(path, "1\n");
  testing::internal::CaptureStderr();
  // Pid 1 must be refused before anything is sent, since SIGTERM would otherwise be aimed at init.
  // Two messages appear: the reason from reading the file, then the outcome.
  EXPECT_FALSE(d.SendSignal(path.c_str(), SIGTERM));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "file contains invalid pid\ncannot find running tester\n");

  // The instance check has the last word.
  Write(path, std::to_string(getpid()) + "\n");
  // The same file content passed above, so only the check can cause the refusal.
  d.SetInstanceCheck(&RefuseAll, nullptr);
  EXPECT_FALSE(d.IsRunning(path.c_str()));
}

// Counts the callbacks' runs; it reaches them through the void pointer given at registration and
// has to outlive the DaemonUtil's use of it.
struct Calls {
  int hup = 0, usr2 = 0, xfsz = 0;
};

// Returning 0 lets WaitForSignal() go on waiting.
int OnHup(void* a, int signal) {
  EXPECT_EQ(signal, SIGHUP);
  ++static_cast<Calls*>(a)->hup;
  return 0;
}
// A value other than 0 ends the wait and becomes its result.
int OnUsr2(void* a, int) {
  ++static_cast<Calls*>(a)->usr2;
  return 2;
}
// Would end the wait with 5 if it were called, which sets it apart from the other callbacks'
// results.
int OnXfsz(void* a, int) {
  ++static_cast<Calls*>(a)->xfsz;
  return 5;
}
int ReturnSeven(void*, int) { return 7; }

TEST(DaemonUtilSignals, CallbackRules) {
  DaemonUtil d;
  Calls calls;
  // The four named signals cannot be given a callback. 0 and NSIG lie just outside the valid
  // signal numbers at either end.
  for (int reserved : {SIGINT, SIGQUIT, SIGUSR1, SIGTERM, 0, NSIG}) {
    EXPECT_EQ(d.SetSignalCallback(reserved, &OnHup, &calls), -1) << reserved;
  }
  EXPECT_EQ(d.CallSignalCallback(SIGHUP), 0);  // no entry
  EXPECT_EQ(d.SetSignalCallback(SIGHUP, &ReturnSeven, nullptr), 0);
  EXPECT_EQ(d.CallSignalCallback(SIGHUP), 7);
  EXPECT_EQ(d.SetSignalCallback(SIGHUP, &OnHup, &calls), 0);  // replaces
  EXPECT_EQ(d.CallSignalCallback(SIGHUP), 0);
  EXPECT_EQ(calls.hup, 1);
  EXPECT_EQ(d.SetSignalCallback(SIGUSR2, nullptr, nullptr), 0);
  EXPECT_EQ(d.CallSignalCallback(SIGUSR2), 0);  // entry without function
}

TEST(DaemonUtilSignals, WaitRunsCallbacksUntilOneEndsIt) {
  // Declared first and so destroyed last: the mask is restored after the DaemonUtil is gone.
  SignalMaskGuard guard;
  DaemonUtil d;
  Calls calls;
  d.SetSignalCallback(SIGHUP, &OnHup, &calls);
  d.SetSignalCallback(SIGUSR2, &OnUsr2, &calls);
  // Has to come before raise(). Unblocked, SIGHUP and SIGUSR2 would end the program by their
  // default action; blocked, they stay pending until the wait picks them up.
  d.BlockSignals();
  // Both pending: SIGHUP (lower number) comes first and keeps the wait going.
  raise(SIGHUP);
  raise(SIGUSR2);
  EXPECT_EQ(d.WaitForSignal(), 2);
  EXPECT_EQ(calls.hup, 1);
  EXPECT_EQ(calls.usr2, 1);

  // The stop signals need no callback and give 1.
  for (int stop : {SIGINT, SIGQUIT, SIGTERM}) {
    raise(stop);
    EXPECT_EQ(d.WaitForSignal(), 1) << stop;
  }
}

void ReportLine(FILE* out, void* argument) { fprintf(out, "unit report line %d\n", *static_cast<int*>(argument)); }

TEST(DaemonUtilStart, ForegroundInstance) {
  SignalMaskGuard guard;
  TempDir dir;
  std::string pidFile = dir.File("unitd.pid"), reportFile = dir.File("unitd_report.log");
  // "-l none" keeps the unit tests out of the system log.
  Args args{"unitd", "-F", "-l", "none", "-p", pidFile, "-r", reportFile};
  Calls calls;
  int reportValue = 42;
  {
    // The inner scope ends this instance before the test looks for the removed pid file.
    DaemonUtil d;
    ASSERT_EQ(d.Init(nullptr, args.argc(), args.argv()), 0);
    d.SetSignalCallback(SIGXFSZ, &OnXfsz, &calls);
    d.SetSignalCallback(SIGHUP, &ReturnSeven, nullptr);
    d.SetReportCallback(&ReportLine, &reportValue);
    ASSERT_EQ(d.Start(-1, -1, true), 0);
    // In the foreground the instance counts as running, though not as a daemon, and still records
    // its pid.
    EXPECT_TRUE(d.IsRunningDaemon());
    EXPECT_FALSE(d.IsDaemon());
    EXPECT_EQ(Read(pidFile), std::to_string(getpid()) + "\n");

    // A second instance on the same pid file is refused; a check finds this one.
    DaemonUtil second;
    ASSERT_EQ(second.Init(nullptr, args.argc(), args.argv()), 0);
    testing::internal::CaptureStderr();
    // The pid file names this very process, which is alive, so a second start fails even from the
    // same program.
    EXPECT_EQ(second.Start(-1, -1, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unitd is already running\n");
    Args check{"unitd", "-k", "check", "-p", pidFile};
    DaemonUtil checker;
    ASSERT_EQ(checker.Init(nullptr, check.argc(), check.argv()), 0);
    testing::internal::CaptureStdout();
    // A check reports a found instance with 1, and with -1 when there is none. It does not turn
    // the checker into a running instance.
    EXPECT_EQ(checker.Start(-1, -1, false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unitd is running\n");
    EXPECT_FALSE(checker.IsRunningDaemon());

    // SIGXFSZ is swallowed: its earlier callback was replaced by the ignore entry.
    raise(SIGXFSZ);
    raise(SIGHUP);
    EXPECT_EQ(d.WaitForSignal(), 7);
    EXPECT_EQ(calls.xfsz, 0);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(d.WriteReport());
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.rfind("***** unitd report *****\nreport time: ", 0), 0u) << report;
    // The newlines around a piece pin it to whole lines. The running time is cut after "0:0",
    // which accepts 0:00 to 0:09 and so does not depend on the test's speed. Each word of the
    // command line is followed by a blank, hence the one before its newline.
    for (const std::string& line :
         {std::string("\nrunning  0:0"), std::string("\n\nrunning in foreground\n"),
          "\nprocess id: " + std::to_string(getpid()) + "\n", std::string("\nworking directory: /\n"),
          "\npid file: " + pidFile + "\n", "\nreport file: " + reportFile + "\n",
          std::string("\nexecutable built: "), "\n\ncommand line: unitd -F -l none -p " + pidFile + " -r " +
                                                   reportFile + " \n\nunit report line 42\n\n***** end report *****\n\n"}) {
      EXPECT_NE(report.find(line), std::string::npos) << line << "\nin:\n" << report;
    }
    EXPECT_FALSE(std::ifstream(reportFile).good());  // only a daemon writes the file
  }
  // The destructor cleaned up.
  EXPECT_FALSE(std::ifstream(pidFile).good());
}

// The directory exists but the named pid file does not, which must read as not running and not as
// a different failure.
TEST(DaemonUtilStart, CheckWithoutInstance) {
  TempDir dir;
  Args args{"unitd", "-k", "check", "-p", dir.File("none.pid")};
  DaemonUtil d;
  ASSERT_EQ(d.Init(nullptr, args.argc(), args.argv()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(d.Start(-1, -1, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unitd is not running\n");
}

}  // namespace
