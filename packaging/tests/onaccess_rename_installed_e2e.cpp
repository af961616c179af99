// On-access protection on the installed product when the name of an opened
// file moves while its open waits for the verdict: korcfgd, koregd and
// wardend started by their units' start lines, koregd watching a tmpfs of
// the test's own, two unprivileged accounts (setpriv-style uid changes):
// one who owns the files and moves their names, one who opens them.
//  - 300 test files, each renamed or unlinked by its owner 0 to 2 ms after
//    the other account's open of it began: none is read, and each open
//    that was denied has its detection in the day's log.
//  - A clean file replaced by rename-over, and a file created and deleted,
//    in loops for 20 s beside readers of the other account: no read fails
//    with EPERM (an open that finds no name fails with ENOENT, as it must).
//  - A directory holding a test file exchanged (renameat2 RENAME_EXCHANGE)
//    between a watched and an unwatched tree of one file system for 20 s,
//    while the other account opens the watched path: the test file is
//    never read through it. The cost of opens outside the trees on the
//    watched file system is printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace onaccess_rename_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using testkit::RunResult;

const std::string kDir = "/opt/onaccess";
const std::string kOwnerDir = kDir + "/owner";
constexpr uid_t kOwner = 2501;   // owns the files and moves their names
constexpr uid_t kOpener = 2502;  // opens them

// Run by root: forks one process per account (their uids set before any
// work). The owner writes `count` test files; then for each the opener
// says through a pipe that its open begins and opens the file, and the
// owner renames it (even index) or unlinks it (odd) 0 to 2 ms later.
// Prints "read N" (opens that returned the test file's bytes) and one
// "denied NAME" line per open refused with EPERM.
const char kRaces[] = R"(
import os, random, sys, time
where, count, owner, opener, eicar = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode()
go_r, go_w = os.pipe()
done_r, done_w = os.pipe()
names = ['%s/t%03d.com' % (where, i) for i in range(count)]
def become(uid):
    os.setgroups([]); os.setgid(uid); os.setuid(uid)
pid = os.fork()
if pid == 0:
    become(owner)
    for n in names:
        with open(n, 'wb') as out: out.write(eicar)
    os.write(done_w, b'r')
    for i, n in enumerate(names):
        os.read(go_r, 1)
        time.sleep(random.random() * 0.002)
        try:
            if i % 2 == 0: os.rename(n, n + '.moved')
            else: os.unlink(n)
        except OSError:
            pass
    os._exit(0)
out_r, out_w = os.pipe()
pid2 = os.fork()
if pid2 == 0:
    become(opener)
    os.read(done_r, 1)
    read, lines = 0, []
    for n in names:
        os.write(go_w, b'g')
        try:
            fd = os.open(n, os.O_RDONLY)
        except PermissionError:
            lines.append('denied ' + n)
            continue
        except OSError:
            continue
        try:
            if eicar in os.read(fd, 4096): read += 1
        except PermissionError:
            lines.append('denied ' + n)
        except OSError:
            pass
        os.close(fd)
    os.write(out_w, ('\n'.join(['read %d' % read] + lines) + '\n').encode())
    os._exit(0)
os.close(out_w)
os.waitpid(pid, 0); os.waitpid(pid2, 0)
text = b''
while True:
    chunk = os.read(out_r, 65536)
    if not chunk: break
    text += chunk
sys.stdout.write(text.decode())
)";

// Run by root, for `seconds`: the owner replaces `r.txt` by rename-over of
// a fresh clean copy, and creates and deletes `c.txt`, each in a loop; the
// opener reads both names in a loop. Prints "reads N eperm E" (E reads
// failed with EPERM).
const char kWriters[] = R"(
import errno, os, sys, time
where, seconds, owner, opener = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def become(uid):
    os.setgroups([]); os.setgid(uid); os.setuid(uid)
end = time.monotonic() + seconds
def rename_over():
    i = 0
    while time.monotonic() < end:
        tmp = '%s/.r.%d' % (where, i)
        with open(tmp, 'wb') as out: out.write(b'clean text %d\n' % i)
        os.rename(tmp, where + '/r.txt')
        i += 1
def create_delete():
    while time.monotonic() < end:
        with open(where + '/c.txt', 'wb') as out: out.write(b'clean text\n')
        try: os.unlink(where + '/c.txt')
        except OSError: pass
def reader(out_w):
    reads = eperm = 0
    while time.monotonic() < end:
        for n in ('r.txt', 'c.txt'):
            try:
                with open(where + '/' + n, 'rb') as f: f.read()
                reads += 1
            except OSError as e:
                if e.errno == errno.EPERM: eperm += 1
    os.write(out_w, b'reads %d eperm %d\n' % (reads, eperm))
with open(where + '/r.txt', 'wb') as out: out.write(b'clean text\n')
os.chown(where + '/r.txt', owner, owner)
out_r, out_w = os.pipe()
children = []
for uid, work in ((owner, rename_over), (owner, create_delete), (opener, lambda: reader(out_w)), (opener, lambda: reader(out_w))):
    pid = os.fork()
    if pid == 0:
        become(uid)
        work()
        os._exit(0)
    children.append(pid)
os.close(out_w)
for pid in children: os.waitpid(pid, 0)
reads = eperm = 0
for line in os.read(out_r, 65536).decode().split('\n'):
    if line:
        f = line.split()
        reads += int(f[1]); eperm += int(f[3])
print('reads %d eperm %d' % (reads, eperm))
)";

// Run by root, for `seconds`: the owner exchanges `watched/m/sub` and
// `other/m/sub` (each holding a test file) every 0 to 0.5 ms; the opener
// opens `watched/m/sub/t.com` in a loop. Prints "denied D opens N read R"
// (D opens refused, N that opened, R that returned the test file's bytes), then the opener's cost of 2000 opens of
// a clean file inside the tree and outside it: "inside U us outside V us".
const char kExchange[] = R"(
import ctypes, os, random, sys, time
base, seconds, owner, opener, eicar = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode()
libc = ctypes.CDLL(None, use_errno=True)
def become(uid):
    os.setgroups([]); os.setgid(uid); os.setuid(uid)
a, b = base + '/watched/m/sub', base + '/other/m/sub'
end = time.monotonic() + seconds
out_r, out_w = os.pipe()
pid = os.fork()
if pid == 0:
    become(owner)
    while time.monotonic() < end:
        libc.renameat2(-100, a.encode(), -100, b.encode(), 2)
        time.sleep(random.random() * 0.0005)
    os._exit(0)
pid2 = os.fork()
if pid2 == 0:
    become(opener)
    opens = denied = read = 0
    while time.monotonic() < end:
        try:
            fd = os.open(a + '/t.com', os.O_RDONLY)
        except PermissionError:
            denied += 1
            continue
        except OSError:
            continue
        opens += 1
        try:
            if eicar in os.read(fd, 4096): read += 1
        except OSError:
            pass
        os.close(fd)
    cost = []
    for name in (base + '/watched/clean.txt', base + '/other/clean.txt'):
        start = time.monotonic()
        for _ in range(2000):
            with open(name, 'rb') as f: f.read()
        cost.append((time.monotonic() - start) / 2000 * 1e6)
    os.write(out_w, b'denied %d opens %d read %d\ninside %.0f us outside %.0f us\n' % (denied, opens, read, cost[0], cost[1]))
    os._exit(0)
os.close(out_w)
os.waitpid(pid, 0); os.waitpid(pid2, 0)
sys.stdout.write(os.read(out_r, 65536).decode())
)";

class InstalledRename : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "256m", kDir + "/scanned");
    if (HasFatalFailure()) return;
    Shell("mkdir -m 755 " + kOwnerDir + " && chown " + std::to_string(kOwner) + ":" + std::to_string(kOwner) + " " +
          kOwnerDir);
    StartProduct(kDir, true);
  }
  void TearDown() override { ShutDownProduct(); }
};

TEST_F(InstalledRename, AThreatWhoseNameMovesDuringTheOpenIsNeverRead) {
  RunResult r = testkit::Run({"python3", "-c", kRaces, kOwnerDir, "300", std::to_string(kOwner),
                              std::to_string(kOpener), producttest::kEicar},
                             "", 300s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("read 0\n")) << r.out;
  std::vector<std::string> denied;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("denied ", 0) == 0) denied.push_back(line.substr(7));
  printf("denied %zu of 300 opens\n", denied.size());
  EXPECT_GT(denied.size(), 0u) << r.out;
  // Every detection is in the day's log, by the name it was opened by.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        const std::string log = producttest::DailyLog();
        for (const std::string& name : denied)
          if (log.find(name) == std::string::npos) return false;
        return true;
      },
      30s));
}

TEST_F(InstalledRename, HonestReadersOfReplacedFilesAreNeverRefused) {
  RunResult r = testkit::Run(
      {"python3", "-c", kWriters, kOwnerDir, "20", std::to_string(kOwner), std::to_string(kOpener)}, "", 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  printf("%s", r.out.c_str());
  EXPECT_THAT(r.out, HasSubstr(" eperm 0\n")) << r.out;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("reads 0 "))) << r.out;
}

// koregd watches one directory of the tmpfs; another beside it is not
// watched.
class InstalledExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "256m", kDir + "/scanned");
    if (HasFatalFailure()) return;
    const std::string owner = std::to_string(kOwner) + ":" + std::to_string(kOwner);
    for (const std::string& tree : {kDir + "/watched", kDir + "/other"}) {
      Shell("mkdir -p -m 755 " + tree + "/m/sub && chown -R " + owner + " " + tree + "/m");
      testkit::WriteFile(tree + "/m/sub/t.com", producttest::kEicar);
      testkit::WriteFile(tree + "/clean.txt", "clean text\n");
      Shell("chmod 644 " + tree + "/m/sub/t.com " + tree + "/clean.txt");
    }
    StartProduct(kDir + "/watched", true);
  }
  void TearDown() override { ShutDownProduct(); }
};

TEST_F(InstalledExchange, ADirectoryExchangedOutOfTheTreeDuringTheOpenIsStillScanned) {
  RunResult r = testkit::Run({"python3", "-c", kExchange, kDir, "20", std::to_string(kOwner), std::to_string(kOpener),
                              producttest::kEicar},
                             "", 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  printf("%s", r.out.c_str());
  EXPECT_THAT(r.out, HasSubstr(" read 0\n")) << r.out;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("denied 0 "))) << r.out;
  EXPECT_THAT(DeviceState(), ::testing::ContainsRegex("outside the trees, scanned for the verdict: [1-9]"));
}

}  // namespace
}  // namespace onaccess_rename_installed
