// Root is never locked out of its own daemons, on the installed product
// (testkit/installed.h; the daemons started by their units' start lines,
// koregd watching a tmpfs of the test's own), with another account (nobody,
// through setpriv) doing what any local user may:
//  - a connect flood on the configuration service: root's reads and OnOff
//    changes all succeed, and the service logs a few lines about it;
//  - idle connections held on the tray's and orbd's sockets: root's
//    trayctl and requests to orbd are answered, and a third account's
//    trayctl --listen gets its broadcasts;
//  - every abstract name a service binds held while an administrator
//    restarts the service (koregd, korcfgd, wardend, orbd): it starts, and
//    protection is back within 10 s;
//  - a loop of test files opened with the quarantine store on a small
//    tmpfs: the store stays within its bound, the clean still runs, the
//    day's log names the store a few times a minute; with the store's file
//    system full, the cause is named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "orbd/tests/orbtest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"
#include "testkit/sysloglistener.h"

namespace lockout_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using testkit::FileExists;
using testkit::Process;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kDir = "/opt/lockout";
const std::string kScanDir = "/opt/lockout-scans";
const std::string kAdminGeneral = kMainKey + "\\AdministratorOnly\\General";
const std::string kStore = producttest::kHome + "/Quarantine";
// The user, and a third account (the tray serves accounts that have a user
// record).
constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 1003;
constexpr uid_t kOtherUser = 1;  // daemon
const char* const kAbstractNames[] = {"kor_config_ipc", "Korvalis-koreg", "Korvalis-koregctl", "Korvalis-trayIPC",
                                      "Korvalis-OrbIPC"};

// `argv` run as the account `uid` (no groups), as a user's own program.
Process AsUser(uid_t uid, std::vector<std::string> argv) { return Process(AsAccount(uid, std::move(argv))); }

// A Python expression for the abstract name as the services bind it: the
// whole address, the name padded with zero bytes.
std::string Abstract(const std::string& name) { return "'\\0" + name + "'.ljust(108, '\\0')"; }

std::string TrayStatus() { return Program({"trayctl", "status"}, 20s).out; }

// Bytes the store's files take on their file system.
uint64_t StoreUsage() {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kStore, ec)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0) bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

class InstalledLockOut : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "64m", kScanDir);
    if (HasFatalFailure()) return;
    // The user's own directory inside the watched tree.
    testkit::MakeDirs(kDir + "/user", 0755);
    ASSERT_EQ(chown((kDir + "/user").c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    for (Process& p : users_) p.Signal(SIGKILL);
    for (Process& p : users_) p.Wait(10s);
    Program({"orbd", "-k", "shutdown"});
    ShutDownProduct();
  }

  void StartProduct(bool leaveAlone = true) {
    StartSettings();
    if (HasFatalFailure()) return;
    if (leaveAlone) LeaveThreatsAlone();
    // The key exists, so that its watcher runs.
    SetDword(kAdminGeneral, "ShowQVIcon", 1);
    StartDevice(kDir);
    if (HasFatalFailure()) return;
    StartWardend();
  }
  void StartOrbd() {
    ASSERT_EQ(Program({"orbd"}).status, 0);
    ASSERT_TRUE(WaitUntil([] { return OrbdAnswersRoot(); }, 60s)) << testkit::ReadFile(orbtest::kDebugLog);
  }
  // A request any account may send (op 25), answered to root.
  static bool OrbdAnswersRoot() {
    orbtest::Client c("/run/korvalis/Korvalis-OrbIPC");
    return c.Request(1, orbtest::Client::Words({25})) && c.Read(5000).ok;
  }
  bool FreshEicarDenied(const std::string& name, std::chrono::milliseconds within = 10s) {
    testkit::WriteFile(kDir + "/" + name, producttest::kEicar);
    return WaitUntil([&] { return Denied(kDir + "/" + name); }, within);
  }
  // A program of the user's, kept until the test ends.
  Process& User(std::vector<std::string> argv, uid_t uid = kUser) {
    users_.push_back(AsUser(uid, std::move(argv)));
    return users_.back();
  }

  std::vector<Process> users_;
};

// Three of the user's processes connect to the configuration service's
// name and close, in a loop: root's 40 reads and both OnOff changes all
// get through, and korcfgd logs a handful of lines about the refusals.
TEST_F(InstalledLockOut, AConnectFloodKeepsNoRootCallOut) {
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  StartProduct();
  if (HasFatalFailure()) return;
  const std::string flood =
      "import socket\n"
      "while True:\n"
      "  for a in (" + Abstract("kor_config_ipc") + ", '/run/korvalis/kor_config_ipc'):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try: s.connect(a)\n"
      "    except OSError: pass\n"
      "    s.close()\n";
  for (int i = 0; i < 3; ++i) User({"/usr/bin/python3", "-c", flood});
  ASSERT_FALSE(syslog.WaitFor("access denied to proces").empty())
      << "the flood reached the service: " << users_[0].Output() << syslog.Count("");
  int served = 0;
  for (int i = 0; i < 40; ++i) served += Config({"list", "-k", kMainKey}).status == 0;
  EXPECT_EQ(served, 40);
  SetDword(kRealTime, "OnOff", 0);
  EXPECT_TRUE(WaitUntil([] { return DeviceState().find("mode: 0\n") != std::string::npos; }, 5s)) << DeviceState();
  SetDword(kRealTime, "OnOff", 1);
  EXPECT_TRUE(WaitUntil([] { return DeviceState().find("mode: 1\n") != std::string::npos; }, 5s)) << DeviceState();
  EXPECT_TRUE(FreshEicarDenied("after-flood.com"));
  EXPECT_LE(syslog.Count("access denied"), 4u);
}

// The user holds 70 idle connections on each of the tray's and orbd's
// sockets (the files and the abstract names): root's trayctl status and
// orbd's answers to root come at once, and a trayctl --listen of a third
// account started afterwards gets the broadcasts.
TEST_F(InstalledLockOut, IdleConnectionsOfAUserTakeNoOneElsesRoom) {
  StartProduct();
  if (HasFatalFailure()) return;
  StartOrbd();
  if (HasFatalFailure()) return;
  const std::string hold =
      "import socket, sys, time\n"
      "held = []\n"
      "for a in ('/run/korvalis/Korvalis-trayIPC', " + Abstract("Korvalis-trayIPC") +
      ", '/run/korvalis/Korvalis-OrbIPC', " + Abstract("Korvalis-OrbIPC") + "):\n"
      "  for i in range(70):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "      s.connect(a); held.append(s)\n"
      "    except OSError: pass\n"
      "print('held', len(held), flush=True)\n"
      "time.sleep(600)\n";
  Process& holder = User({"/usr/bin/python3", "-c", hold});
  ASSERT_TRUE(WaitUntil([&] { return holder.Output().find("held") != std::string::npos; }, 30s)) << holder.Output();

  EXPECT_THAT(TrayStatus(), HasSubstr("state 1 (protection on)"));
  EXPECT_TRUE(OrbdAnswersRoot());
  RunResult update = Program({"veltfwrap"}, 60s);
  EXPECT_THAT(update.out + update.err, ::testing::Not(HasSubstr("did not answer"))) << update.out << update.err;
  EXPECT_THAT(update.out + update.err, ::testing::Not(HasSubstr("cannot reach"))) << update.out << update.err;

  Process& listener = User({testkit::InstalledProgram("trayctl"), "--listen"}, kOtherUser);
  ASSERT_TRUE(WaitUntil([&] { return listener.Output().find("listening") != std::string::npos; }, 10s))
      << listener.Output();
  SetDword(kAdminGeneral, "ShowQVIcon", 0);
  // The settings' notice, wardend's watcher and the broadcast: seconds on
  // a machine loaded by the other tests.
  EXPECT_TRUE(WaitUntil([&] { return listener.Output().find("show icon 0") != std::string::npos; }, 30s))
      << listener.Output();
  // The watcher read the change and waits again: its own read is no change
  // that would wake it over and over.
  EXPECT_LT(ProcessorShare(testkit::ReadPid("/var/run/korvalis/wardend.pid")), 0.10)
      << "wardend's processor share after the change";
}

// The user's loop binds every abstract name a service uses as soon as it
// is free; an administrator restarts the services with their own commands
// and start lines: each starts, and protection is back within 10 s.
TEST_F(InstalledLockOut, NamesTakenWhileServicesRestartKeepNoneOfThemDown) {
  StartProduct();
  if (HasFatalFailure()) return;
  StartOrbd();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(FreshEicarDenied("before.com"));
  std::string names;
  for (const char* name : kAbstractNames) names += std::string(names.empty() ? "" : ", ") + Abstract(name);
  const std::string squat =
      "import socket, time\n"
      "held = {}\n"
      "while True:\n"
      "  for a in (" + names + "):\n"
      "    if a in held: continue\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "      s.bind(a); s.listen(1); held[a] = s; print('took', a.strip('\\0'), flush=True)\n"
      "    except OSError: s.close()\n"
      "  time.sleep(0.001)\n";
  Process& squatter = User({"/usr/bin/python3", "-c", squat});

  struct Restart {
    const char* daemon;
    std::vector<std::string> start;
  };
  const Restart restarts[] = {{"koregd", {"koregd", "--", "--watch", kDir}},
                              {"korcfgd", {"korcfgd"}},
                              {"wardend", {"wardend"}},
                              {"orbd", {"orbd"}}};
  for (const Restart& r : restarts) {
    SCOPED_TRACE(r.daemon);
    ASSERT_EQ(Program({r.daemon, "-k", "shutdown"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return Program({r.daemon, "-k", "check"}).status != 0; }, 60s));
    RunResult started = Program(r.start);
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_TRUE(FreshEicarDenied(std::string(r.daemon) + ".com")) << DeviceState();
  }
  EXPECT_THAT(squatter.Output(), HasSubstr("took ")) << "the user held names in the gaps";
  EXPECT_TRUE(WaitUntil([] { return OrbdAnswersRoot(); }, 30s));
  EXPECT_THAT(TrayStatus(), HasSubstr("state 1 (protection on)"));
  EXPECT_EQ(Config({"list", "-k", kMainKey}).status, 0);
}

// The user writes and opens test files in a loop with the store on a
// small tmpfs: the store stays within its bound (a tenth of its file
// system), the user's items within half of it; past that share the user's
// files are no longer cleaned (no clean without its backup) and the day's
// log says a few times a minute whose items fill the share, while another
// account's detected file still gets its backup. With the store's file
// system full, the cause is named in the day's log and the system log.
TEST_F(InstalledLockOut, TheQuarantineStoreStaysWithinItsBound) {
  testkit::MakeDirs(kStore, 0700);
  Shell("mount -t tmpfs -o size=4m,mode=0700 tmpfs " + kStore);
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  StartProduct(false);
  if (HasFatalFailure()) return;
  struct statvfs fs {};
  ASSERT_EQ(statvfs(kStore.c_str(), &fs), 0);
  const uint64_t bound = uint64_t(fs.f_blocks) * fs.f_frsize / 10;

  const std::string loop =
      "import sys, time\n"
      "end = time.time() + 15\n"
      "i = 0\n"
      "while time.time() < end:\n"
      "  p = '" + kDir + "/user/e%d.com' % i\n"
      "  i += 1\n"
      "  open(p, 'w').write(sys.argv[1])\n"
      "  try: open(p).read()\n"
      "  except OSError: pass\n"
      "print('wrote', i, flush=True)\n";
  Process& user = User({"/usr/bin/python3", "-c", loop, producttest::kEicar});
  EXPECT_EQ(user.Wait(60s), 0) << user.Output();
  const auto wrote = user.Output();
  EXPECT_LE(StoreUsage(), bound) << wrote;
  const auto past = producttest::DailyLogLines("its share of the store");
  EXPECT_GE(past.size(), 1u) << wrote;
  EXPECT_LE(past.size(), 4u) << wrote;
  EXPECT_THAT(past.front(), HasSubstr("account " + std::to_string(kUser))) << past.front();
  // Past the account's share no file of it is cleaned without its backup:
  // the clean and the quarantine fail, and the last files are left as
  // they are (their opens denied).
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::is_empty(kDir + "/user", ec)) << wrote;
  // Another account's detected file still gets its backup, and is cleaned.
  const std::string other = kDir + "/other.com";
  testkit::WriteFile(other, producttest::kEicar);
  ASSERT_EQ(chown(other.c_str(), kOther, kOther), 0);
  EXPECT_TRUE(Denied(other));
  EXPECT_TRUE(WaitUntil([&] { return !FileExists(other); }, 10s));
  EXPECT_TRUE(producttest::DailyLogLines("Unable to create a backup of " + other).empty());
  EXPECT_LE(StoreUsage(), bound) << wrote;

  // The store's file system full, the bound no longer in the way.
  SetDword(kMainKey + "\\Quarantine", "MaxStorePercent", 100);
  testkit::Run({"dd", "if=/dev/zero", "of=" + kStore + "/filler", "bs=64k"});
  testkit::WriteFile(kDir + "/full.com", producttest::kEicar);
  EXPECT_TRUE(WaitUntil([] { return Denied(kDir + "/full.com"); }, 10s));
  const std::string cause = kStore + ": No space left on device";
  EXPECT_THAT(producttest::DailyLogWith(cause), HasSubstr(cause));
  EXPECT_THAT(syslog.WaitFor(cause), HasSubstr("Unable to create a backup of " + kDir + "/full.com"));
}

}  // namespace
}  // namespace lockout_installed
