// On-access protection on the installed product when the name of an opened
// file moves while its open waits for the verdict: korcfgd, koregd and
// wardend started by their units' start lines, koregd watching a tmpfs of
// the test's own, two unprivileged accounts (setpriv-style uid changes):
// one who owns the files and moves their names, one who opens them.
//  - A clean file replaced by rename-over, and a file created and deleted,
//    in loops for 20 s beside readers of the other account: no read fails
//    with EPERM (an open that finds no name fails with ENOENT, as it must).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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

class InstalledRename : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "256m", kDir + "/scanned");
    if (HasFatalFailure()) return;
    Shell("mkdir -m 755 " + kOwnerDir + " && chown " + std::to_string(kOwner) + ":" + std::to_string(kOwner) + " " +
          kOwnerDir);
    StartSettings();
    if (HasFatalFailure()) return;
    LeaveThreatsAlone();
    StartDevice(kDir);
    if (HasFatalFailure()) return;
    StartWardend();
  }
  void TearDown() override { ShutDownProduct(); }
};

TEST_F(InstalledRename, HonestReadersOfReplacedFilesAreNeverRefused) {
  RunResult r = testkit::Run(
      {"python3", "-c", kWriters, kOwnerDir, "20", std::to_string(kOwner), std::to_string(kOpener)}, "", 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  printf("%s", r.out.c_str());
  EXPECT_THAT(r.out, HasSubstr(" eperm 0\n")) << r.out;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("reads 0 "))) << r.out;
}

}  // namespace
}  // namespace onaccess_rename_installed
