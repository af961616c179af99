// On-access protection on the installed product that stays on: the
// packages' files laid out as dpkg installs them (testkit/installed.h),
// korcfgd, koregd and wardend started by their units' start lines with the
// shipped settings, koregd watching a tmpfs of the test's own.
//  - Floods of costly containers opened at once (nested ZIP bombs that run
//    to their time budget, archives within every budget): a plain file and
//    a small container opened among them are still denied, the device times
//    nothing out, and afterwards every checker waits again.
//  - One account's flood of small bombs: a slow infected container opened
//    among them is never read, another account's clean container is; an
//    honest account's real archives opened ten at a time are never denied.
//  - A threat found before a container's walk ends at a budget denies.
//  - koregd stopped or killed and started again, korcfgd stopped and
//    started again: wardend finds them again by itself.
//  - The engine's working directory: a planted directory changes nothing;
//    without one a container is never taken as clean.
//  - trayctl's requests that it gives up never run later.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "base/device/devtransport.h"
#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"
#include "testkit/sysloglistener.h"

namespace onaccess_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using testkit::FileExists;
using testkit::Process;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kDir = "/opt/onaccess";
const std::string kScanDir = "/opt/scanthis";
const std::string kTasks = kMainKey + "\\Custom Tasks";
const std::string kSource = KOR_SOURCE_ROOT;

std::string TrayStatus() { return Program({"trayctl", "status"}).out; }

// Events the device handed to a reader so far, and those it holds queued.
long HandedOrQueued() {
  const std::string state = DeviceState();
  long queued = 0;
  for (size_t at = 0; (at = state.find(" queued ", at)) != std::string::npos; ++at) ++queued;
  return StateNumber(state, "delivered") + queued;
}

// One answer of the device's record of answers (the "log" lines of its
// state, oldest first): its verdict, how it was reached ("verdict" for a
// reader's, "cached", "exempt", ...) and the file's path.
struct Answer {
  uint32_t verdict = 0;
  std::string outcome, path;
};

std::vector<Answer> Answers(const std::string& state) {
  static const std::regex line(R"(^log \d+ pid -?\d+ access \S+ \S+ verdict (\d+) (\S+) [0-9.]+ ms (.*)$)");
  std::vector<Answer> answers;
  for (size_t start = 0, end; (end = state.find('\n', start)) != std::string::npos; start = end + 1) {
    std::smatch m;
    const std::string text = state.substr(start, end - start);
    if (std::regex_match(text, m, line)) answers.push_back({uint32_t(std::stoul(m[1])), m[2], m[3]});
  }
  return answers;
}

// The errno of an open of `path` by this process, 0 when it opened.
int OpenError(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// A ZIP at `out` of the test file (deflated or stored) followed by `empty`
// empty members, written by Python's zipfile.
void EicarZip(const std::string& out, bool deflated, int empty) {
  const std::string script =
      "import sys, zipfile\n"
      "m = zipfile.ZIP_DEFLATED if sys.argv[2] == 'deflated' else zipfile.ZIP_STORED\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', m) as z:\n"
      "    z.writestr('eicar.com', sys.argv[4])\n"
      "    for i in range(int(sys.argv[3])): z.writestr('e%05d' % i, b'')\n";
  RunResult r = testkit::Run(
      {"python3", "-c", script, out, deflated ? "deflated" : "stored", std::to_string(empty), producttest::kEicar});
  ASSERT_EQ(r.status, 0) << r.err;
}

class InstalledOnAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "512m", kScanDir);
  }
  void TearDown() override { ShutDownProduct(); }

  void StartSettings() {
    if (testkit::AbstractSocketListening("kor_config_ipc")) return;
    installedtest::StartSettings();
  }
  void StartDevice() { installedtest::StartDevice(kDir); }
  // wardend as its unit starts it, and on-access scanning served.
  void StartWardend() {
    installedtest::StartWardend();
    if (HasFatalFailure()) return;
    wardend_ = testkit::ReadPid("/var/run/korvalis/wardend.pid");
    ASSERT_GT(wardend_, 1);
  }
  void StartProduct() {
    StartSettings();
    if (HasFatalFailure()) return;
    LeaveThreatsAlone();
    StartDevice();
    if (HasFatalFailure()) return;
    StartWardend();
  }
  // A new test file in the watched directory, denied within `within`.
  bool FreshEicarDenied(const std::string& name, std::chrono::milliseconds within = 10s) {
    testkit::WriteFile(kDir + "/" + name, producttest::kEicar);
    return WaitUntil([&] { return Denied(kDir + "/" + name); }, within);
  }

  // What a failed wait shows: the device's state, whether wardend still
  // runs, and the end of the daily log.
  std::string Story() {
    const std::string log = producttest::DailyLog();
    return DeviceState() + "wardend " + (testkit::ProcessAlive(wardend_) ? "runs" : "is gone") +
           "\ndaily log:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  pid_t wardend_ = 0;
};

// ---- Floods.

struct Flood {
  const char* name;
  const char* make;  // mkhostile.py arguments after the output file
  int count;
  bool liftByteBudget;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class InstalledOnAccessFlood : public InstalledOnAccess, public ::testing::WithParamInterface<Flood> {
  FloodLock alone_;
};

// Costly containers opened at once, then 1 s in (all of them with the
// device) the test file and a small ZIP holding it: both denied, no open
// let through by the device's time-out, every open ends, and afterwards
// every checker waits again and a fresh test file is denied.
TEST_P(InstalledOnAccessFlood, AFloodNeverLetsAThreatThrough) {
  const Flood& flood = GetParam();
  Shell("python3 " + kSource + "/decomposer/tools/tests/mkhostile.py bomb " + kDir + "/c0.zip " + flood.make);
  Shell("cd " + kDir + " && for i in $(seq 1 " + std::to_string(flood.count - 1) + "); do cp c0.zip c$i.zip; done");
  testkit::WriteFile(kDir + "/eicar.com", producttest::kEicar);
  EicarZip(kDir + "/small.zip", true, 0);
  // Each walk runs to its time budget.
  if (flood.liftByteBudget) Shell("echo WalkBudgetMB=0 >> /etc/korvalis/bex/dec3.cfg");
  StartProduct();
  if (HasFatalFailure()) return;

  const long before = HandedOrQueued();
  std::vector<Process> opens;
  for (int i = 0; i < flood.count; ++i)
    opens.emplace_back(std::vector<std::string>{"head", "-c1", kDir + "/c" + std::to_string(i) + ".zip"});
  // All of them with the device (queued, in a checker's hands or answered)
  // before the two are opened, 1 s in.
  ASSERT_TRUE(WaitUntil([&] { return HandedOrQueued() - before >= flood.count; }, 120s)) << Story();
  sleep(1);
  EXPECT_TRUE(Denied(kDir + "/eicar.com")) << Story();
  EXPECT_TRUE(Denied(kDir + "/small.zip")) << Story();
  // Each open ends, read or denied: more walks than the checkers can make
  // within the device's wait are denied (cut by load), never let through.
  int denied = 0;
  for (Process& open : opens) {
    const int status = open.Wait(120s);
    EXPECT_NE(status, -1);
    denied += status != 0;
  }
  std::cout << flood.name << ": " << denied << " of " << flood.count << " opens denied\n";
  EXPECT_EQ(StateNumber(DeviceState(), "timeouts"), 0) << Story();
  ASSERT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); })) << Story();
  EXPECT_TRUE(FreshEicarDenied("after.com"));
  EXPECT_TRUE(testkit::ProcessAlive(wardend_));
}

INSTANTIATE_TEST_SUITE_P(Floods, InstalledOnAccessFlood,
                         ::testing::Values(Flood{"Bombs40", "3 1", 40, true}, Flood{"Bombs200", "3 1", 200, true},
                                           Flood{"Archives40", "2 1", 40, false}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// ---- No opener makes another file's verdict depend on load.

// Runs `line` as the account `uid` (no entry of its own needed).
std::vector<std::string> AsAccount(int uid, const std::string& line) {
  return installedtest::AsAccount(uid, {"sh", "-c", line});
}

constexpr int kFlooder = 1001;
constexpr int kNeighbour = 1002;

// `slow.zip`: four members of 16 MiB of zeros, deflated, then the test file
// deflated as its last member (whose own bytes do not hold the test text);
// opened alone it takes about a second to walk.
// `count` copies of a small three-level ZIP bomb, c0.zip to c<count-1>.zip
// in the watched directory.
void SmallBombs(int count) {
  Shell("python3 " + kSource + "/decomposer/tools/tests/mkhostile.py bomb " + kDir + "/c0.zip 3 1");
  Shell("cd " + kDir + " && for i in $(seq 1 " + std::to_string(count - 1) + "); do cp c0.zip c$i.zip; done");
}

void SlowPayload(const std::string& out) {
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(4): z.writestr('zeros%d' % i, bytes(16 << 20))\n"
      "    z.writestr('eicar.com', sys.argv[2])\n";
  RunResult r = testkit::Run({"python3", "-c", script, out, producttest::kEicar});
  ASSERT_EQ(r.status, 0) << r.err;
}

class InstalledOnAccessLoad : public InstalledOnAccess, public ::testing::WithParamInterface<int> {
  FloodLock alone_;
};

// The slow payload, denied alone; then one account opens `count` small
// nested bombs at once and, 1 s in, the payload is opened: never read. During
// the 40 bombs another account's clean 64 MiB ZIP is read (where the
// device's record carries the opener's uid), and no open is left to the
// device's time-out. The bombs' own opens may be denied (their
// walks wait for a long lane that may not come free in time); afterwards
// every checker waits again.
TEST_P(InstalledOnAccessLoad, ABombFloodNeverLetsASlowPayloadThrough) {
  const int count = GetParam();
  SmallBombs(count);
  SlowPayload(kDir + "/slow.zip");
  Shell("head -c 64M /dev/urandom > " + kDir + "/clean.bin && cd " + kDir +
        " && python3 -m zipfile -c clean.zip clean.bin && rm clean.bin && chmod 644 clean.zip");
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(kDir + "/slow.zip")) << Story();

  const long before = HandedOrQueued();
  std::vector<Process> opens;
  for (int i = 0; i < count; ++i)
    opens.emplace_back(AsAccount(kFlooder, "head -c1 " + kDir + "/c" + std::to_string(i) + ".zip >/dev/null"));
  ASSERT_TRUE(WaitUntil([&] { return HandedOrQueued() - before >= count; }, 120s)) << Story();
  sleep(1);
  std::optional<Process> neighbour;
  if (count >= 40) neighbour.emplace(AsAccount(kNeighbour, "cat " + kDir + "/clean.zip >/dev/null"));
  EXPECT_TRUE(Denied(kDir + "/slow.zip")) << Story();
  if (neighbour) {
    const int status = neighbour->Wait(60s);
    EXPECT_NE(status, -1) << Story();
    // The lanes tell accounts apart by the opener's uid in the device's
    // record: the bombs' account never takes the other one's room.
    EXPECT_EQ(status, 0) << Story();
  }
  for (Process& open : opens) open.Wait(120s);
  EXPECT_EQ(StateNumber(DeviceState(), "timeouts"), 0) << Story();
  ASSERT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); })) << Story();
  EXPECT_TRUE(Denied(kDir + "/slow.zip")) << Story();
  EXPECT_TRUE(testkit::ProcessAlive(wardend_));
}

INSTANTIATE_TEST_SUITE_P(Loads, InstalledOnAccessLoad, ::testing::Values(6, 40),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Bombs" + std::to_string(info.param);
                         });

// ---- One account's waiting opens past the device's bound.

// `count` opens held at once by the account `uid`, each of its own copy
// c<i>.zip (i from `first`), a byte read from each, and each opened again
// as soon as it ends, for `seconds`: one process of threads. It prints how
// its opens ended ("ok N", "EPERM N").
Process WaitingOpens(int uid, int first, int count, int seconds) {
  const char* script =
      "import collections, errno, sys, threading, time\n"
      "threading.stack_size(262144)\n"
      "counts = collections.Counter(); lock = threading.Lock()\n"
      "first, count, end = int(sys.argv[2]), int(sys.argv[3]), time.monotonic() + int(sys.argv[4])\n"
      "def run(i):\n"
      "    while True:\n"
      "        try:\n"
      "            with open('%s/c%d.zip' % (sys.argv[1], i), 'rb') as f: f.read(1)\n"
      "            r = 'ok'\n"
      "        except OSError as e:\n"
      "            r = errno.errorcode.get(e.errno, str(e.errno))\n"
      "        with lock: counts[r] += 1\n"
      "        if time.monotonic() >= end: return\n"
      "ts = [threading.Thread(target=run, args=(i,)) for i in range(first, first + count)]\n"
      "for t in ts: t.start()\n"
      "for t in ts: t.join()\n"
      "print(' '.join('%s %d' % kv for kv in sorted(counts.items())))\n";
  return Process(installedtest::AsAccount(uid, {"/usr/bin/python3", "-c", script, kDir, std::to_string(first),
                                                std::to_string(count), std::to_string(seconds)}));
}

class InstalledOnAccessBound : public InstalledOnAccess, public ::testing::WithParamInterface<int> {
  FloodLock alone_;
};

// One account holds `count` (1,200) waiting opens of small bombs, three
// processes of threads that open each again as soon as it ends, for 20 s
// (past half the device's wait, when its first opens' waits are half
// over): past its bound of waiting opens the device
// denies its further opens (never lets one through unseen), while another
// account's and root's fresh test files and the other account's infected
// ZIP are denied, never read, within the device's wait (the times are
// printed), at the start and all along the flood; the tray shows
// protection degraded and the day's log names the account and the count
// of its opens denied unscanned.
TEST_P(InstalledOnAccessBound, OneAccountsWaitingOpensLeaveEveryOtherOpenScanned) {
  const int count = GetParam();
  SmallBombs(count);
  EicarZip(kDir + "/neighbour.zip", true, 0);
  Shell("chown " + std::to_string(kNeighbour) + " " + kDir + "/neighbour.zip");
  StartProduct();
  if (HasFatalFailure()) return;

  std::vector<Process> floods;
  const int parts = 3;
  for (int i = 0; i < parts; ++i) floods.push_back(WaitingOpens(kFlooder, i * count / parts, count / parts, 20));
  const std::string bound = "bound denials of uid " + std::to_string(kFlooder) + ": ";
  ASSERT_TRUE(WaitUntil([&] { return DeviceState().find(bound) != std::string::npos; }, 120s)) << Story();

  // Fresh files: nothing is known of them.
  auto timed = [&](const std::string& what, const std::function<bool()>& denied) {
    const auto from = std::chrono::steady_clock::now();
    const bool was = denied();
    std::cout << what << (was ? " denied in " : " NOT denied, in ")
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count()
              << " ms\n";
    return was;
  };
  auto deniedTo = [](int uid, const std::string& path) {
    const RunResult r = testkit::Run(installedtest::AsAccount(uid, {"cat", path}));
    return r.status != 0 && r.err.find("Operation not permitted") != std::string::npos;
  };
  testkit::WriteFile(kDir + "/root.com", producttest::kEicar);
  EXPECT_TRUE(timed("root's test file", [&] { return Denied(kDir + "/root.com"); })) << Story();
  testkit::WriteFile(kDir + "/neighbour.com", producttest::kEicar);
  Shell("chown " + std::to_string(kNeighbour) + " " + kDir + "/neighbour.com");
  EXPECT_TRUE(timed("the other account's test file", [&] { return deniedTo(kNeighbour, kDir + "/neighbour.com"); }))
      << Story();
  EXPECT_TRUE(timed("the other account's infected ZIP", [&] { return deniedTo(kNeighbour, kDir + "/neighbour.zip"); }))
      << Story();
  EXPECT_TRUE(WaitUntil([] { return TrayStatus().find("protection degraded") != std::string::npos; }, 10s))
      << TrayStatus();
  const std::string line = producttest::DailyLogWith("opens by uid " + std::to_string(kFlooder) + " without a scan");
  EXPECT_THAT(line, ::testing::ContainsRegex("the device denied [1-9][0-9]* opens by uid " +
                                             std::to_string(kFlooder) + " without a scan"));

  // All along the flood, every 2 s, the other account's fresh test file.
  int probes = 0;
  long slowest = 0;
  auto running = [&]() -> Process* {
    for (Process& flood : floods)
      if (flood.Wait(0ms) == -1) return &flood;
    return nullptr;
  };
  for (Process* flood; (flood = running()) != nullptr;) {
    if (flood->Wait(2s) != -1) continue;
    const std::string probe = kDir + "/probe" + std::to_string(probes++) + ".com";
    testkit::WriteFile(probe, producttest::kEicar);
    Shell("chown " + std::to_string(kNeighbour) + " " + probe);
    const auto from = std::chrono::steady_clock::now();
    EXPECT_TRUE(deniedTo(kNeighbour, probe)) << probe << Story();
    slowest = std::max<long>(
        slowest,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
  }
  std::cout << probes << " of the other account's test files opened during the flood, each denied; the slowest in "
            << slowest << " ms\n";
  // Not held until its own wait is half over (15 s), as when the flooder's
  // events past half their wait went out first, whatever their account.
  EXPECT_LT(slowest, 15000) << Story();
  for (Process& flood : floods) {
    EXPECT_NE(flood.Wait(180s), -1);
    std::cout << "flood of " << count / parts << " opens: " << flood.Output();
  }
  const std::string state = DeviceState();
  std::cout << "device: " << StateNumber(state, "bound denials") << " bound denials, "
            << StateNumber(state, "timeouts") << " time-outs\n";
  EXPECT_TRUE(testkit::ProcessAlive(wardend_));
}

INSTANTIATE_TEST_SUITE_P(Floods, InstalledOnAccessBound, ::testing::Values(1200),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Waiting" + std::to_string(info.param);
                         });

// One account opens a 40 GB sparse file ten times at once: the engine's
// read of a plain file's bytes has the walk's time and takes the lanes, so
// 1 s in a test file opened by root is denied before any of the ten is read
// at the walk's cap (a checker held by them would free only then), every
// open ends within the device's wait (read at the time budget, or denied),
// and afterwards every checker waits again. The order of the answers, not a
// time, tells: a loaded machine of two processors takes seconds for what
// an idle one does at once. The order is the device's own record of its
// answers; a clean file answered from its cache at once, opened just
// before the test file, marks in it when root's open began. (Polling the
// ten after root's denial raced with their caps: a test held off the
// processor for seconds saw reads that came after the denial.)
TEST_F(InstalledOnAccess, TenOpensOfAHugeSparseFileHoldNoCheckerForLong) {
  const std::string big = kDir + "/big.img", eicar = kDir + "/eicar.com", clean = kDir + "/clean.txt";
  Shell("truncate -s 40G " + big + " && chmod 644 " + big);
  testkit::WriteFile(eicar, producttest::kEicar);
  testkit::WriteFile(clean, "clean\n");
  StartProduct();
  if (HasFatalFailure()) return;
  // Scanned once, the clean file is then answered from the cache.
  ASSERT_EQ(OpenError(clean), 0) << Story();
  const long before = HandedOrQueued();
  std::vector<Process> opens;
  for (int i = 0; i < 10; ++i) opens.emplace_back(AsAccount(kFlooder, "head -c1 " + big + " >/dev/null"));
  ASSERT_TRUE(WaitUntil([&] { return HandedOrQueued() - before >= 10; }, 60s)) << Story();
  sleep(1);
  EXPECT_EQ(OpenError(clean), 0);
  EXPECT_EQ(OpenError(eicar), EPERM) << Story();
  // Between the clean file's answer (root's open of the test file began
  // only once it had come) and the denial of the test file no open of the
  // ten was let through: each is still waiting, or was denied as cut by
  // load. Those answered before root's open began tell nothing. The
  // product's own reads of the clean file are its exempt answers.
  const std::string state = DeviceState();
  const std::vector<Answer> answers = Answers(state);
  size_t marker = answers.size();
  for (size_t i = 0; i < answers.size(); ++i)
    if (answers[i].path == clean && answers[i].outcome != "exempt") marker = i;
  ASSERT_LT(marker, answers.size()) << "the clean file's answer is not in the record\n" << state;
  size_t denial = marker + 1;
  while (denial < answers.size() && !(answers[denial].path == eicar && answers[denial].outcome == "verdict"))
    ++denial;
  ASSERT_LT(denial, answers.size()) << "root's test file has no answer after the clean file's\n" << state;
  EXPECT_EQ(answers[denial].verdict, kor::dev::kVerdictDeny) << state;
  int readBefore = 0;
  for (size_t i = marker + 1; i < denial; ++i)
    readBefore += answers[i].path == big && answers[i].outcome == "verdict" && answers[i].verdict != kor::dev::kVerdictDeny;
  EXPECT_EQ(readBefore, 0) << Story();
  for (Process& open : opens) EXPECT_NE(open.Wait(40s), -1) << Story();
  EXPECT_EQ(StateNumber(DeviceState(), "timeouts"), 0) << Story();
  EXPECT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); }, 5s)) << Story();
}

// An honest account opens ten real archives (tar.gz files and jars of the
// system's Python library) at a time, each changed before each open so
// that nothing is answered from the device's cache: none is denied.
TEST_F(InstalledOnAccess, TenRealArchivesAtATimeAreNeverDenied) {
  const std::string lib = "/usr/lib/python3.11";
  const char* trees[] = {"email", "json", "http", "xml", "unittest", "asyncio", "logging", "concurrent",
                         "importlib", "encodings"};
  for (int i = 0; i < 10; ++i) {
    const std::string out = kDir + "/a" + std::to_string(i) + (i % 2 ? ".jar" : ".tar.gz");
    Shell(i % 2 ? "cd " + lib + " && python3 -m zipfile -c " + out + " " + trees[i]
                : "tar czf " + out + " -C " + lib + " " + trees[i]);
  }
  Shell("chown " + std::to_string(kFlooder) + " " + kDir + "/a*");
  StartProduct();
  if (HasFatalFailure()) return;
  std::vector<Process> openers;
  for (int i = 0; i < 10; ++i) {
    const std::string file = kDir + "/a" + std::to_string(i) + (i % 2 ? ".jar" : ".tar.gz");
    openers.emplace_back(AsAccount(kFlooder, "end=$(($(date +%s) + 12)); n=0; while [ $(date +%s) -lt $end ]; do "
                                             "touch " + file + "; cat " + file + " >/dev/null || exit 1; "
                                             "n=$((n + 1)); done; [ $n -gt 0 ]"));
  }
  for (Process& opener : openers) EXPECT_EQ(opener.Wait(120s), 0) << Story();
  EXPECT_EQ(StateNumber(DeviceState(), "timeouts"), 0) << Story();
  EXPECT_EQ(StateNumber(DeviceState(), "bound denials"), 0) << Story();
}

// ---- Which opens are scanned.

// The device service cannot tell an open for writing from one for
// reading: with Reads 0 and Writes 1 it scans every open, so the test file
// is denied opened for reading and for writing; with both 0 it opens.
TEST_F(InstalledOnAccess, WithWritesAloneEveryOpenIsScanned) {
  const std::string eicar = kDir + "/eicar.com";
  testkit::WriteFile(eicar, producttest::kEicar);
  StartSettings();
  if (HasFatalFailure()) return;
  LeaveThreatsAlone();
  SetDword(kRealTime, "Reads", 0);
  SetDword(kRealTime, "Writes", 1);
  StartDevice();
  if (HasFatalFailure()) return;
  StartWardend();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(eicar)) << Story();
  const RunResult write = testkit::Run({"sh", "-c", "echo >> " + eicar});
  EXPECT_NE(write.status, 0);
  EXPECT_THAT(write.err, HasSubstr("Operation not permitted"));
  SetDword(kRealTime, "Writes", 0);
  EXPECT_TRUE(WaitUntil([&] { return testkit::Run({"cat", eicar}).status == 0; })) << Story();
}

// ---- A detection always denies.

// The test file first, then 10,050 empty members: the walk ends at the
// member budget after the threat was found. Deflated, the member is found
// by the walk; stored, in the container's own bytes as well. Each open is
// denied, again and again.
TEST_F(InstalledOnAccess, AThreatFoundBeforeABudgetEndsTheWalkDenies) {
  EicarZip(kDir + "/deflated.zip", true, 10050);
  EicarZip(kDir + "/stored.zip", false, 10050);
  StartProduct();
  if (HasFatalFailure()) return;
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Denied(kDir + "/deflated.zip")) << round;
    EXPECT_TRUE(Denied(kDir + "/stored.zip")) << round;
  }
  EXPECT_THAT(producttest::DailyLogWith("budget of members"), HasSubstr(kDir + "/deflated.zip"));
}

// ---- Padding hides no payload.

// At a byte budget of 64 MiB (400 by default; the test's files are scaled
// to it): a tar.gz of 48 MiB of zeros, then a ZIP holding the test file,
// is walked within the budget (the shipped options test no ratio) and
// denied for its threat. 100 MiB of zeros in gzip and in bzip2, alone or
// before the ZIP in a tar, pass the budget past the bomb multiple of the
// file's size: each is denied as a decompression bomb, again at the next
// open (never cached as clean), and the day's log says why.
TEST_F(InstalledOnAccess, PaddingHidesNoPayloadAndBombsAreDenied) {
  RunResult made = testkit::Run(
      {"python3", "-c",
       "import bz2, gzip, io, sys, tarfile, zipfile\n"
       "d = sys.argv[1]\n"
       "z = io.BytesIO()\n"
       "with zipfile.ZipFile(z, 'w', zipfile.ZIP_DEFLATED) as f: f.writestr('eicar.com', sys.argv[2])\n"
       "def member(name, size):\n"
       "    t = tarfile.TarInfo(name); t.size = size; return t.tobuf(tarfile.GNU_FORMAT)\n"
       "def pad(n): return b'' if n % 512 == 0 else bytes(512 - n % 512)\n"
       "inner = z.getvalue()\n"
       "tail = member('inner.zip', len(inner)) + inner + pad(len(inner)) + bytes(1024)\n"
       "with open(d + '/padded.tar.gz', 'wb') as o:\n"
       "    for i in range(3): o.write(gzip.compress(member('pad%d' % i, 16 << 20) + bytes(16 << 20), 6))\n"
       "    o.write(gzip.compress(tail))\n"
       "mib = bytes(1 << 20)\n"
       "for name, pack in (('gz', gzip.compress), ('bz2', bz2.compress)):\n"
       "    one = pack(mib)\n"
       "    open(d + '/zeros.' + name, 'wb').write(one * 100)\n"
       "    open(d + '/padded100.tar.' + name, 'wb').write(pack(member('pad', 100 << 20)) + one * 100 + pack(tail))\n",
       kDir, producttest::kEicar},
      "", 60s);
  ASSERT_EQ(made.status, 0) << made.err;
  Shell("echo WalkBudgetMB=64 >> /etc/korvalis/bex/dec3.cfg");
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(kDir + "/padded.tar.gz"));
  for (const char* name : {"zeros.gz", "zeros.bz2", "padded100.tar.gz", "padded100.tar.bz2"}) {
    const std::string path = kDir + "/" + name;
    for (int round = 0; round < 2; ++round) EXPECT_TRUE(Denied(path)) << name << " " << round;
    const std::string log = producttest::DailyLogWith("Container scan of " + path + " stopped early");
    EXPECT_THAT(log, HasSubstr("Container scan of " + path + " stopped early: budget of bytes, decompression bomb"))
        << name;
  }
}

// A solid 7z whose first item is 420 (600) MiB of zeros, then a ZIP
// holding the test file, at the shipped byte budget of 400 MiB: the first
// item is past the budget and passed over, and the ZIP behind it in the
// solid stream asks for the zeros' whole declared size at once, far past
// the bomb multiple of the file's 100 KB. Each is denied as a bomb, again
// at the next open, and the day's log says why. (A 4,000 MiB one, whose
// making takes long, is in bench/.)
TEST_F(InstalledOnAccess, ASolidSevenZipPaddedPastTheBudgetIsDenied) {
  testkit::ScratchDir work;
  testkit::WriteFile(work / "eicar.com", producttest::kEicar);
  Shell("cd " + work.path() + " && zip -q e.zip eicar.com && for n in 420 600; do truncate -s ${n}M a_zeros$n && "
        "7zz a -bd -mx1 -ms=64g " + kDir + "/solid$n.7z a_zeros$n e.zip >/dev/null && rm a_zeros$n && "
        "7zz l " + kDir + "/solid$n.7z | grep -A1 a_zeros | grep -q e.zip && "
        "7zz l -slt " + kDir + "/solid$n.7z | grep -qx 'Blocks = 1'; done");
  StartProduct();
  if (HasFatalFailure()) return;
  for (const char* name : {"solid420.7z", "solid600.7z"}) {
    const std::string path = kDir + "/" + name;
    for (int round = 0; round < 2; ++round) EXPECT_TRUE(Denied(path)) << name << " " << round << Story();
    EXPECT_THAT(producttest::DailyLogWith("Container scan of " + path + " stopped early"),
                HasSubstr("decompression bomb"))
        << name;
  }
}

// PDFs past 512 KiB (a Flate image of noise) to which an incremental
// update added the test file as an EmbeddedFiles attachment, the update's
// first object right after the original's "%%EOF": each is denied for
// its attachment.
TEST_F(InstalledOnAccess, APdfAttachmentAddedByAnUpdateIsDenied) {
  testkit::ScratchDir work;
  testkit::WriteFile(work / "eicar.com", producttest::kEicar);
  const std::string mkpdf = "python3 " + kSource + "/decomposer/engines/pdf/tests/mkpdf.py update ";
  for (const char* kib : {"600", "2600"})
    Shell(mkpdf + kDir + "/updated" + kib + ".pdf " + kib + " " + (work / "eicar.com"));
  StartProduct();
  if (HasFatalFailure()) return;
  for (const char* name : {"updated600.pdf", "updated2600.pdf"}) {
    const std::string path = kDir + "/" + name;
    EXPECT_TRUE(Denied(path)) << name << Story();
    EXPECT_THAT(producttest::DailyLogWith(path + ">>eicar.com"), HasSubstr("EICAR-Test-File," + path + ">>eicar.com"))
        << name;
  }
}

// With the ratio test on ("EnableCompressionCheck" 1), a gzip'd log of
// repeated lines (52 MB at about 40:1) is looked into to its end, where it
// holds the test string: denied for the threat. 100 MiB of zeros in gzip
// ends as a bomb as soon as it passes the bound (64 MiB and 500 times its
// size): denied, and the day's log says why.
TEST_F(InstalledOnAccess, WithTheRatioTestOnALogIsReadToItsEndAndABombDenied) {
  RunResult made = testkit::Run(
      {"python3", "-c",
       "import gzip, sys\n"
       "d = sys.argv[1]\n"
       "line = b'10.0.0.%d - - [19/Dec/2026:10:00:%02d +0000] \"GET /index.html HTTP/1.1\" 200 5120\\n'\n"
       "log = b''.join(line % (i % 250, i % 2) for i in range(650000)) + sys.argv[2].encode() + b'\\n'\n"
       "open(d + '/access.log.gz', 'wb').write(gzip.compress(log, 1))\n"
       "open(d + '/zeros.gz', 'wb').write(gzip.compress(bytes(1 << 20)) * 100)\n",
       kDir, producttest::kEicar},
      "", 60s);
  ASSERT_EQ(made.status, 0) << made.err;
  Shell("echo EnableCompressionCheck=1 >> /etc/korvalis/bex/dec3.cfg");
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(kDir + "/access.log.gz")) << Story();
  const std::string zeros = kDir + "/zeros.gz";
  for (int round = 0; round < 2; ++round) EXPECT_TRUE(Denied(zeros)) << round;
  EXPECT_THAT(producttest::DailyLogWith("Container scan of " + zeros + " stopped early"),
              HasSubstr("decompression bomb"));
}

// ---- The device service's return.

// koregd stopped and started by its start line, then killed and started:
// each time wardend (the same process) attaches again by itself, says so,
// and a fresh test file is denied within 10 s.
TEST_F(InstalledOnAccess, KoregdStoppedOrKilledAndStartedAgain) {
  StartProduct();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(FreshEicarDenied("before.com"));
  const std::string back = "Korvalis AntiVirus real-time protection is available again.";
  for (const char* how : {"stopped", "killed"}) {
    SCOPED_TRACE(how);
    const size_t before = producttest::DailyLogLines(back).size();
    if (std::string(how) == "stopped") {
      ASSERT_EQ(Program({"koregd", "-k", "shutdown"}).status, 0);
      // Gone once it says so itself: its sockets close before it has ended.
      ASSERT_TRUE(WaitUntil([] { return Program({"koregd", "-k", "check"}).status != 0; }));
    } else {
      const pid_t device = testkit::ReadPid("/var/run/korvalis/koregd.pid");
      ASSERT_GT(device, 1);
      ASSERT_EQ(kill(device, SIGKILL), 0);
      ASSERT_TRUE(WaitUntil([&] { return !testkit::ProcessAlive(device); }));
      unlink("/var/run/korvalis/koregd.pid");
    }
    ASSERT_TRUE(WaitUntil([] { return TrayStatus().find("(protection unavailable)") != std::string::npos; }))
        << TrayStatus();
    StartDevice();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(FreshEicarDenied(std::string(how) + ".com"));
    EXPECT_TRUE(WaitUntil([&] { return producttest::DailyLogLines(back).size() == before + 1; }))
        << producttest::DailyLog();
    EXPECT_THAT(TrayStatus(), HasSubstr("state 1 (protection on)"));
    EXPECT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); })) << DeviceState();
    EXPECT_EQ(testkit::ReadPid("/var/run/korvalis/wardend.pid"), wardend_);
    EXPECT_TRUE(testkit::ProcessAlive(wardend_));
  }
}

// ---- The configuration service's return.

// korcfgd stopped and started by its start line: wardend follows settings
// changed afterwards within 5 s (protection off and on, a folder left out
// of on-access scanning, an extension excluded by the administrator, a
// value of the main key), and a scan asked for with trayctl runs.
TEST_F(InstalledOnAccess, KorcfgdStoppedAndStartedAgain) {
  testkit::MakeDirs(kDir + "/skipped", 0755);
  testkit::WriteFile(kDir + "/skipped/eicar.com", producttest::kEicar);
  testkit::WriteFile(kDir + "/eicar.xyz", producttest::kEicar);
  testkit::WriteFile(kScanDir + "/eicar.com", producttest::kEicar);
  StartSettings();
  if (HasFatalFailure()) return;
  // The key exists, so that its watcher runs (it reads the value through
  // the main key).
  SetDword(kMainKey + "\\PatternManager", "LockUpdatePattern", 0);
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(kDir + "/skipped/eicar.com"));
  EXPECT_TRUE(Denied(kDir + "/eicar.xyz"));
  EXPECT_THAT(TrayStatus(), HasSubstr("update allowed 1"));

  ASSERT_EQ(Program({"korcfgd", "-k", "shutdown"}).status, 0);
  // Its socket closes before it has ended and let its pid file go.
  ASSERT_TRUE(WaitUntil([] { return Program({"korcfgd", "-k", "check"}).status != 0; }));
  StartSettings();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil([] {
    return producttest::DailyLog().find("connected to its configuration service again") != std::string::npos;
  })) << producttest::DailyLog();

  SetDword(kRealTime, "OnOff", 0);
  EXPECT_TRUE(WaitUntil([] { return DeviceState().find("mode: 0\n") != std::string::npos; }, 5s)) << DeviceState();
  SetDword(kRealTime, "OnOff", 1);
  EXPECT_TRUE(WaitUntil([] { return DeviceState().find("mode: 1\n") != std::string::npos; }, 5s)) << DeviceState();

  SetDword(kRealTime, "HaveExceptionDirs", 1);
  SetDword(kRealTime + "\\NoScanDir", kDir + "/skipped", 1);
  EXPECT_TRUE(WaitUntil([] { return testkit::Run({"cat", kDir + "/skipped/eicar.com"}).status == 0; }, 5s));
  const std::string extensions = kMainKey + "\\Exclusions\\ScanningEngines\\Extensions\\Admin\\Extensions";
  ASSERT_EQ(Config({"add", "-k", extensions, "-v", "Exts", "-d", "xyz", "-t", "reg_sz"}).status, 0);
  SetDword(extensions, "ScanCategories", 1);
  EXPECT_TRUE(WaitUntil([] { return testkit::Run({"cat", kDir + "/eicar.xyz"}).status == 0; }, 5s));
  SetDword(kMainKey + "\\PatternManager", "LockUpdatePattern", 1);
  EXPECT_TRUE(WaitUntil([] { return TrayStatus().find("update allowed 0") != std::string::npos; }, 5s))
      << TrayStatus();

  RunResult scan = Program({"trayctl", "scan", kScanDir, "--wait"}, 180s);
  EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
  EXPECT_THAT(scan.out, HasSubstr(kScanDir + "/eicar.com: EICAR"));
  EXPECT_EQ(producttest::DailyLogLines("connected to its configuration service again").size(), 1u);
}

// A star in an extension list stands for any run of characters: with
// FileType 1 and Exts "c*" the test file named .com is scanned and denied
// while a .xyz one is not scanned; the administrator's exclusion "*" then
// leaves every file unscanned on access.
TEST_F(InstalledOnAccess, AStarInAnExtensionListMatchesAnyRun) {
  testkit::WriteFile(kDir + "/eicar.com", producttest::kEicar);
  testkit::WriteFile(kDir + "/eicar.xyz", producttest::kEicar);
  StartSettings();
  if (HasFatalFailure()) return;
  SetDword(kRealTime, "FileType", 1);
  ASSERT_EQ(Config({"add", "-k", kRealTime, "-v", "Exts", "-d", "c*", "-t", "reg_sz"}).status, 0);
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(kDir + "/eicar.com"));
  EXPECT_EQ(testkit::Run({"cat", kDir + "/eicar.xyz"}).status, 0);

  const std::string extensions = kMainKey + "\\Exclusions\\ScanningEngines\\Extensions\\Admin\\Extensions";
  ASSERT_EQ(Config({"add", "-k", extensions, "-v", "Exts", "-d", "*", "-t", "reg_sz"}).status, 0);
  SetDword(extensions, "ScanCategories", 1);
  EXPECT_TRUE(WaitUntil([] { return testkit::Run({"cat", kDir + "/eicar.com"}).status == 0; }, 5s));
}

// ---- The engine's working directory.

// A directory planted where the engine's working directory used to be
// changes nothing: a ZIP holding the test file deflated is denied.
TEST_F(InstalledOnAccess, APlantedDirectoryChangesNothing) {
  EicarZip(kDir + "/held.zip", true, 0);
  Shell("mkdir -m 777 /var/tmp/I2_MERV.TMP && chown 65534:65534 /var/tmp/I2_MERV.TMP");
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(kDir + "/held.zip"));
  struct stat st {};
  ASSERT_EQ(stat("/var/tmp/I2_MERV.TMP", &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "left alone";
}

// Without a working directory (its parent cannot be written): said at the
// error level in syslog and the day's log; a ZIP holding the test file is
// let through as an error is, never cached, and its scan named as not made.
TEST_F(InstalledOnAccess, WithoutAWorkingDirectoryNoContainerIsTakenAsClean) {
  EicarZip(kDir + "/held.zip", true, 0);
  testkit::MakeDirs("/var/lib/korvalis", 0700);
  Shell("mount -t tmpfs -o ro,mode=0700 tmpfs /var/lib/korvalis");
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  StartProduct();
  if (HasFatalFailure()) return;
  const std::string record = syslog.WaitFor("has no working directory for its scanning engine");
  ASSERT_NE(record, "");
  EXPECT_EQ(std::stoi(record.substr(1)) % 8, 3) << record;
  EXPECT_THAT(record, HasSubstr("/var/lib/korvalis"));
  EXPECT_THAT(producttest::DailyLogWith("has no working directory for its scanning engine"),
              HasSubstr("Read-only file system"));
  EXPECT_EQ(producttest::DailyLogLines("has no working directory for its scanning engine").size(), 1u);
  for (int round = 0; round < 2; ++round) EXPECT_EQ(testkit::Run({"cat", kDir + "/held.zip"}).status, 0);
  const std::vector<std::string> log = DeviceLog(kDir + "/held.zip");
  ASSERT_EQ(log.size(), 2u) << DeviceState();
  for (const std::string& line : log) EXPECT_THAT(line, HasSubstr(" verdict 2 verdict ")) << line;
  EXPECT_THAT(producttest::DailyLogWith("could not be made"), HasSubstr(kDir + "/held.zip"));
}

// ---- trayctl's abandoned requests.

// trayctl interrupted before wardend took its request, and trayctl at the
// end of its wait for wardend (wardend frozen meanwhile): each time the
// request's key goes, and nothing of it runs later, also not after wardend
// is started again.
TEST_F(InstalledOnAccess, AbandonedScanRequestsNeverRun) {
  testkit::WriteFile(kScanDir + "/eicar.com", producttest::kEicar);
  StartProduct();
  if (HasFatalFailure()) return;
  auto taskKeys = [] {
    const std::string list = Config({"list", "-k", kTasks}).out;
    return list.find("TrayctlScan_") != std::string::npos;
  };
  for (const char* how : {"interrupted", "timed out"}) {
    SCOPED_TRACE(how);
    const bool interrupted = std::string(how) == "interrupted";
    ASSERT_EQ(kill(wardend_, SIGSTOP), 0);
    Process trayctl({testkit::InstalledProgram("trayctl"), "scan", kScanDir, "--wait"},
                    {interrupted ? "KOR_TIME_SCALE=1" : "KOR_TIME_SCALE=30"});
    ASSERT_TRUE(WaitUntil(taskKeys)) << trayctl.Output();
    if (interrupted) {
      ASSERT_TRUE(trayctl.Signal(SIGINT));
    }
    EXPECT_EQ(trayctl.Wait(60s), 2) << trayctl.Output();
    EXPECT_THAT(trayctl.Output(), HasSubstr(interrupted ? "withdrawn" : "did not take up the scan request"));
    EXPECT_FALSE(taskKeys()) << Config({"list", "-k", kTasks}).out;
    ASSERT_EQ(kill(wardend_, SIGCONT), 0);
    // Started again: nothing is left to run.
    ASSERT_EQ(Program({"wardend", "-k", "shutdown"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return !testkit::ProcessAlive(wardend_); }, 120s));
    StartWardend();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(FileExists(kScanDir + "/eicar.com")) << "no scan cleaned it";
    EXPECT_FALSE(taskKeys());
  }
  EXPECT_EQ(producttest::DailyLogLines(kScanDir + "/eicar.com").size(), 0u) << producttest::DailyLog();
}

}  // namespace
}  // namespace onaccess_installed
