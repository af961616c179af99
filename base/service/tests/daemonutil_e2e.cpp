// The daemon utility end to end, through the small test daemon kortestd,
// each case in its own sandbox with the real fixed paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "testkit/process.h"

namespace {

using testkit::FileExists;
using testkit::ProcessAlive;
using testkit::ReadFile;
using testkit::ReadPid;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kPidFile = "/var/run/korvalis/kortestd.pid";
const std::string kReportFile = "/var/log/korvalis/kortestd_report.log";

RunResult Kortestd(std::vector<std::string> args = {}) {
  args.insert(args.begin(), testkit::ProgramPath("kortestd"));
  return testkit::Run(args);
}

RunResult AsNobody(std::vector<std::string> args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   testkit::ProgramPath("kortestd")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

// Starts the daemon and returns the pid its pid file names.
pid_t StartDaemon(std::vector<std::string> args = {}) {
  RunResult start = Kortestd(args);
  EXPECT_EQ(start.status, 0) << start.out << start.err;
  pid_t pid = 0;
  EXPECT_TRUE(WaitUntil([&] { return (pid = ReadPid(kPidFile)) > 0; }));
  EXPECT_TRUE(ProcessAlive(pid));
  return pid;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Link(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

TEST(KortestdE2E, Lifecycle) {
  pid_t pid = StartDaemon();
  EXPECT_EQ(ReadFile(kPidFile), std::to_string(pid) + "\n");
  EXPECT_EQ(Mode(kPidFile), 0644u);
  // A real daemon: not a session leader, at "/", standard streams on
  // /dev/null, and no descriptor beyond them (the start-up pipe is closed
  // once it said it serves) - all done before the start command returned.
  EXPECT_NE(getsid(pid), pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(Link(proc + "/cwd"), "/");
  EXPECT_EQ(Link(proc + "/fd/1"), "/dev/null");
  EXPECT_FALSE(FileExists(proc + "/fd/3"));

  RunResult second = Kortestd();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "kortestd is already running\n");
  EXPECT_EQ(ReadPid(kPidFile), pid);

  RunResult check = Kortestd({"-k", "check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "kortestd is running\n");

  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(WaitUntil([] { return Count(ReadFile(kReportFile), "***** end report *****\n\n") == 1; }));
  std::string report = ReadFile(kReportFile);
  EXPECT_EQ(report.rfind("***** kortestd report *****\nreport time: ", 0), 0u) << report;
  for (const std::string& line :
       {std::string("\n\nrunning as daemon\nprocess id: ") + std::to_string(pid) + "\n",
        std::string("\nworking directory: /\npid file: ") + kPidFile + "\nreport file: " + kReportFile + "\n",
        std::string("\ncommand line: ") + testkit::ProgramPath("kortestd") + " \n\n",
        std::string("\nkortestd test daemon: 1 reports\n\n***** end report *****\n\n")}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\nin:\n" << report;
  }
  EXPECT_EQ(Mode(kReportFile), 0600u);

  RunResult asked = Kortestd({"-k", "report"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  ASSERT_TRUE(WaitUntil([] { return Count(ReadFile(kReportFile), "***** end report *****\n\n") == 2; }));
  EXPECT_NE(ReadFile(kReportFile).find("kortestd test daemon: 2 reports\n"), std::string::npos);

  RunResult shutdown = Kortestd({"-k", "shutdown"});
  EXPECT_EQ(shutdown.status, 0) << shutdown.err;
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid) && !FileExists(kPidFile); }));
  check = Kortestd({"-k", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "kortestd is not running\n");
}

TEST(KortestdE2E, ForegroundEndsOnEachStopSignal) {
  for (int stop : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(stop);
    testkit::Process daemon({testkit::ProgramPath("kortestd"), "-F"});
    ASSERT_TRUE(WaitUntil([&] { return ReadPid(kPidFile) == daemon.pid(); }));
    ASSERT_TRUE(daemon.Signal(SIGUSR1));
    ASSERT_TRUE(WaitUntil([&] { return daemon.Output().find("***** end report *****") != std::string::npos; }));
    EXPECT_NE(daemon.Output().find("\nrunning in foreground\n"), std::string::npos);
    EXPECT_FALSE(FileExists(kReportFile));
    ASSERT_TRUE(daemon.Signal(stop));
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_FALSE(FileExists(kPidFile));
  }
}

TEST(KortestdE2E, OtherUsers) {
  pid_t pid = StartDaemon();
  // The probe of another user's process is refused, yet it counts as running.
  RunResult check = AsNobody({"-k", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "kortestd is running\n");
  RunResult shutdown = AsNobody({"-k", "shutdown"});
  EXPECT_EQ(shutdown.status, 1);
  EXPECT_EQ(shutdown.err, "no permission to access kortestd\n");
  EXPECT_TRUE(ProcessAlive(pid));
}

std::string StatusField(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "";
  at += field.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

TEST(KortestdE2E, FileSizeSignalIsSwallowed) {
  pid_t pid = StartDaemon();
  ASSERT_EQ(kill(pid, SIGXFSZ), 0);
  // Taken from the pending set by the signal wait, and the daemon lives on.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid) || StatusField(pid, "ShdPnd") == "0000000000000000"; }));
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(Kortestd({"-k", "check"}).status, 0);
}

TEST(KortestdE2E, StalePidFileDoesNotBlockStart) {
  testkit::Process gone({"true"});
  ASSERT_EQ(gone.Wait(), 0);
  testkit::WriteFile(kPidFile, std::to_string(gone.pid()) + "\n");
  EXPECT_EQ(Kortestd({"-k", "check"}).status, 1);
  pid_t pid = StartDaemon();
  EXPECT_NE(pid, gone.pid());
}

TEST(KortestdE2E, CommandLineResults) {
  struct Case {
    std::vector<std::string> args;
    const char* pidFile;  // content written first; null: none
    int status;
    std::string out, err;  // err: a part of standard error
  } cases[] = {
      {{"-h"}, nullptr, 0, "", "usage: kortestd [-Fchwx]"},
      {{"-?"}, nullptr, 0, "", "usage: kortestd [-Fchwx]"},
      {{"-l", "x"}, nullptr, 1, "", "usage: kortestd [-Fchwx]"},
      {{"-z"}, nullptr, 1, "", "invalid option -- 'z'\nusage: kortestd [-Fchwx]"},
      {{"-p"}, nullptr, 1, "", "option requires an argument -- 'p'\nusage: kortestd [-Fchwx]"},
      {{"-k", "check"}, nullptr, 1, "kortestd is not running\n", ""},
      {{"-k", "shutdown"}, nullptr, 1, "", "cannot find running kortestd\n"},
      {{"-k", "shutdown"}, "1\n", 1, "", "file contains invalid pid\ncannot find running kortestd\n"},
      {{"-k", "report"}, "junk\n", 1, "", "invalid pid file format\ncannot find running kortestd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    unlink(kPidFile.c_str());
    if (c.pidFile) testkit::WriteFile(kPidFile, c.pidFile);
    RunResult r = Kortestd(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The start command ends with the daemon's start-up: 0 once it serves (its
// pid file written, its start-up work done), 1 with the daemon's reason when
// it failed or ended without a word.
TEST(KortestdE2E, StartCommandWaitsForTheStartupOutcome) {
  const std::string marker = "/run/kortestd.started";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error
  } cases[] = {
      {{"--", "slow", marker}, 0, ""},
      {{"--", "fail", "kortestd: cannot bind 10.0.0.1:7: Address not available"}, 1,
       "kortestd: cannot bind 10.0.0.1:7: Address not available\n"},
      {{"--", "exit"}, 1,
       "kortestd: the daemon ended during its start-up without saying why (see the system log)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = Kortestd(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_TRUE(FileExists(marker)) << "returned before the daemon's start-up ended";
      pid_t pid = ReadPid(kPidFile);
      EXPECT_TRUE(ProcessAlive(pid));
      EXPECT_EQ(Kortestd({"-k", "shutdown"}).status, 0);
      EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid) && !FileExists(kPidFile); }));
    } else {
      EXPECT_FALSE(FileExists(kPidFile)) << "a failed daemon leaves no pid file";
    }
  }
  // A failed start never blocks the next one.
  StartDaemon();
}

TEST(KortestdE2E, ProgramsTheDaemonRunsInheritNoStartupPipe) {
  const std::string listing = "/run/kortestd.fds";
  StartDaemon({"--", "children", listing});
  // The start-up channel (a socket) is open in the daemon while ls runs, but
  // close-on-exec: ls sees its standard streams and the directory it lists.
  const std::string fds = ReadFile(listing);
  EXPECT_NE(fds.find(" 0 -> /dev/null\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

// /run is a private tmpfs in the sandbox (/tmp is the host's).
TEST(KortestdE2E, SymbolicLinksAreNotFollowed) {
  testkit::WriteFile("/run/report-target", "keep\n");
  testkit::WriteFile("/run/pid-target", "keep\n");
  ASSERT_EQ(symlink("/run/report-target", "/run/report-link"), 0);
  ASSERT_EQ(symlink("/run/pid-target", "/run/pid-link"), 0);

  // A report file that is a link is not written; the daemon goes on.
  pid_t pid = StartDaemon({"-r", "/run/report-link"});
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  EXPECT_EQ(Kortestd({"-k", "shutdown"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }));
  EXPECT_EQ(ReadFile("/run/report-target"), "keep\n");

  // A pid file that is a link is not written either; the daemon still starts.
  testkit::Process daemon({testkit::ProgramPath("kortestd"), "-F", "-p", "/run/pid-link"});
  ASSERT_TRUE(WaitUntil([&] { return daemon.Output().find("failed to open PID file\n") != std::string::npos; }));
  EXPECT_TRUE(ProcessAlive(daemon.pid()));
  EXPECT_EQ(ReadFile("/run/pid-target"), "keep\n");
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(ReadFile("/run/pid-target"), "keep\n");
}

TEST(KortestdE2E, FailedForkIsReported) {
  // As a user allowed a single process, the daemon cannot fork.
  RunResult r = testkit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=1",
                     testkit::ProgramPath("kortestd"), "-p", "/run/nobody.pid"});
  if (r.status == 0) GTEST_SKIP() << "the process limit is not enforced here";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to fork the daemon process: "), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists("/run/nobody.pid"));
}

}  // namespace
