// On access, a budget never turns a member's threat into the whole
// container's deletion. The installed product, as in the other on-access
// suites, with the on-access member budget cut to 50 so that a small ZIP
// stands for a large real one (the JDK's src.zip: 15,000 members): a few
// hundred deflated text members, the test file stored as it is past the
// budget, and more text after it. The container's own bytes show the threat
// but its walk on access stops before the member:
//  - the open is denied (again at once: never cached), and a scan of the
//    file off the device's clock then removes the member alone: the file
//    stays, every other member byte for byte as Python's zipfile reads it,
//    the member's backup in the quarantine, the day's log names the member;
//  - a file swapped in, or changed, before that scan is left alone;
//  - wardend stopped while the file waits: the file is left as it is;
//  - when the scan stops before the member too (a scan's budget as small),
//    the whole file is acted on, as before, and the log says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace memberaction_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::Process;
using testkit::RunResult;
using testkit::WaitUntil;
namespace fs = std::filesystem;

const std::string kDir = "/opt/onaccess";
const std::string kScanDir = "/opt/scanthis";
const std::string kQueued = "a scan of the file acts on the member.";

// A ZIP at `out`: `before` deflated text members, the test file stored as
// `eicar.com`, then `after` more (Python's zipfile).
void SourceZip(const std::string& out, int before, int after) {
  const std::string script =
      "import sys, zipfile\n"
      "def text(i): return ('// member %d\\n' % i + 'public final class C%d {}\\n' % i * 20).encode()\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    n = int(sys.argv[2])\n"
      "    for i in range(n): z.writestr('src/a/C%05d.java' % i, text(i))\n"
      "    z.writestr(zipfile.ZipInfo('eicar.com'), sys.argv[4], zipfile.ZIP_STORED)\n"
      "    for i in range(n, n + int(sys.argv[3])): z.writestr('src/b/C%05d.java' % i, text(i))\n";
  RunResult r = testkit::Run({"python3", "-c", script, out, std::to_string(before), std::to_string(after),
                              producttest::kEicar});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The members of a ZIP, name and SHA-256, one a line, as Python reads them.
std::string Members(const std::string& zip) {
  RunResult r = testkit::Run(
      {"python3", "-c",
       "import hashlib, sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1]) as z:\n"
       "    assert z.testzip() is None\n"
       "    for i in z.infolist(): print(i.filename, hashlib.sha256(z.read(i)).hexdigest())\n",
       zip});
  return r.status == 0 ? r.out : "unreadable: " + r.err;
}

std::string Without(const std::string& listing, const std::string& name) {
  std::string out;
  for (size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = listing.substr(start, end - start + 1);
    if (line.rfind(name + " ", 0) != 0) out += line;
  }
  return out;
}

size_t QuarantineItems() {
  size_t items = 0;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(producttest::kHome + "/Quarantine", error))
    items += item.path().extension() == ".VBN";
  return items;
}

std::string Bytes(const std::string& path) { return testkit::Run({"sha256sum", path}).out.substr(0, 64); }

const std::string kStopOpening = "/run/stop-opening";

// Opens the files again and again until StopOpener.
Process Opener(const std::vector<std::string>& paths) {
  unlink(kStopOpening.c_str());
  std::string reads;
  for (const std::string& path : paths) reads += "cat " + path + " >/dev/null 2>&1; ";
  return Process({"sh", "-c", "while [ ! -e " + kStopOpening + " ]; do " + reads + "done; exit 0"});
}

void StopOpener(Process& opener) {
  testkit::WriteFile(kStopOpening, "");
  EXPECT_EQ(opener.Wait(30s), 0);
}

// wardend asked to stop, and gone.
void StopWardend() {
  ASSERT_EQ(Program({"wardend", "-k", "shutdown"}).status, 0);
  ASSERT_TRUE(WaitUntil([] { return Program({"wardend", "-k", "check"}).status != 0; }, 60s));
}

class InstalledMemberAction : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kDir, "256m", kScanDir);
    if (HasFatalFailure()) return;
    Shell("echo WalkBudgetMembers=50 >> /etc/korvalis/bex/dec3.cfg");
  }
  void TearDown() override { ShutDownProduct(); }

  void StartProduct() {
    StartSettings();
    if (HasFatalFailure()) return;
    StartDevice(kDir);
    if (HasFatalFailure()) return;
    StartWardend();
  }
};

// The member alone goes; everything else stays as it was. Nothing opens
// the file while its scan waits (every open starts the wait again).
TEST_F(InstalledMemberAction, AMemberPastTheBudgetIsRemovedAloneOffTheDevicesClock) {
  const std::string zip = kDir + "/src.zip";
  SourceZip(zip, 200, 100);
  if (HasFatalFailure()) return;
  const std::string before = Members(zip);
  ASSERT_THAT(before, HasSubstr("eicar.com "));
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(zip));
  EXPECT_TRUE(Denied(zip)) << "never cached";
  const std::string queued = producttest::DailyLogWith(kQueued);
  EXPECT_THAT(queued, HasSubstr("Access to " + zip + " denied: its own bytes show a threat")) << queued;
  EXPECT_THAT(queued, HasSubstr("Container scan of " + zip + " stopped early: budget of members reached."));
  // The scan off the clock: the member's line, then the rebuilt container.
  const std::string log = producttest::DailyLogWith("rebuilt without its threats", 60s);
  EXPECT_THAT(log, HasSubstr("EICAR-Test-File," + zip + ">>eicar.com,"));
  EXPECT_THAT(log, HasSubstr("EICAR-Test-File," + zip + ","));
  EXPECT_THAT(log, HasSubstr("rebuilt without its threats"));
  EXPECT_THAT(log, Not(HasSubstr("The whole of " + zip)));
  EXPECT_EQ(Members(zip), Without(before, "eicar.com")) << producttest::DailyLog();
  // As a member's action leaves it: the member's backup before its clean,
  // and the file's before the rebuilt copy replaced it.
  EXPECT_EQ(QuarantineItems(), 2u);
}

// With the same member budget for scans, the scan off the clock stops
// before the member too: the whole file is acted on as before (cleaned by
// its deletion, a backup kept), and the day's log says why.
TEST_F(InstalledMemberAction, WhenTheScanStopsBeforeTheMemberTooTheWholeFileIsActedOn) {
  const std::string zip = kDir + "/deep.zip";
  SourceZip(zip, 100, 10);
  if (HasFatalFailure()) return;
  Shell("echo OnDemandWalkBudgetMembers=50 >> /etc/korvalis/bex/dec3.cfg");
  StartProduct();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(zip));
  const std::string log = producttest::DailyLogWith("The whole of " + zip, 60s);
  EXPECT_THAT(log, HasSubstr("The whole of " + zip +
                             " was acted on for its threat: the scan of the file also stopped (budget of members "
                             "reached) before the member that holds it."));
  EXPECT_TRUE(WaitUntil([&] { return !testkit::FileExists(zip); }, 10s));
  EXPECT_EQ(QuarantineItems(), 1u);
}

// Another file renamed over it, or its times changed, after the denial:
// neither is touched. Opened until both wait, then changed at once (within
// the 2 s their scans wait after the last open).
TEST_F(InstalledMemberAction, AFileSwappedOrChangedSinceItsDenialIsLeftAlone) {
  const std::string swapped = kDir + "/swapped.zip", changed = kDir + "/changed.zip";
  SourceZip(swapped, 100, 10);
  SourceZip(changed, 100, 10);
  if (HasFatalFailure()) return;
  Shell("cd " + kDir + " && python3 -m zipfile -c other.zip /usr/share/doc/python3");
  const std::string otherBytes = Bytes(kDir + "/other.zip"), changedBytes = Bytes(changed);
  StartProduct();
  if (HasFatalFailure()) return;
  Process opener = Opener({swapped, changed});
  std::string log = producttest::DailyLogWith("Access to " + swapped + " denied: its own bytes");
  log = producttest::DailyLogWith("Access to " + changed + " denied: its own bytes");
  ASSERT_THAT(log, HasSubstr("Access to " + swapped + " denied: its own bytes"));
  StopOpener(opener);
  ASSERT_EQ(rename((kDir + "/other.zip").c_str(), swapped.c_str()), 0);
  Shell("touch " + changed);
  const std::string text = " for the member that holds its threat not made: file changed since it was scanned";
  log = producttest::DailyLogWith("Scan of " + swapped + text, 60s);
  log = producttest::DailyLogWith("Scan of " + changed + text, 60s);
  EXPECT_THAT(log, HasSubstr("Scan of " + swapped + text));
  EXPECT_THAT(log, HasSubstr("Scan of " + changed + text));
  EXPECT_THAT(log, Not(HasSubstr(">>eicar.com")));
  // Read with wardend stopped: a read of the infected one would be denied.
  StopWardend();
  EXPECT_EQ(Bytes(swapped), otherBytes);
  EXPECT_EQ(Bytes(changed), changedBytes);
  EXPECT_EQ(QuarantineItems(), 0u);
}

// wardend stopped while the file waits (an opener keeps opening it, so its
// wait never ends): the entry is dropped, the file left byte for byte.
TEST_F(InstalledMemberAction, AtTheStopAWaitingFileIsLeftAsItIs) {
  const std::string zip = kDir + "/waits.zip";
  SourceZip(zip, 100, 10);
  if (HasFatalFailure()) return;
  const std::string bytes = Bytes(zip);
  StartProduct();
  if (HasFatalFailure()) return;
  Process opener = Opener({zip});
  const std::string queued = producttest::DailyLogWith(kQueued);
  ASSERT_THAT(queued, HasSubstr("Access to " + zip + " denied: its own bytes"));
  StopWardend();
  StopOpener(opener);
  const std::string log = producttest::DailyLogWith("Scan of " + zip + " for the member that holds its threat dropped");
  EXPECT_THAT(log, HasSubstr("Scan of " + zip +
                             " for the member that holds its threat dropped: wardend is stopping; the file is left "
                             "as it is."));
  EXPECT_THAT(log, Not(HasSubstr(">>eicar.com")));
  EXPECT_EQ(Bytes(zip), bytes);
  EXPECT_EQ(QuarantineItems(), 0u);
}

}  // namespace
}  // namespace memberaction_installed
