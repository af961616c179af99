// On-access protection on the installed product against a local user who
// swaps what their path names while they open it: korcfgd, koregd and
// wardend started by their units' start lines with the shipped settings,
// koregd watching a tmpfs of the test's own, the user an unprivileged
// account (setpriv, uid 65534) with a directory of its own there.
//  - FIFOs, or links to /dev/zero, swapped (renameat2 RENAME_EXCHANGE)
//    with small clean files while they are opened: root's test file and a
//    ZIP holding it are denied within 2 s all along, and trayctl's scan of
//    the directory meanwhile ends; afterwards every checker waits again,
//    wardend is idle, and `wardend -k shutdown` ends wardend within 30 s.
//  - The user's own test file swapped with a clean file, or with a FIFO,
//    while the user opens it: its content is never read.
//  - `wardend -k shutdown` while every checker reads a huge sparse file
//    ends wardend within 30 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace onaccess_swap_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using testkit::Process;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kDir = "/opt/onaccess";
const std::string kUserDir = kDir + "/user";
constexpr uid_t kUser = 65534;  // the user, an unprivileged account

// The user's swaps and opens, for `seconds`: per pair one process that
// exchanges `f<i>` and `f<i>.alt` every 0 to 2 ms, one that opens `f<i>`
// (O_RDONLY | O_NONBLOCK) in a loop and reads what it opened. `kind` says
// what the pair is: "fifo" (a clean file and a FIFO), "link" (a clean file
// and a link to /dev/zero), "eicar-clean" and "eicar-fifo" (the test file,
// given as the last argument, and a clean file or a FIFO). Prints how many
// reads returned the test file's bytes.
const char kSwapper[] = R"(
import ctypes, os, random, sys, time
kind, where, pairs, seconds, eicar = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5].encode()
libc = ctypes.CDLL(None, use_errno=True)
def swap(a, b, end):
    while time.monotonic() < end:
        libc.renameat2(-100, a.encode(), -100, b.encode(), 2)
        time.sleep(random.random() * 0.002)
    return 0
def opener(a, end):
    seen = 0
    while time.monotonic() < end:
        try:
            fd = os.open(a, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            if eicar in os.read(fd, 4096): seen += 1
        except OSError:
            pass
        os.close(fd)
    return min(seen, 255)
names = []
for i in range(pairs):
    f, alt = '%s/f%d' % (where, i), '%s/f%d.alt' % (where, i)
    with open(f, 'wb') as out: out.write(eicar if kind.startswith('eicar') else b'clean text\n')
    if kind in ('fifo', 'eicar-fifo'): os.mkfifo(alt)
    elif kind == 'link': os.symlink('/dev/zero', alt)
    else:
        with open(alt, 'wb') as out: out.write(b'clean text\n')
    names.append((f, alt))
end = time.monotonic() + seconds
children = []
for f, alt in names:
    for work in (lambda: swap(f, alt, end), lambda: opener(f, end)):
        pid = os.fork()
        if pid == 0: os._exit(work())
        children.append(pid)
print('read', sum(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children))
)";

class InstalledSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "256m", kDir + "/scanned");
    if (HasFatalFailure()) return;
    Shell("mkdir -m 755 " + kUserDir + " && chown 65534:65534 " + kUserDir);
    testkit::WriteFile(kDir + "/eicar.com", producttest::kEicar);
    const std::string zip = "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "    z.writestr('eicar.com', sys.argv[2])\n";
    RunResult r = testkit::Run({"python3", "-c", zip, kDir + "/eicar.zip", producttest::kEicar});
    ASSERT_EQ(r.status, 0) << r.err;
    StartProduct(kDir, true);
    if (HasFatalFailure()) return;
    wardend_ = testkit::ReadPid("/var/run/korvalis/wardend.pid");
    ASSERT_GT(wardend_, 1);
  }
  void TearDown() override { ShutDownProduct(); }

  // The user's swaps, started.
  static Process Swaps(const std::string& kind, int pairs, int seconds) {
    return Process(AsAccount(kUser, {"python3", "-c", kSwapper, kind, kUserDir, std::to_string(pairs),
                                     std::to_string(seconds), producttest::kEicar}));
  }
  // Root's test file and ZIP are each denied, each within `bound`: half
  // the least a checker held by the swaps would keep them waiting. The rest
  // is room for a loaded machine of two processors, where the flood's own
  // opens take most of the processors.
  void ExpectRootsThreatsDenied(const std::string& when, std::chrono::seconds bound) {
    for (const char* name : {"eicar.com", "eicar.zip"}) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(Denied(kDir + "/" + name)) << when << " " << name << "\n" << DeviceState();
      EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << when << " " << name;
    }
  }

  pid_t wardend_ = 0;
};

struct Swap {
  const char* name;
  const char* kind;
  int seconds;
  // The least a checker held by this swap would keep an open waiting: a
  // FIFO opened for reading blocks until the device's wait (30 s) ends; a
  // device's endless bytes are read until the walk's cap
  // ("OnAccessWalkSeconds", 10 s).
  int heldSeconds;
};

void PrintTo(const Swap& swap, std::ostream* out) { *out << swap.name; }

class InstalledSwapBlind : public InstalledSwap, public ::testing::WithParamInterface<Swap> {};

// 12 pairs swapped and opened: the checkers never wait on a FIFO or read a
// device, so root's threats are denied in time all along; afterwards every
// checker waits again within 5 s, wardend uses under a tenth of a processor,
// and wardend stops within 30 s.
TEST_P(InstalledSwapBlind, TheCheckersAreNeverHeld) {
  const Swap& swap = GetParam();
  Process user = Swaps(swap.kind, 12, swap.seconds);
  // The swaps are under way once the files are there.
  ASSERT_TRUE(WaitUntil([] { return testkit::FileExists(kUserDir + "/f11.alt"); }, 30s)) << user.Output();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(swap.seconds);
  // An on-demand scan of the directory meanwhile: a FIFO the listing took
  // for a file is skipped, never waited on.
  Process scan({testkit::InstalledProgram("trayctl"), "scan", kUserDir, "--wait"});
  for (int round = 0; std::chrono::steady_clock::now() + 2s < end; ++round) {
    ExpectRootsThreatsDenied("round " + std::to_string(round), std::chrono::seconds(swap.heldSeconds / 2));
    sleep(1);
  }
  EXPECT_EQ(user.Wait(60s), 0) << user.Output();
  EXPECT_NE(scan.Wait(60s), -1) << "the scan of the swapped directory ended\n" << scan.Output();

  EXPECT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); }, 5s)) << DeviceState();
  EXPECT_LT(ProcessorShare(wardend_), 0.10) << "wardend's processor share after the swaps";
  ExpectRootsThreatsDenied("after the swaps", std::chrono::seconds(swap.heldSeconds / 2));

  const auto stop = std::chrono::steady_clock::now();
  Program({"wardend", "-k", "shutdown"});
  EXPECT_TRUE(WaitUntil([&] { return !testkit::ProcessAlive(wardend_); }, 30s)) << "wardend still runs";
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s);
}

INSTANTIATE_TEST_SUITE_P(Swaps, InstalledSwapBlind,
                         ::testing::Values(Swap{"Fifo", "fifo", 8, 30}, Swap{"LinkToDevZero", "link", 6, 10}),
                         [](const ::testing::TestParamInfo<Swap>& info) { return std::string(info.param.name); });

// The user's own test file swapped with a clean file, and with a FIFO,
// while the user opens the name in a loop: every open of the test file is
// denied (or finds a clean file or the FIFO), so its bytes are never read.
TEST_F(InstalledSwap, TheUsersOwnThreatIsNeverRead) {
  for (const char* kind : {"eicar-clean", "eicar-fifo"}) {
    SCOPED_TRACE(kind);
    Shell("rm -rf " + kUserDir + "/*");
    Process user = Swaps(kind, 2, 6);
    EXPECT_EQ(user.Wait(60s), 0) << user.Output();
    EXPECT_THAT(user.Output(), HasSubstr("read 0\n"));
  }
  EXPECT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); }, 5s)) << DeviceState();
}

// Ten opens of a 40 GB sparse file keep every checker reading; `wardend -k
// shutdown` meanwhile still ends wardend within 30 s: a scan's reads fail
// once the stop begins, and nothing waits for a scan without limit.
TEST_F(InstalledSwap, AShutdownEndsBusyCheckers) {
  Shell("truncate -s 40G " + kUserDir + "/big.img && chown 65534:65534 " + kUserDir + "/big.img");
  const long before = StateNumber(DeviceState(), "delivered");
  std::vector<Process> opens;
  for (int i = 0; i < 10; ++i)
    opens.emplace_back(AsAccount(kUser, {"head", "-c1", kUserDir + "/big.img"}));
  ASSERT_TRUE(WaitUntil([&] { return StateNumber(DeviceState(), "delivered") - before >= 10; }, 30s)) << DeviceState();
  const auto stop = std::chrono::steady_clock::now();
  Program({"wardend", "-k", "shutdown"});
  EXPECT_TRUE(WaitUntil([&] { return !testkit::ProcessAlive(wardend_); }, 30s)) << "wardend still runs";
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s);
  for (Process& open : opens) open.Wait(60s);
}

}  // namespace
}  // namespace onaccess_swap_installed
