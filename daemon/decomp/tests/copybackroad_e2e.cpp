// A rebuilt container replaces the file that was walked, unchanged since,
// or nothing; its members' lines say what became of them and one threat
// counts as one action. End to end, with the actions Clean then
// Quarantine and the watched directory on a tmpfs of the test's own:
// - a clean file renamed over a container's path while the container is
//   walked stays where it is, unquarantined, and the lines say why;
// - a container appended to between a manual scan's walk and its copy-back
//   keeps what was appended: it is neither replaced nor quarantined;
// - a full disk during the copy-back: the container is quarantined whole,
//   once, and its member's line says the member was not removed;
// - a ZIP with one cleaned member: the summary line is outcome 4, marked as
//   a summary, and `trayctl scan` counts one action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "daemon/logs/logline.h"
#include "daemon/scan/scannode.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;

namespace copybackroad_e2e {
namespace {

const std::string kDir = "/opt/guarded";
const std::string kWork = "/var/tmp/copyback-work";
const std::string kClean = "nothing to see\n";

std::string Out(const std::string& line) { return testkit::Run({"sh", "-c", line}, "", std::chrono::seconds(60)).out; }

std::string Field(const std::string& line, int n) {
  char field[4096];
  return GetLogField(line.c_str(), n, field, sizeof field);
}

// The day's log line whose path field (7) is `path`, "" when none.
std::string LineOf(const std::string& path) {
  for (const std::string& line : DailyLogLines(path))
    if (Field(line, 7) == path) return line;
  return "";
}

// The store's items: name -> kinds ("quarantined", "backup").
std::multimap<std::string, std::string> StoreItems() {
  std::multimap<std::string, std::string> items;
  std::istringstream list(Out(ProgramPath("quartool") + " list"));
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    std::string number, kind, name;
    fields >> number >> kind;
    std::getline(fields >> std::ws, name);
    items.emplace(name, kind);
  }
  return items;
}

// A ZIP at `path` holding the test file first, then `members` members of
// `size` random bytes each, stored.
void MakeZip(const std::string& path, int members, int size) {
  decomptest::ShellOk("python3 - <<'PY'\n"
                      "import random, zipfile\n"
                      "random.seed(82)\n"
                      "with zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_STORED) as z:\n"
                      "    z.writestr('eicar.com', open('" + kWork + "/eicar.com', 'rb').read())\n"
                      "    for i in range(" + std::to_string(members) + "):\n"
                      "        z.writestr('doc%04d.bin' % i, random.randbytes(" + std::to_string(size) + "))\n"
                      "PY");
}

// The debug log of the foreground wardend, read as it grows.
class DebugLog {
 public:
  // Waits (polling every millisecond) until a line holding `text` appears.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(kVelDir + "/qvdebug.log", std::ios::binary);
      in.seekg(static_cast<std::streamoff>(seen_));
      std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      text_ += more;
      seen_ += more.size();
      if (text_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  size_t seen_ = 0;
  std::string text_;
};

class CopyBackRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    if (HasFatalFailure()) return;
    MakeDirs(kWork, 0700);
    WriteFile(kWork + "/eicar.com", kEicar + "\n");
    WriteFile(kWork + "/readme.txt", kClean);
    SetRealTime("ZipFile", 1);
    SetRealTime("ZipDepth", 3);
    SetRealTime("FirstAction", 5);
    SetRealTime("SecondAction", 1);
  }
  // The watched directory on a tmpfs of its own of `size`.
  void MountWatched(const std::string& dir, const std::string& size) {
    MakeDirs(dir, 0755);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=0755,size=" + size).c_str()), 0)
        << strerror(errno);
  }
  // koregd on `watched`, wardend with its scan trace in its debug log.
  void Start(const std::string& watched) {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", watched});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging,GScanStatus", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil([] { return WardendServes(testkit::Run({ProgramPath("koregctl"), "state"}).out); },
                          std::chrono::seconds(60)))
        << wardend_.Output();
  }
  Process config_, device_, wardend_;
};

// A clean file is renamed over the container's path while the container is
// walked on access (its first member scanned, the others still to come):
// the rebuilt copy replaces nothing, the container's summary quarantines
// nothing, the clean file stays; the summary's line says why and the
// member's that it was not removed.
TEST_F(CopyBackRoad, ACleanFileRenamedOverAContainerDuringItsWalkStaysUnquarantined) {
  MountWatched(kDir, "256m");
  if (HasFatalFailure()) return;
  const std::string path = kDir + "/big.zip";
  MakeZip(path, 4000, 10000);
  WriteFile(kDir + "/.clean", kClean);
  Start(kDir);
  if (HasFatalFailure()) return;

  DebugLog debug;
  Process opener({"cat", path});
  ASSERT_TRUE(debug.WaitFor("(eicar.com) scanned")) << wardend_.Output();
  ASSERT_EQ(rename((kDir + "/.clean").c_str(), path.c_str()), 0);
  opener.Wait(std::chrono::seconds(60));

  ASSERT_TRUE(WaitUntil([&] { return !LineOf(path).empty(); })) << DailyLog();
  EXPECT_EQ(ReadFile(path), kClean) << DailyLog();
  const std::multimap<std::string, std::string> items = StoreItems();
  EXPECT_EQ(items.count(path), 0u) << Out(ProgramPath("quartool") + " list");
  const std::string summary = LineOf(path);
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 4u) << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 57), 1u) << summary;
  // Refused at the copy-back or before it, whichever saw the change first.
  EXPECT_THAT(Field(summary, 17), ::testing::AnyOf(HasSubstr("not rebuilt: "), HasSubstr(kNodeFileChangedText)))
      << summary;
  // The member was not removed: its own action found the container
  // changed, or the container's summary said so.
  const std::string member = LineOf(path + ">>eicar.com");
  EXPECT_EQ(GetLogFieldInt(member.c_str(), 10), 4u) << member;
  EXPECT_THAT(Field(member, 17), ::testing::AnyOf(HasSubstr("not removed"), HasSubstr(kNodeFileChangedText)))
      << member;
}

// The rebuilt copy cannot be written (the container's file system is full):
// the container stays as it was until its summary quarantines it whole,
// stored once; the member's line says it was not removed from it.
TEST_F(CopyBackRoad, AFullDiskDuringTheCopyBackQuarantinesTheContainerOnce) {
  MountWatched(kDir, "640k");
  if (HasFatalFailure()) return;
  const std::string path = kDir + "/full.zip";
  MakeZip(kWork + "/full.zip", 1, 400000);
  decomptest::ShellOk("cp " + kWork + "/full.zip " + path);
  Start(kDir);
  if (HasFatalFailure()) return;

  RunResult denied = testkit::Run({"cat", path});
  EXPECT_EQ(denied.status, 1) << wardend_.Output();
  ASSERT_TRUE(WaitUntil([&] { return !LineOf(path).empty(); })) << DailyLog();
  EXPECT_FALSE(FileExists(path));
  const std::multimap<std::string, std::string> items = StoreItems();
  ASSERT_EQ(items.count(path), 1u) << Out(ProgramPath("quartool") + " list");
  EXPECT_EQ(items.find(path)->second, "quarantined");
  const std::string summary = LineOf(path);
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 1u) << summary;
  EXPECT_THAT(Field(summary, 17), HasSubstr("No space left on device")) << summary;
  const std::string member = LineOf(path + ">>eicar.com");
  EXPECT_EQ(GetLogFieldInt(member.c_str(), 10), 1u) << member;
  EXPECT_EQ(GetLogFieldInt(member.c_str(), 18), GetLogFieldInt(summary.c_str(), 18)) << member;
  EXPECT_THAT(Field(member, 17), HasSubstr("not removed")) << member;
  // The container's item gives back the container as it was.
  const std::string number = Out(ProgramPath("quartool") + " list | awk '$2 == \"quarantined\" && $3 == \"" + path +
                                 "\" {print $1}'");
  ASSERT_FALSE(number.empty());
  RunResult restored =
      testkit::Run({ProgramPath("quartool"), "restore", number.substr(0, number.size() - 1), kWork + "/back.zip"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(ReadFile(kWork + "/back.zip"), ReadFile(kWork + "/full.zip"));
}

// A manual scan holds nothing while it walks: a container appended to
// between its walk and its copy-back keeps what was appended.
TEST_F(CopyBackRoad, AContainerAppendedToDuringAManualScanIsNotReplaced) {
  MountWatched(kDir, "256m");
  if (HasFatalFailure()) return;
  const std::string path = kDir + "/grown.zip";
  MakeZip(path, 4000, 10000);
  const std::string before = ReadFile(path);
  SetUpManualScan(kDir, {{"FirstAction", 5}, {"SecondAction", 1}});
  // A file system of its own: opens beside a watched directory on its file
  // system are scanned for their verdict (the debug log this test reads
  // among them).
  MountWatched("/opt/elsewhere", "16m");
  if (HasFatalFailure()) return;
  Start("/opt/elsewhere");
  if (HasFatalFailure()) return;

  DebugLog debug;
  RunResult start = testkit::Run({ProgramPath("korcfg"), "add", "-k", "Korvalis Bexguard\\AV\\ProductControl", "-v",
                                  "StartManualScanNow", "-d", "1", "-t", "reg_dword"});
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(debug.WaitFor("(eicar.com) scanned")) << wardend_.Output();
  std::ofstream(path, std::ios::app | std::ios::binary) << "appended";
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; },
                        std::chrono::seconds(120)))
      << DailyLog();

  EXPECT_EQ(ReadFile(path), before + "appended");
  EXPECT_EQ(StoreItems().count(path), 0u) << Out(ProgramPath("quartool") + " list");
  const std::string summary = LineOf(path);
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 4u) << summary;
  EXPECT_THAT(Field(summary, 17), ::testing::AnyOf(HasSubstr("not rebuilt: "), HasSubstr(kNodeFileChangedText)))
      << summary;
  EXPECT_THAT(Field(LineOf(path + ">>eicar.com"), 17),
              ::testing::AnyOf(HasSubstr("not removed"), HasSubstr(kNodeFileChangedText)))
      << DailyLog();
}

// One infected member cleaned out of a ZIP: the member's line carries the
// action, the container's summary is outcome 4 with the container's backup,
// and `trayctl scan` counts one action for the one threat.
TEST_F(CopyBackRoad, AZipWithOneCleanedMemberIsOneAction) {
  MountWatched(kDir, "16m");
  if (HasFatalFailure()) return;
  const std::string path = kDir + "/one.zip";
  decomptest::ShellOk("cd " + kWork + " && zip -q " + path + " readme.txt eicar.com");
  HKEY defaults = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults", &defaults),
            0);
  SetRegDword(defaults, "FirstAction", 5);
  SetRegDword(defaults, "SecondAction", 1);
  RegCloseKey(defaults);
  // A file system of its own: opens beside a watched directory on its file
  // system are scanned for their verdict (the debug log this test reads
  // among them).
  MountWatched("/opt/elsewhere", "16m");
  if (HasFatalFailure()) return;
  Start("/opt/elsewhere");
  if (HasFatalFailure()) return;

  RunResult scan = testkit::Run({ProgramPath("trayctl"), "scan", path, "--wait"}, "", std::chrono::seconds(300));
  EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
  EXPECT_THAT(scan.out, HasSubstr("\nInfected files: 1\n")) << scan.out;
  EXPECT_THAT(scan.out, HasSubstr("\nActions taken: 1 (Clean by Deletion succeeded: 1)\n")) << scan.out;
  EXPECT_EQ(Out("unzip -Z1 " + path), "readme.txt\n");
  const std::string summary = LineOf(path);
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 10), 4u) << summary;
  EXPECT_EQ(GetLogFieldInt(summary.c_str(), 57), 1u) << summary;
  EXPECT_NE(GetLogFieldInt(summary.c_str(), 18), 0u) << summary;
  EXPECT_EQ(GetLogFieldInt(LineOf(path + ">>eicar.com").c_str(), 10), 19u) << DailyLog();
}

}  // namespace
}  // namespace copybackroad_e2e
