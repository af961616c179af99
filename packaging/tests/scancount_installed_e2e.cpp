// What a scan counts, on the installed product: korcfgd, koregd and wardend
// started by their units' start lines with the shipped settings, scans asked
// for with trayctl.
//  - An unprivileged account renames its 300 files in a loop while root's
//    report-only scan walks them: every file is scanned or counted omitted,
//    and the omission's reason (vanished, or the path no longer leading to
//    the file opened) is on trayctl's standard error. Test files: status 1; clean ones: 2 once one
//    is omitted (the scan is repeated until a name moved under it).
//  - /etc, with its links, ends complete (status 0), the links counted in
//    one line. A directory on a kernel pseudo file system (/sys/kernel,
//    sysfs) is not walked, and the scan says so without counting an
//    omission: status 0.
//  - "MERVCommonConfiguration" 0 stops the scan's own log lines, but not
//    its end: trayctl ends 0 on a clean tree with its counts, 1 on a tree
//    with the test file, whose detection line stays.
//  - On access, a 7z whose member is coded with Deflate64 (which no engine
//    reads) opens, as before, and the day's log says once that it was not
//    fully scanned, however often it is opened.
//  - wardend in a mount namespace without /proc: the scan of a file says
//    that /proc is missing, not that the path leads elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace scancount_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::RunResult;

const std::string kWatched = "/opt/onaccess";
const std::string kScanned = "/opt/scanthis";
constexpr uid_t kMallory = 60001;
constexpr int kMovingFiles = 300;

RunResult Scan(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"trayctl", "scan"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("--wait");
  return Program(argv, 300s);
}

// The value of "NAME: value" in trayctl's summary, -1 when absent.
long Summary(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n" + name + ": ");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + name.size() + 3));
}

class InstalledScanCount : public ::testing::Test {
 protected:
  void SetUp() override { LayOutProduct(kWatched, "64m", kScanned); }
  void TearDown() override { ShutDownProduct(); }

  void StartProduct() { installedtest::StartProduct(kWatched, false); }
};

// `count` files of `content` in `directory`, the account's own, and the
// account's loop that renames each of them to another name and back until
// `directory`/../stop appears.
testkit::Process MovingFiles(const std::string& directory, const std::string& content) {
  testkit::MakeDirs(directory, 0755);
  for (int i = 0; i < kMovingFiles; ++i) testkit::WriteFile(directory + "/f" + std::to_string(i), content, 0644);
  Shell("chown -R " + std::to_string(kMallory) + ":" + std::to_string(kMallory) + " " + directory);
  testkit::Process renamer(AsAccount(kMallory, {"python3", "-c",
                                                "import os, sys\n"
                                                "d, n = sys.argv[1], int(sys.argv[2])\n"
                                                "open(d + '/../started', 'w').close()\n"
                                                "while not os.path.exists(d + '/../stop'):\n"
                                                "    for a, b in (('f', 'g'), ('g', 'f')):\n"
                                                "        for i in range(n):\n"
                                                "            try: os.rename(f'{d}/{a}{i}', f'{d}/{b}{i}')\n"
                                                "            except FileNotFoundError: pass\n",
                                                directory, std::to_string(kMovingFiles)}));
  return renamer;
}

TEST_F(InstalledScanCount, NamesThatKeepMovingAreScannedOrCountedOmitted) {
  Shell("chmod 0777 " + kScanned);
  StartProduct();
  if (HasFatalFailure()) return;
  // A name gone before its open, or moved between the open and the check.
  const std::string why = "vanished between listing and scanning";
  const std::string moved = "the path no longer leads to the file that was opened";
  for (const bool infected : {true, false}) {
    SCOPED_TRACE(infected ? "test files" : "clean files");
    const std::string directory = kScanned + (infected ? "/moving" : "/clean");
    testkit::Process renamer = MovingFiles(directory, infected ? producttest::kEicar : "just text\n");
    ASSERT_TRUE(testkit::WaitUntil([&] { return testkit::FileExists(kScanned + "/started"); }));
    // Whether a name keeps moving through the listing and every listing
    // again is the race's: on a loaded machine the renamer may fall behind
    // a whole scan. Every scan must count each file either way. A test
    // file's scan is slow enough for the renamer to win some: those are
    // scanned again until one was omitted. A clean file's scan takes
    // microseconds, and on two busy cores the renamer won none in a
    // minute: five scans check the counts and the status only.
    long omitted = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (int attempt = 0;
         infected ? omitted == 0 && (attempt < 20 || std::chrono::steady_clock::now() < giveUp) : attempt < 5;
         ++attempt) {
      const RunResult scan = Scan({"--report-only", directory});
      omitted = Summary(scan.out, "Omitted");
      // A file scanned is counted scanned (a threat whose report the
      // name's move would drop is not this count's business).
      const long reached = Summary(scan.out, "Scanned files");
      EXPECT_GE(reached + omitted, kMovingFiles) << scan.out << scan.err;
      EXPECT_EQ(scan.status, infected ? 1 : (omitted > 0 ? 2 : 0)) << scan.out << scan.err;
      if (omitted > 0) {
        EXPECT_THAT(scan.err, AnyOf(HasSubstr(why), HasSubstr(moved))) << scan.err;
      }
      std::printf("%s: %ld reached, %ld omitted\n", directory.c_str(), reached, omitted);
    }
    if (infected) {
      EXPECT_GT(omitted, 0);
    }
    testkit::WriteFile(kScanned + "/stop", "");
    EXPECT_EQ(renamer.Wait(30s), 0) << renamer.Output();
    Shell("rm -f " + kScanned + "/stop " + kScanned + "/started");
  }
}

// Files removed and made again while a scan walks them: a name that led
// to nothing because its file was removed is passed over, as on any busy
// tree, and the scan of clean files ends clean, never counting them
// omitted.
TEST_F(InstalledScanCount, FilesRemovedDuringAScanAreNotCountedOmitted) {
  StartProduct();
  if (HasFatalFailure()) return;
  const std::string directory = kScanned + "/churn";
  testkit::MakeDirs(directory, 0755);
  for (int i = 0; i < kMovingFiles; ++i) testkit::WriteFile(directory + "/f" + std::to_string(i), "just text\n");
  testkit::Process churn({"python3", "-c",
                          "import os, sys\n"
                          "d, n = sys.argv[1], int(sys.argv[2])\n"
                          "open(d + '/../started', 'w').close()\n"
                          "while not os.path.exists(d + '/../stop'):\n"
                          "    for i in range(n):\n"
                          "        os.unlink(f'{d}/f{i}')\n"
                          "        with open(f'{d}/f{i}', 'w') as f: f.write('just text\\n')\n",
                         directory, std::to_string(kMovingFiles)});
  ASSERT_TRUE(testkit::WaitUntil([&] { return testkit::FileExists(kScanned + "/started"); }));
  for (int scan = 0; scan < 5; ++scan) {
    const RunResult result = Scan({directory});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Summary(result.out, "Omitted"), 0) << result.out << result.err;
    EXPECT_LE(Summary(result.out, "Scanned files"), kMovingFiles) << result.out;
  }
  testkit::WriteFile(kScanned + "/stop", "");
  EXPECT_EQ(churn.Wait(30s), 0) << churn.Output();
  Shell("rm -f " + kScanned + "/stop " + kScanned + "/started");
}

TEST_F(InstalledScanCount, RealTreesAndPseudoFileSystemsEndComplete) {
  StartProduct();
  if (HasFatalFailure()) return;
  // /etc holds links (alternatives, localtime): none is followed, none
  // omitted.
  const RunResult etc = Scan({"/etc"});
  EXPECT_EQ(etc.status, 0) << etc.out << etc.err;
  EXPECT_EQ(Summary(etc.out, "Omitted"), 0) << etc.out;
  EXPECT_THAT(etc.err, HasSubstr(" symbolic links not followed")) << etc.err;

  const RunResult scan = Scan({"/sys/kernel"});
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
  EXPECT_EQ(Summary(scan.out, "Omitted"), 0) << scan.out;
  EXPECT_EQ(Summary(scan.out, "Scanned files"), 0) << scan.out;
  EXPECT_THAT(scan.err,
              HasSubstr("Scan skipped /sys/kernel: on the kernel's pseudo file system sysfs, which scans do not walk"))
      << scan.err;
}

TEST_F(InstalledScanCount, AScanEndsAndCountsWithoutItsLogLines) {
  testkit::MakeDirs(kScanned + "/clean", 0755);
  testkit::MakeDirs(kScanned + "/found", 0755);
  for (int i = 0; i < 5; ++i) testkit::WriteFile(kScanned + "/clean/f" + std::to_string(i), "plain\n");
  testkit::WriteFile(kScanned + "/found/eicar.com", producttest::kEicar);
  StartProduct();
  if (HasFatalFailure()) return;
  SetDword(kMainKey + "\\Common", "MERVCommonConfiguration", 0);
  const RunResult clean = Scan({kScanned + "/clean"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(Summary(clean.out, "Scanned files"), 5) << clean.out;
  EXPECT_EQ(Summary(clean.out, "Omitted"), 0) << clean.out;
  const RunResult found = Scan({"--report-only", kScanned + "/found"});
  EXPECT_EQ(found.status, 1) << found.out << found.err;
  EXPECT_THAT(found.out, HasSubstr(kScanned + "/found/eicar.com: EICAR-Test-File (Leave Alone")) << found.out;
  EXPECT_EQ(Summary(found.out, "Infected files"), 1) << found.out;
  // The scan's own lines are not in the day's log.
  EXPECT_THAT(producttest::DailyLog(), Not(HasSubstr("Scan Complete:"))) << producttest::DailyLog();
}

TEST_F(InstalledScanCount, OnAccessAMemberNoEngineReadsIsSaidOnce) {
  testkit::WriteFile(kScanned + "/eicar.com", producttest::kEicar);
  Shell("cd " + kScanned + " && 7zz a -bd -m0=Deflate64 " + kWatched + "/d64.7z eicar.com >/dev/null");
  StartProduct();
  if (HasFatalFailure()) return;
  const std::string path = kWatched + "/d64.7z";
  for (int open = 0; open < 3; ++open) EXPECT_EQ(testkit::Run({"cat", path}).status, 0) << open;
  const std::string line = "Container scan of " + path + " not fully scanned: 1 member could not be extracted";
  EXPECT_THAT(producttest::DailyLogWith(line), HasSubstr(line));
  EXPECT_EQ(producttest::DailyLogLines(line).size(), 1u) << producttest::DailyLog();
}

TEST_F(InstalledScanCount, WithoutProcTheScanNamesTheCause) {
  testkit::WriteFile(kScanned + "/plain.txt", "plain\n");
  StartSettings();
  if (HasFatalFailure()) return;
  StartDevice(kWatched);
  if (HasFatalFailure()) return;
  // wardend alone in a mount namespace of its own, without /proc (every
  // proc mount stacked there taken away).
  const RunResult start = testkit::Run(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "while umount -l /proc 2>/dev/null; do :; done; test ! -e /proc/self && exec \"$0\"",
       testkit::InstalledProgram("wardend")});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  ASSERT_TRUE(testkit::WaitUntil([] { return producttest::WardendServes(DeviceState()); }, 120s)) << DeviceState();
  const RunResult scan = Scan({kScanned});
  EXPECT_EQ(scan.status, 2) << scan.out << scan.err;
  EXPECT_EQ(Summary(scan.out, "Omitted"), 1) << scan.out;
  EXPECT_THAT(scan.err, HasSubstr("Scan skipped " + kScanned + "/plain.txt: /proc is not mounted")) << scan.err;
  EXPECT_THAT(scan.err, Not(HasSubstr("no longer leads"))) << scan.err;
}

}  // namespace
}  // namespace scancount_installed
