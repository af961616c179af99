// koregd end to end: the real daemon, koregctl and a device client built on
// the device transport, each case in its own sandbox (private abstract
// sockets and pid files).
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process.h"
#include "testkit/sysloglistener.h"

using testkit::Process;
using testkit::RunResult;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

const char kDeviceSocket[] = "Korvalis-koreg";
const char kControlSocket[] = "Korvalis-koregctl";

std::vector<std::string> NobodyPrefix() {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

class Koregd : public ::testing::Test {
 protected:
  void StartDaemon(const std::vector<std::string>& rest = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {testkit::ProgramPath("koregd"), "-F"};
    if (!rest.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), rest.begin(), rest.end());
    }
    daemon_ = Process(argv, env);
    ASSERT_TRUE(testkit::WaitUntil([] {
      return testkit::AbstractSocketListening(kDeviceSocket) && testkit::AbstractSocketListening(kControlSocket);
    })) << daemon_.Output();
  }

  static RunResult Ctl(std::vector<std::string> words) {
    words.insert(words.begin(), testkit::ProgramPath("koregctl"));
    return testkit::Run(words);
  }

  static std::vector<std::string> ClientArgv(const std::vector<std::string>& ops) {
    std::vector<std::string> argv = {testkit::ProgramPath("koregd_devclient")};
    argv.insert(argv.end(), ops.begin(), ops.end());
    return argv;
  }
  static RunResult Client(const std::vector<std::string>& ops) { return testkit::Run(ClientArgv(ops)); }
  static Process StartClient(const std::vector<std::string>& ops) { return Process(ClientArgv(ops)); }

  static bool OutputHas(const Process& p, const std::string& text) {
    return testkit::WaitUntil([&] { return p.Output().find(text) != std::string::npos; });
  }
  static std::string State() { return Ctl({"state"}).out; }
  static bool StateHas(const std::string& line) {
    return testkit::WaitUntil([&] { return State().find(line) != std::string::npos; });
  }

  // A scripted access in the background; its output is the verdict line.
  static Process Access(const std::string& kind, const std::string& path, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {testkit::ProgramPath("koregctl"), "access", kind, path};
    argv.insert(argv.end(), more.begin(), more.end());
    return Process(argv);
  }

  // In the sandbox's private /run: live mode marks the whole file system of
  // what it watches, and that must be the sandbox's own.
  std::string TempDir() {
    char pattern[] = "/run/koregd-e2e-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dirs_.push_back(pattern);
    return pattern;
  }
  void TearDown() override {
    daemon_ = Process();  // stops koregd first: nothing may stay blocked on the directories
    for (const std::string& d : dirs_) testkit::Run({"rm", "-rf", d});
  }

  Process daemon_;
  std::vector<std::string> dirs_;
};

TEST_F(Koregd, StateShowsFlagWordModeCacheFlushesAndExemptPids) {
  StartDaemon();
  Process a = StartClient({"exempt", "enable", "setfl", "0x86", "cacheset", "2", "flush", "flush", "getfl", "hold"});
  ASSERT_TRUE(OutputHas(a, "holding")) << a.Output();
  EXPECT_THAT(a.Output(), HasSubstr("getfl: ok result 0 flags 0x86"));
  // The shorthand the other programs register with.
  Process b = StartClient({"register", "hold"});
  ASSERT_TRUE(OutputHas(b, "holding")) << b.Output();

  std::string state = State();
  EXPECT_THAT(state, HasSubstr("mode: 1\n"));
  EXPECT_THAT(state, HasSubstr("flags: 0x00000086\n"));
  EXPECT_THAT(state, HasSubstr("cache: 2\n"));
  EXPECT_THAT(state, HasSubstr("flush count: 2\n"));
  int low = std::min(a.pid(), b.pid()), high = std::max(a.pid(), b.pid());
  EXPECT_THAT(state, HasSubstr("exempt pids: " + std::to_string(low) + " " + std::to_string(high) + "\n"));

  // An exemption lasts as long as the descriptor that asked for it.
  a.Signal(SIGKILL);
  a.Wait();
  EXPECT_TRUE(StateHas("exempt pids: " + std::to_string(b.pid()) + "\n")) << State();
}

// An exemption is the process's that asked for it: once that process ends
// its number may come to any other process, so a descriptor it handed on
// exempts nobody.
TEST_F(Koregd, AnExemptionEndsWithItsProcessWhoeverHoldsItsDescriptor) {
  StartDaemon();
  RunResult handed = Client({"exempt", "handover"});
  ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
  int parent = 0, child = 0;
  ASSERT_EQ(sscanf(handed.out.c_str() + handed.out.find("pid "), "pid %d child %d", &parent, &child), 2) << handed.out;
  std::string state = State();
  EXPECT_THAT(state, HasSubstr("descriptors: 1\n"));
  EXPECT_THAT(state, HasSubstr("exempt pids:\n"));
  // An opener given the ended process's number is asked about as any other.
  EXPECT_THAT(Ctl({"access", "read", "/nonexistent", "pid", std::to_string(parent)}).out,
              HasSubstr("verdict 0 disabled"));
  kill(child, SIGKILL);
  EXPECT_TRUE(StateHas("descriptors: 0\n")) << State();
}

TEST_F(Koregd, ScriptedAccessesGetTheReadersVerdictOrPassUnseen) {
  StartDaemon();
  // Disabled: nobody is asked.
  EXPECT_THAT(Ctl({"access", "read", "/etc/hostname"}).out, HasSubstr("verdict 0 disabled"));

  Process main = StartClient({"enable", "hold"});
  ASSERT_TRUE(OutputHas(main, "holding"));
  for (const char* verdict : {"0", "2", "3"}) {
    Process reader = StartClient({"serve", verdict, "1"});
    RunResult r = Ctl({"access", "exec", "/opt/x/tool", "value", "513"});
    EXPECT_THAT(r.out, HasSubstr(std::string("verdict ") + verdict + " verdict")) << r.err;
    ASSERT_EQ(reader.Wait(), 0) << reader.Output();
    EXPECT_THAT(reader.Output(), HasSubstr("access 0x3 value 513 length 11 path /opt/x/tool"));
  }

  // Accesses of an exempt process never reach a reader.
  Process exempt = StartClient({"exempt", "hold"});
  ASSERT_TRUE(OutputHas(exempt, "holding"));
  EXPECT_THAT(Ctl({"access", "read", "/srv/a", "pid", std::to_string(exempt.pid())}).out,
              HasSubstr("verdict 0 exempt"));
  EXPECT_THAT(State(), HasSubstr("delivered: 3\n"));
}

TEST_F(Koregd, UnloadReleasesEveryBlockedFetchWithEshutdown) {
  StartDaemon();
  Process main = StartClient({"enable", "hold"});
  ASSERT_TRUE(OutputHas(main, "holding"));
  Process holder = StartClient({"getact", "hold"});
  ASSERT_TRUE(StateHas("waiting readers: 1\n"));
  Process b = StartClient({"getact"});
  Process c = StartClient({"getact"});
  ASSERT_TRUE(StateHas("waiting readers: 3\n"));
  // The oldest fetch gets the event and keeps it unanswered.
  Process access = Access("read", "/srv/data");
  ASSERT_TRUE(OutputHas(holder, "getact: ok"));

  RunResult unload = Client({"unload"});
  EXPECT_EQ(unload.status, 0) << unload.out;
  EXPECT_EQ(b.Wait(), 1);
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_THAT(b.Output(), HasSubstr("getact: error ESHUTDOWN"));
  EXPECT_THAT(c.Output(), HasSubstr("getact: error ESHUTDOWN"));
  EXPECT_EQ(access.Wait(), 0);
  EXPECT_THAT(access.Output(), HasSubstr("verdict 0 unload"));

  // A fetch that comes after the unload does not block either, until the
  // device is enabled again; the late answer to a released event is refused
  // as one to an event the device no longer holds.
  RunResult late = Client({"getact"});
  EXPECT_THAT(late.out, HasSubstr("getact: error ESHUTDOWN"));
  EXPECT_THAT(State(), HasSubstr("mode: 2\n"));
  EXPECT_THAT(Client({"setrsp-raw", "1", "1", "1", "0"}).out, HasSubstr("setrsp: error ENOENT"));
}

TEST_F(Koregd, SetRspWithUnknownTokensIsRefused) {
  StartDaemon();
  Process reader = StartClient({"enable", "getact", "setrsp", "3", "setrsp", "3", "setrsp-raw", "99", "1", "1", "0"});
  ASSERT_TRUE(OutputHas(reader, "enable: ok"));
  Process access = Access("read", "/srv/data");
  EXPECT_EQ(access.Wait(), 0);
  EXPECT_THAT(access.Output(), HasSubstr("verdict 3 verdict"));
  EXPECT_EQ(reader.Wait(), 1);
  std::string out = reader.Output();
  // The first answer is taken; a second one and one for an event the device
  // never handed out are answers to events it does not hold.
  EXPECT_THAT(out, HasSubstr("setrsp: ok result 0 verdict 3\nsetrsp: error ENOENT"));
  EXPECT_THAT(out, HasSubstr("setrsp: error ENOENT No such file or directory\nsetrsp: error ENOENT"));
}

TEST_F(Koregd, EventsOfAVanishedReaderAreAllowed) {
  StartDaemon();
  Process main = StartClient({"enable", "hold"});
  ASSERT_TRUE(OutputHas(main, "holding"));
  Process reader = StartClient({"getact", "hold"});
  Process access = Access("read", "/srv/data");
  ASSERT_TRUE(OutputHas(reader, "getact: ok"));
  reader.Signal(SIGKILL);
  EXPECT_EQ(access.Wait(), 0);
  EXPECT_THAT(access.Output(), HasSubstr("verdict 0 reader-gone"));

  // Queued events go on when the last descriptor closes.
  Process queued = Access("read", "/srv/other");
  ASSERT_EQ(Ctl({"wait", "/srv/other"}).status, 0);
  main.Signal(SIGKILL);
  EXPECT_EQ(queued.Wait(), 0);
  EXPECT_THAT(queued.Output(), HasSubstr("verdict 0 reader-gone"));
  EXPECT_THAT(State(), HasSubstr("reader gone: 2\n"));
}

TEST_F(Koregd, UnansweredEventsTimeOutAndAreCounted) {
  // 30 s shrunk a thousand times.
  StartDaemon({}, {"KOR_TIME_SCALE=1000"});
  Process main = StartClient({"enable", "hold"});
  ASSERT_TRUE(OutputHas(main, "holding"));
  EXPECT_THAT(Ctl({"access", "read", "/srv/data"}).out, HasSubstr("verdict 0 timeout"));
  EXPECT_THAT(State(), HasSubstr("timeouts: 1\n"));
}

// Answers written before their events' deadline count even when koregd
// reads them only after it (stopped here, as a loaded machine can leave it
// unscheduled), however many wait at once: the kernel's device takes a
// response at the write.
TEST_F(Koregd, AnswersWrittenBeforeTheDeadlineCountWhenReadLate) {
  // 30 s shrunk ten times.
  StartDaemon({}, {"KOR_TIME_SCALE=10"});
  const std::string gate = TempDir() + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  ASSERT_EQ(Client({"enable"}).status, 0);
  // Each reader fetches an event, then answers once the gate opens.
  std::vector<Process> readers, accesses;
  for (int i = 0; i < 3; ++i) readers.push_back(StartClient({"getact", "read", gate, "setrsp", "3"}));
  ASSERT_TRUE(StateHas("waiting readers: 3\n"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) accesses.push_back(Access("read", "/srv/data" + std::to_string(i)));
  for (Process& reader : readers) ASSERT_TRUE(OutputHas(reader, "getact: ok")) << reader.Output();
  daemon_.Signal(SIGSTOP);
  close(open(gate.c_str(), O_WRONLY | O_CLOEXEC));
  for (Process& reader : readers) ASSERT_TRUE(OutputHas(reader, "read: ok")) << reader.Output();
  // The events' deadline (3 s after they came) passes while koregd stands.
  std::this_thread::sleep_until(start + 4s);
  daemon_.Signal(SIGCONT);
  for (Process& access : accesses) {
    EXPECT_EQ(access.Wait(), 0);
    EXPECT_THAT(access.Output(), HasSubstr("verdict 3 verdict"));
  }
  EXPECT_THAT(State(), HasSubstr("timeouts: 0\n"));
}

TEST_F(Koregd, CleanFileCacheRemembersAllowedFilesUntilChangedOrFlushed) {
  StartDaemon();
  std::string dir = TempDir(), file = dir + "/doc.txt";
  testkit::WriteFile(file, "one");
  Process main = StartClient({"enable", "cacheset", "1", "hold"});
  ASSERT_TRUE(OutputHas(main, "holding"));
  auto served = [&](const std::string& verdict) {
    Process reader = StartClient({"serve", verdict, "1"});
    std::string out = Ctl({"access", "read", file}).out;
    reader.Wait();
    return out;
  };
  EXPECT_THAT(served("3"), HasSubstr("verdict 3 verdict"));
  EXPECT_THAT(served("0"), HasSubstr("verdict 0 verdict"));  // a denial is never cached
  EXPECT_THAT(Ctl({"access", "read", file}).out, HasSubstr("verdict 0 cached"));
  EXPECT_THAT(State(), HasSubstr("cache entries: 1\n"));

  testkit::WriteFile(file, "two!");  // new size and time: a new key
  EXPECT_THAT(served("0"), HasSubstr("verdict 0 verdict"));
  EXPECT_THAT(Ctl({"access", "read", file}).out, HasSubstr("verdict 0 cached"));

  ASSERT_EQ(Client({"flush"}).status, 0);
  EXPECT_THAT(State(), HasSubstr("cache entries: 0\nflush count: 1\n"));
  EXPECT_THAT(served("0"), HasSubstr("verdict 0 verdict"));

  // Setting 0 turns the cache off.
  ASSERT_EQ(Client({"cacheset", "0"}).status, 0);
  EXPECT_THAT(served("0"), HasSubstr("verdict 0 verdict"));
  EXPECT_THAT(served("0"), HasSubstr("verdict 0 verdict"));
}

TEST_F(Koregd, InjectedFaults) {
  StartDaemon();
  ASSERT_EQ(Ctl({"fault", "open", "EACCES", "1"}).status, 0);
  RunResult refused = Client({});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.out, HasSubstr("open: error EACCES"));
  EXPECT_EQ(Client({}).status, 0);  // once only

  ASSERT_EQ(Ctl({"fault", "EXEMPT_PROC", "errno", "EPERM"}).status, 0);
  EXPECT_THAT(Client({"register"}).out, HasSubstr("register: error EPERM"));
  ASSERT_EQ(Ctl({"fault", "EXEMPT_PROC", "result", "-1"}).status, 0);
  // A non-zero result is a failed registration too.
  EXPECT_THAT(Client({"register"}).out, HasSubstr("register: error EIO"));
  ASSERT_EQ(Ctl({"fault", "SETFL", "result", "-5", "1"}).status, 0);
  RunResult setfl = Client({"setfl", "2", "getfl"});
  EXPECT_THAT(setfl.out, HasSubstr("setfl: ok result -5\ngetfl: ok result 0 flags 0x0"));
  ASSERT_EQ(Ctl({"fault", "clear"}).status, 0);
  EXPECT_THAT(Client({"register"}).out, HasSubstr("register: ok"));

  RunResult bad = Ctl({"fault", "FROB", "errno", "EPERM"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("usage: fault"));
}

TEST_F(Koregd, OnlyRootPeersAreServed) {
  StartDaemon();
  std::vector<std::string> ctl = NobodyPrefix();
  ctl.push_back(testkit::ProgramPath("koregctl"));
  ctl.push_back("state");
  RunResult r = testkit::Run(ctl);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("koregd serves root only"));

  std::vector<std::string> client = NobodyPrefix();
  client.push_back(testkit::ProgramPath("koregd_devclient"));
  client.push_back("register");
  r = testkit::Run(client);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("open: error EACCES"));
  EXPECT_THAT(State(), HasSubstr("descriptors: 0\n"));
}

TEST_F(Koregd, IdleConnectionsOfAnotherAccountLeaveRootTheDevice) {
  StartDaemon();
  // Another account connects more often than the service's socket set
  // holds and sends nothing.
  const char holder[] =
      "import resource, signal, socket\n"
      "resource.setrlimit(resource.RLIMIT_NOFILE, (1500, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
      "held = []\n"
      "for name in (b'Korvalis-koreg', b'Korvalis-koregctl'):\n"
      "    for i in range(600):\n"
      "        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "        s.connect(b'\\0' + name.ljust(107, b'\\0'))  # the whole zero-padded field\n"
      "        held.append(s)\n"
      "print('held', len(held), flush=True)\n"
      "signal.pause()\n";
  std::vector<std::string> argv = NobodyPrefix();
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", holder});
  Process idle(argv);
  ASSERT_TRUE(OutputHas(idle, "held 1200")) << idle.Output() << daemon_.Output();
  // Root's clients are served.
  RunResult r = Client({"register"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("register: ok"));
  EXPECT_THAT(State(), HasSubstr("descriptors: 0\n"));
}

TEST_F(Koregd, WithoutDeviceOrServiceTheOpenFailsAsAMissingDevice) {
  RunResult r = Client({"register"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("open: error ENOENT"));
}

// Started as a daemon, the start command returns once both sockets serve,
// or fails with the reason the daemon met.
TEST_F(Koregd, TheStartCommandReturnsWhenTheDeviceIsServed) {
  RunResult failed = testkit::Run({testkit::ProgramPath("koregd"), "--", "--watch", "/run/no-such-tree"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("koregd: ", 0), 0u) << failed.err;
  EXPECT_TRUE(failed.err.find("/run/no-such-tree: No such file or directory\n") != std::string::npos ||
              failed.err.find("fanotify_init: ") != std::string::npos)
      << failed.err;
  EXPECT_FALSE(testkit::FileExists("/var/run/korvalis/koregd.pid"));

  RunResult started = testkit::Run({testkit::ProgramPath("koregd")});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(Ctl({"state"}).status, 0);
  EXPECT_EQ(Client({"register"}).status, 0);
  const pid_t pid = testkit::ReadPid("/var/run/korvalis/koregd.pid");
  ASSERT_GT(pid, 1);
  EXPECT_EQ(testkit::Run({testkit::ProgramPath("koregd"), "-k", "shutdown"}).status, 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !testkit::ProcessAlive(pid); }));
}

// A watched path that cannot be opened is named with its cause and left
// out: the others are still watched, and no restart loop follows a typo.
TEST_F(Koregd, AMissingWatchedPathIsLeftOutWithItsCause) {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "fanotify permission events unavailable: fanotify_init: " << strerror(errno);
  close(fd);
  const std::string dir = TempDir() + "/watched";
  testkit::MakeDirs(dir);
  testkit::WriteFile(dir + "/x", "x\n");
  RunResult started =
      testkit::Run({testkit::ProgramPath("koregd"), "--", "--watch", "/run/no-such-tree", dir});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_THAT(started.err, HasSubstr("koregd: not watching /run/no-such-tree: No such file or directory\n"));
  const pid_t pid = testkit::ReadPid("/var/run/korvalis/koregd.pid");
  // An open in the tree that is watched waits for the reader's verdict.
  Process reader = StartClient({"enable", "setfl", "2", "hold"});
  ASSERT_TRUE(OutputHas(reader, "holding")) << reader.Output();
  Process open({"cat", dir + "/x"});
  ASSERT_EQ(Ctl({"wait", dir + "/x"}).status, 0);
  ASSERT_EQ(Ctl({"answer", dir + "/x", "3"}).status, 0);
  EXPECT_EQ(open.Wait(), 1);
  EXPECT_THAT(open.Output(), HasSubstr("Operation not permitted"));
  reader.Signal(SIGKILL);
  EXPECT_EQ(testkit::Run({testkit::ProgramPath("koregd"), "-k", "shutdown"}).status, 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !testkit::ProcessAlive(pid); }));
}

TEST_F(Koregd, ArgumentsAfterTheDaemonOptions) {
  RunResult r = testkit::Run({testkit::ProgramPath("koregd"), "-F", "--", "--frob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unexpected argument --frob"));
  r = testkit::Run({testkit::ProgramPath("koregd"), "-F", "--", "--watch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("--watch needs at least one path"));
}

// ---------------------------------------------------------------------------
// Live mode: fanotify permission events

class LiveKoregd : public Koregd {
 protected:
  void SetUp() override {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "fanotify permission events unavailable: fanotify_init: " << strerror(errno);
    close(fd);
    base_ = TempDir();
    dir_ = base_ + "/watched";
    testkit::MakeDirs(dir_);
    testkit::WriteFile(dir_ + "/x", "hello\n");
    testkit::WriteFile(dir_ + "/y", "world\n");
    StartDaemon({"--watch", dir_});
  }

  static Process Cat(const std::string& path) { return Process({"cat", path}); }

  std::string base_;
  std::string dir_;
};

TEST_F(LiveKoregd, OrdinaryOpenWaitsForTheVerdictWhileTheExemptClientReads) {
  Process client = StartClient({"exempt", "enable", "setfl", "2", "read", dir_ + "/x", "read", dir_ + "/y", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding")) << client.Output();
  EXPECT_THAT(client.Output(), HasSubstr("read: ok 6 bytes " + dir_ + "/y"));

  std::string x = dir_ + "/x";
  Process denied = Cat(x);
  ASSERT_EQ(Ctl({"wait", x}).status, 0);
  EXPECT_TRUE(testkit::ProcessAlive(denied.pid()));
  ASSERT_EQ(Ctl({"answer", x, "3"}).status, 0);
  EXPECT_EQ(denied.Wait(), 1);
  EXPECT_THAT(denied.Output(), HasSubstr("Operation not permitted"));

  Process allowed = Cat(x);
  ASSERT_EQ(Ctl({"answer", x, "0"}).status, 0);
  EXPECT_EQ(allowed.Wait(), 0);
  EXPECT_EQ(allowed.Output(), "hello\n");

  // With the client gone nobody can answer: the waiting open goes on.
  Process orphan = Cat(x);
  ASSERT_EQ(Ctl({"wait", x}).status, 0);
  client.Signal(SIGKILL);
  EXPECT_EQ(orphan.Wait(), 0);
  EXPECT_EQ(orphan.Output(), "hello\n");
  std::string state = State();
  EXPECT_THAT(state, HasSubstr("pending: 0\n"));
  EXPECT_THAT(state, HasSubstr("verdict 0 exempt"));
  EXPECT_THAT(state, HasSubstr("verdict 3 answered"));
}

TEST_F(LiveKoregd, ReaderVerdictsReachOpenAndExec) {
  std::string tool = dir_ + "/tool";
  ASSERT_EQ(testkit::Run({"cp", "/bin/true", tool}).status, 0);
  // Execs only: opens pass unseen, execs wait for the reader.
  Process client = StartClient({"exempt", "enable", "setfl", "4", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding"));
  EXPECT_EQ(testkit::Run({"cat", dir_ + "/x"}).status, 0);

  Process reader = StartClient({"exempt", "serve", "3", "1"});
  RunResult exec = testkit::Run({"sh", "-c", tool});
  EXPECT_EQ(exec.status, 126);
  EXPECT_THAT(exec.err, HasSubstr("Operation not permitted"));
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_THAT(reader.Output(), HasSubstr("access 0x3 value 0 length " + std::to_string(tool.size()) + " path " + tool));
  EXPECT_THAT(State(), HasSubstr("verdict 0 not-watched"));

  // Reads on: an open answered 2 goes on, one answered 3 fails.
  ASSERT_EQ(Client({"setfl", "6"}).status, 0);
  Process allow = StartClient({"exempt", "serve", "2", "1"});
  EXPECT_EQ(testkit::Run({"cat", dir_ + "/y"}).out, "world\n");
  EXPECT_EQ(allow.Wait(), 0);
  Process deny = StartClient({"exempt", "serve", "3", "1"});
  RunResult cat = testkit::Run({"cat", dir_ + "/y"});
  EXPECT_EQ(cat.status, 1);
  EXPECT_THAT(cat.err, HasSubstr("Operation not permitted"));
  EXPECT_EQ(deny.Wait(), 0);
}

// Every file under the watched directory reaches the reader, however deep,
// however it came there and by whichever path it is opened; a file beside
// the directory on the same file system reaches it too, marked as read back
// outside the trees (for its verdict only: its open may have been made
// through the tree before a directory moved).
TEST_F(LiveKoregd, TheWholeTreeIsInterceptedAndNothingBesideIt) {
  // Made after koregd started, before the device is enabled (once it is,
  // writing them would wait for a reader).
  std::string deep = dir_;
  for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i);
  testkit::MakeDirs(deep);
  testkit::WriteFile(deep + "/f", "deep\n");
  testkit::MakeDirs(dir_ + "/later/sub");
  testkit::WriteFile(dir_ + "/later/sub/f", "later\n");
  const std::string outside = base_ + "/outside";
  testkit::MakeDirs(outside);
  testkit::WriteFile(outside + "/moved", "moved\n");
  ASSERT_EQ(rename((outside + "/moved").c_str(), (dir_ + "/moved").c_str()), 0);
  testkit::WriteFile(outside + "/beside", "beside\n");
  const std::string bound = base_ + "/bound";
  testkit::MakeDirs(bound);
  ASSERT_EQ(testkit::Run({"mount", "--bind", dir_, bound}).status, 0);
  Process client = StartClient({"exempt", "enable", "setfl", "2", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding")) << client.Output();

  const std::vector<std::string> inside = {dir_ + "/x", deep + "/f", dir_ + "/later/sub/f", dir_ + "/moved",
                                           bound + "/y"};
  for (const std::string& path : inside) {
    Process reader = StartClient({"exempt", "serve", "3", "1"});
    RunResult cat = testkit::Run({"cat", path});
    EXPECT_EQ(cat.status, 1) << path;
    EXPECT_THAT(cat.err, HasSubstr("Operation not permitted")) << path;
    EXPECT_EQ(reader.Wait(), 0) << path;
    // The reader is told the path the file was opened by.
    EXPECT_THAT(reader.Output(), HasSubstr("path " + path)) << path;
  }

  Process reader = StartClient({"exempt", "serve", "2", "1"});
  RunResult beside = testkit::Run({"cat", outside + "/beside"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.out, "beside\n");
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_THAT(reader.Output(), HasSubstr("path " + outside + "/beside"));
  std::string state = State();
  EXPECT_THAT(state, ::testing::ContainsRegex("outside the trees: [1-9]"));
  EXPECT_THAT(state, ::testing::ContainsRegex("outside the trees, scanned for the verdict: [1-9]"));
  EXPECT_THAT(state, HasSubstr("pending: 0\n"));
  testkit::Run({"umount", bound});
}

// A file remembered as clean is asked about again after any write, even
// when the writer puts its size and times back.
TEST_F(LiveKoregd, AWriteDropsTheFileFromTheCleanFileCache) {
  Process client = StartClient({"exempt", "enable", "setfl", "2", "cacheset", "1", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding")) << client.Output();
  const std::string file = dir_ + "/x";
  auto opened = [&](const char* verdict) {
    Process reader = StartClient({"exempt", "serve", verdict, "1"});
    RunResult cat = testkit::Run({"cat", file});
    reader.Wait();
    return cat;
  };
  EXPECT_EQ(opened("0").status, 0);
  EXPECT_EQ(testkit::Run({"cat", file}).status, 0);
  EXPECT_THAT(State(), HasSubstr("verdict 0 cached"));

  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // An open for writing is never answered from the cache: a reader allows it.
  Process writeReader = StartClient({"exempt", "serve", "0", "1"});
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeReader.Wait(), 0);
  ASSERT_EQ(pwrite(fd, "HELLO\n", 6, 0), 6);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  ASSERT_TRUE(StateHas("cache entries: 0\n")) << State();
  RunResult denied = opened("3");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  EXPECT_THAT(State(), ::testing::ContainsRegex("cache drops on change: [1-9]"));
}

// Writes through a shared writable mapping raise no event and, after the
// first one of a page, leave the change time as it was: while a file is open
// for writing anywhere (here through a second name outside the tree, whose
// open koregd does not ask about), it is neither served from the clean-file
// cache nor put in it; and a writer's open by any name drops what the cache
// knew, so the writer's mapping, gone before the next open, is not trusted.
TEST_F(LiveKoregd, AFileOpenForWritingIsNeverServedFromTheCleanFileCache) {
  Process client = StartClient({"exempt", "enable", "setfl", "2", "cacheset", "1", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding")) << client.Output();
  const std::string file = dir_ + "/x";
  const std::string link = base_ + "/link";
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  auto opened = [&](const char* verdict) {
    Process reader = StartClient({"exempt", "serve", verdict, "1"});
    RunResult cat = testkit::Run({"cat", file});
    if (cat.status == 0 && std::string(verdict) != "0") reader.Signal(SIGKILL);  // served without it
    reader.Wait();
    return cat;
  };
  // A shared writable mapping of the file, its descriptor closed.
  auto map = [&]() -> char* {
    int fd = open(link.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* bytes = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return bytes == MAP_FAILED ? nullptr : static_cast<char*>(bytes);
  };
  EXPECT_EQ(opened("0").status, 0);
  EXPECT_EQ(testkit::Run({"cat", file}).status, 0);
  ASSERT_THAT(State(), HasSubstr("verdict 0 cached"));

  char* bytes = map();
  ASSERT_NE(bytes, nullptr);
  bytes[0] = 'h';  // the page's first write: the last change time it gives
  EXPECT_EQ(opened("0").out, "hello\n");
  memcpy(bytes, "HELLO", 5);
  RunResult denied = opened("3");
  EXPECT_EQ(denied.status, 1) << "served from the cache: " << denied.out;
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));

  // With the writer gone the cache serves the file again.
  ASSERT_EQ(munmap(bytes, 4096), 0);
  EXPECT_EQ(opened("0").out, "HELLO\n");
  EXPECT_EQ(testkit::Run({"cat", file}).out, "HELLO\n");
  ASSERT_THAT(State(), HasSubstr("cache entries: 1\n"));

  // A writer's open, outside the tree, drops the entry at once; what it
  // writes through its mapping is asked about even once it is gone.
  bytes = map();
  ASSERT_NE(bytes, nullptr);
  EXPECT_THAT(State(), HasSubstr("cache entries: 0\n"));
  memcpy(bytes, "JELLO", 5);
  ASSERT_EQ(munmap(bytes, 4096), 0);
  denied = opened("3");
  EXPECT_EQ(denied.status, 1) << "served from the cache: " << denied.out;
  const std::string state = State();
  EXPECT_THAT(state, HasSubstr("pending: 0\n"));
  EXPECT_THAT(state, ::testing::ContainsRegex("found open for writing: [1-9]"));
  EXPECT_THAT(state, HasSubstr("writer checks refused: 0\n"));
}

// Without CAP_LEASE (a unit that leaves it out) the lease on another
// account's file is refused: that file is never cached, and syslog says why
// once, so that the cache does not empty itself unseen.
TEST_F(LiveKoregd, ALeaseRefusedKeepsTheFileOutOfTheCacheAndIsLoggedOnce) {
  daemon_ = Process();
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  daemon_ = Process({"setpriv", "--inh-caps=-all", "--bounding-set=-lease", testkit::ProgramPath("koregd"), "-F",
                     "--", "--watch", dir_});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening(kDeviceSocket); })) << daemon_.Output();
  const std::string file = dir_ + "/x";
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  Process client = StartClient({"exempt", "enable", "setfl", "2", "cacheset", "1", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding")) << client.Output();
  for (int round = 0; round < 2; ++round) {
    Process reader = StartClient({"exempt", "serve", "0", "1"});
    EXPECT_EQ(testkit::Run({"cat", file}).out, "hello\n");
    EXPECT_EQ(reader.Wait(), 0) << "round " << round << ": answered from the cache";
  }
  const std::string state = State();
  EXPECT_THAT(state, HasSubstr("cache entries: 0\n"));
  EXPECT_THAT(state, ::testing::ContainsRegex("writer checks refused: [1-9]"));
  const std::string record = syslog.WaitFor("cannot tell whether a file is open for writing");
  EXPECT_THAT(record, HasSubstr("read lease: Permission denied"));
  EXPECT_EQ(syslog.Count("cannot tell whether a file is open for writing"), 1u);
}

// The writer check's lease is held only between koregd's answers: opens
// for writing, non-blocking or not, by a name inside the tree or outside it,
// never fail while readers' opens of the file are checked meanwhile; and a
// truncate(2) by name, which waits for no answer and may break a lease,
// leaves koregd running (SIGIO ignored).
TEST_F(LiveKoregd, OpensForWritingNeverMeetTheWriterCheck) {
  Process client = StartClient({"exempt", "enable", "setfl", "2", "cacheset", "1", "hold"});
  ASSERT_TRUE(OutputHas(client, "holding")) << client.Output();
  Process reader = StartClient({"exempt", "serve", "0", "1000000"});
  const std::string file = dir_ + "/x";
  const std::string link = base_ + "/link";
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  // Readers open the file in a loop until the writers end; the writers open
  // each name 1,000 times non-blocking and 1,000 times blocking.
  const char script[] = R"(
import errno, os, sys
inside, outside = sys.argv[1], sys.argv[2]
readers = []
for i in range(3):
    pid = os.fork()
    if pid == 0:
        while os.getppid() != 1 and not os.path.exists(outside + '.end'):
            os.close(os.open(inside, os.O_RDONLY))
        os._exit(0)
    readers.append(pid)
failed = {}
for name in (inside, outside):
    for kind, flags in (('non-blocking', os.O_WRONLY | os.O_NONBLOCK), ('blocking', os.O_WRONLY)):
        key = kind + ' ' + ('inside' if name == inside else 'outside')
        failed[key] = 0
        for k in range(1000):
            try:
                os.close(os.open(name, flags))
            except OSError as e:
                failed[key] += 1
failed['truncate'] = 0
for k in range(20000):
    try:
        os.truncate(inside, 6)
    except OSError:
        failed['truncate'] += 1
open(outside + '.end', 'w').close()
for pid in readers: os.waitpid(pid, 0)
for key in sorted(failed): print(key, 'failed', failed[key])
)";
  RunResult run = testkit::Run({"python3", "-c", script, file, link}, "", 120s);
  std::cout << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* kind :
       {"blocking inside", "blocking outside", "non-blocking inside", "non-blocking outside", "truncate"})
    EXPECT_THAT(run.out, HasSubstr(std::string(kind) + " failed 0\n"));
  EXPECT_TRUE(testkit::ProcessAlive(daemon_.pid())) << daemon_.Output();
  EXPECT_THAT(State(), HasSubstr("pending: 0\n"));
  reader.Signal(SIGKILL);
  reader.Wait();
}

// A flood of waiting opens under a descriptor limit of 1,024: koregd
// raises its soft limit to the hard one, or, where the hard limit is 1,024
// too, takes bounds that the limit holds; either way one account's flood
// meets its own bound (denied, "Operation not permitted"), never EMFILE
// and never an open let through, and root's open still waits for the reader.
class LiveKoregdLimit : public Koregd, public ::testing::WithParamInterface<int> {};

TEST_P(LiveKoregdLimit, AFloodMeetsItsAccountsBoundNotTheDescriptorLimit) {
  int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "fanotify permission events unavailable: fanotify_init: " << strerror(errno);
  close(probe);
  // 0: the hard limit this test was given, which koregd raises its soft
  // limit of 1,024 to.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const uint64_t hard = GetParam() ? static_cast<uint64_t>(GetParam()) : static_cast<uint64_t>(limit.rlim_max);
  if (hard < 1024) GTEST_SKIP() << "a hard descriptor limit under 1,024";
  const std::string base = TempDir();
  const std::string dir = base + "/watched";
  testkit::MakeDirs(dir);
  testkit::WriteFile(dir + "/x", "hello\n");
  testkit::WriteFile(dir + "/y", "world\n");
  // A path of 4,005 bytes, which the state cuts.
  std::string longPath = dir;
  while (longPath.size() + 201 < 4005) longPath += "/" + std::string(200, 'd');
  testkit::MakeDirs(longPath);
  longPath += "/" + std::string(4005 - longPath.size() - 1, 'f');
  testkit::WriteFile(longPath, "long\n");
  ASSERT_EQ(testkit::Run({"chmod", "-R", "a+rX", base}).status, 0);
  daemon_ = Process({"prlimit", "--nofile=1024:" + std::to_string(hard), "--", testkit::ProgramPath("koregd"), "-F",
                     "--", "--watch", dir});
  ASSERT_TRUE(testkit::WaitUntil([] {
    return testkit::AbstractSocketListening(kDeviceSocket) && testkit::AbstractSocketListening(kControlSocket);
  })) << daemon_.Output();
  // The full bounds where the limit holds them above the 1,024 numbers the
  // select loop keeps for connections, with 512 descriptors of koregd's own
  // beside them; else bounds that leave those 512 free below 1,024.
  const bool roomy = hard >= 1024 + 8192 + 512;
  const size_t total = roomy ? 8192 : std::min<uint64_t>(hard, 1024) - 512;
  const size_t perAccount = roomy ? 1024 : total / 8;
  EXPECT_THAT(State(), HasSubstr("pending bound: " + std::to_string(perAccount) + " per account, " +
                                 std::to_string(total) + " in all\n"));
  // Enabled, and nobody fetches: every open waits.
  Process holder = StartClient({"exempt", "enable", "setfl", "2", "hold"});
  ASSERT_TRUE(OutputHas(holder, "holding")) << holder.Output();

  const int opens = 1200;
  const char* script =
      "import collections, errno, os, sys, threading\n"
      "threading.stack_size(262144)\n"
      "counts = collections.Counter(); lock = threading.Lock()\n"
      "def run():\n"
      "    try:\n"
      "        os.close(os.open(sys.argv[1], os.O_RDONLY)); r = 'ok'\n"
      "    except OSError as e:\n"
      "        r = errno.errorcode.get(e.errno, str(e.errno))\n"
      "    with lock: counts[r] += 1\n"
      "ts = [threading.Thread(target=run) for _ in range(int(sys.argv[2]))]\n"
      "for t in ts: t.start()\n"
      "for t in ts: t.join()\n"
      "print(' '.join('%s %d' % kv for kv in sorted(counts.items())))\n";
  std::vector<std::string> argv = NobodyPrefix();
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", script, dir + "/x", std::to_string(opens)});
  Process flood(argv);
  const std::string denied = std::to_string(opens - perAccount);
  ASSERT_TRUE(StateHas("bound denials: " + denied + "\n"))
      << Ctl({"state"}).err << State() << flood.Output() << daemon_.Output();
  // Root's opens still wait for the reader, and the state (more than a
  // thousand pending, one of them of the long path) fits its reply.
  Process root = Process({"cat", dir + "/y"});
  ASSERT_EQ(Ctl({"wait", dir + "/y"}).status, 0) << State();
  Process rootLong = Process({"cat", longPath});
  ASSERT_EQ(Ctl({"wait", longPath}).status, 0) << State();
  const RunResult reply = Ctl({"state"});
  ASSERT_EQ(reply.status, 0) << reply.err;
  const std::string& state = reply.out;
  EXPECT_THAT(state, HasSubstr("pending: " + std::to_string(perAccount + 2) + "\n"));
  EXPECT_THAT(state, ::testing::ContainsRegex("events not listed: [0-9]+ \\([0-9]+ queued, 0 delivered\\)\n"));
  EXPECT_THAT(state, HasSubstr("bound denials of uid 65534: " + denied + "\n"));
  EXPECT_THAT(state, HasSubstr("unreadable events: 0\n"));
  EXPECT_THAT(state, HasSubstr("verdict 3 bound"));
  // The reader gone, what waited goes on.
  holder.Signal(SIGKILL);
  EXPECT_EQ(flood.Wait(60s), 0) << flood.Output();
  EXPECT_EQ(flood.Output(), "EPERM " + denied + " ok " + std::to_string(perAccount) + "\n");
  EXPECT_EQ(root.Wait(), 0);
  EXPECT_EQ(root.Output(), "world\n");
  EXPECT_EQ(rootLong.Wait(), 0);
  EXPECT_EQ(rootLong.Output(), "long\n");
  // In the log, the long path cut in its middle.
  EXPECT_THAT(State(), ::testing::ContainsRegex("reader-gone [0-9.]+ ms " + dir + "/d+\\[\\.\\.\\. [0-9]+ bytes cut "
                                               "\\.\\.\\.\\]f+\n"));
}

INSTANTIATE_TEST_SUITE_P(Limits, LiveKoregdLimit, ::testing::Values(0, 1024),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("SoftLimitRaised") : std::string("HardLimit1024");
                         });

}  // namespace
