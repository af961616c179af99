// wardend on micro-definitions: a package that mdwrite makes from signed set
// A to signed set B (B adds a signature for marker.txt), applied through the
// definitions update flow with the real patch library (dutool micro), leaves
// the store on B; on NewPatternFile wardend loads B and on-access scanning
// denies marker.txt. A package that fails to apply leaves wardend on A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace microdefs_e2e {
namespace {

using namespace producttest;
namespace fs = std::filesystem;

const std::string kDir = "/opt/protected";
const std::string kMarker = "KORVALIS-MICRO-DEFS-MARKER-0001";

// The pattern manager's packed form of a set's date and revision.
DWORD PackedSetName(const std::string& date, int revision) {
  DWORD year = std::stoul(date.substr(0, 4)), month = std::stoul(date.substr(4, 2)),
        day = std::stoul(date.substr(6, 2));
  return (year - 1998) << 18 | month << 14 | day << 9 | static_cast<DWORD>(revision);
}

RunResult CatProtected(const std::string& name) { return testkit::Run({"cat", kDir + "/" + name}); }
std::string DeviceStateText() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }

RunResult DutoolRun(std::vector<std::string> args) {
  args.insert(args.begin(), ProgramPath("dutool"));
  return testkit::Run(args, "", std::chrono::seconds(120));
}

std::string MainText(const char* name) {
  HKEY main = 0;
  char text[256] = "";
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main) == 0) {
    GetRegStringUtf8(main, name, text, sizeof text, "");
    RegCloseKey(main);
  }
  return text;
}

DWORD MainNumber(const char* name) {
  HKEY main = 0;
  DWORD value = 0xFFFFFFFF;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main) == 0) {
    QueryRegDwordUtf8(main, name, &value);
    RegCloseKey(main);
  }
  return value;
}

class MicroDefsOnAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    for (const char* tool : {"xdelta3", "bsdiff"})
      if (testkit::Run({"sh", "-c", std::string("command -v ") + tool}).status != 0) GTEST_SKIP() << tool << " is missing";
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    // The definitions utilities read the base directory from both files.
    WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    // The patch library and what it loads, where the product keeps them:
    // the product as its packages install it.
    std::string installError;
    ASSERT_TRUE(InstallProduct(&installError)) << installError;
    dateA_ = DateMonthsAgo(1, 1);
    dateB_ = DateMonthsAgo(1, 2);
    WriteFile("/run/marker.list", "200 Micro.Defs.Marker 1 - " + Hex(kMarker) + "\n");
    RunResult made = MakeSignedDefs("/run/A", dateA_, 1);
    ASSERT_EQ(made.status, 0) << made.err;
    made = MakeSignedDefs("/run/B", dateB_, 1, {"--list", "/run/marker.list"});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult installed = DutoolRun({"install", "-a", "/run/A"});
    ASSERT_EQ(installed.out, "DU_S_NEW_DEFS_INSTALLED\n") << installed.err;
    MakeDirs(kDir, 0755);
    WriteFile(kDir + "/marker.txt", kMarker + "\n");
  }

  std::string SetA() const { return dateA_ + ".001"; }
  std::string SetB() const { return dateB_ + ".001"; }

  // koregd on the protected directory, wardend on A; marker.txt opens.
  void StartOnA() {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kDir});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(DeviceStateText()); },
        std::chrono::seconds(60)))
        << DeviceStateText() << wardend_.Output();
    ASSERT_TRUE(WaitUntil([&] { return MainText("CurrentPatternName") == SetA(); }, std::chrono::seconds(30)))
        << wardend_.Output();
    EXPECT_EQ(MainNumber("UsingPattern"), PackedSetName(dateA_, 1));
    ASSERT_EQ(CatProtected("marker.txt").status, 0);
  }

  // Sets NewPatternFile and waits until wardend has taken it.
  void AnnounceNewPatternFile() { EXPECT_TRUE(producttest::AnnounceNewPatternFile()); }

  std::string dateA_, dateB_;
  Process config_, device_, wardend_;
};

// (engine of mdwrite, hub deltas)
class MicroPackages : public MicroDefsOnAccess, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(MicroPackages, LeaveWardendOnTheNextSetWhichDeniesTheMarker) {
  const auto [engine, hub] = GetParam();
  StartOnA();
  if (HasFatalFailure()) return;
  std::vector<std::string> write = {ProgramPath("mdwrite"), "--engine", engine};
  if (hub) write.push_back("--hub");
  write.insert(write.end(), {"/run/A", "/run/B", "/run/pkg"});
  RunResult written = testkit::Run(write);
  ASSERT_EQ(written.status, 0) << written.err;

  RunResult applied = DutoolRun(
      {"micro", "-a", "--library", "libmendkit.so", hub ? "--hub-deltas" : "--direct-deltas", "/run/pkg"});
  ASSERT_THAT(applied.out, HasSubstr("detail 0\nDU_S_NEW_DEFS_INSTALLED\n")) << applied.err;
  ASSERT_EQ(StoreCurDefs(kDefs), SetB());
  // The patched set is B byte for byte, and it checks out.
  EXPECT_EQ(testkit::Run({"diff", "-r", kDefs + "/" + SetB(), "/run/B"}).status, 0);
  RunResult checked = DutoolRun({"check", kDefs + "/" + SetB()});
  EXPECT_EQ(checked.out, "trusted\nDU_S_OK\n") << checked.err;

  AnnounceNewPatternFile();
  EXPECT_TRUE(WaitUntil([&] { return MainText("CurrentPatternName") == SetB(); }, std::chrono::seconds(30)))
      << MainText("CurrentPatternName") << "\n" << wardend_.Output();
  EXPECT_EQ(MainNumber("UsingPattern"), PackedSetName(dateB_, 1));
  RunResult denied = CatProtected("marker.txt");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  EXPECT_THAT(DailyLog(), HasSubstr("New virus definition file loaded"));
}

INSTANTIATE_TEST_SUITE_P(Engines, MicroPackages,
                         ::testing::Values(std::make_tuple("xdelta", false), std::make_tuple("bsdiff", false),
                                           std::make_tuple("korpatch", false), std::make_tuple("mixed", false),
                                           std::make_tuple("xdelta", true), std::make_tuple("mixed", true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Hub" : "Direct");
                         });

TEST_F(MicroDefsOnAccess, ARefusedPackageLeavesWardendOnTheCurrentSet) {
  StartOnA();
  if (HasFatalFailure()) return;
  RunResult written = testkit::Run({ProgramPath("mdwrite"), "--engine", "xdelta", "--hub", "/run/A", "/run/B", "/run/pkg"});
  ASSERT_EQ(written.status, 0) << written.err;
  // One byte of the VCDIFF window flipped: the checksum no longer matches.
  const std::string delta = "/run/pkg/virscan1.xd";
  std::string bytes = ReadFile(delta);
  ASSERT_GT(bytes.size(), 3u);
  bytes[bytes.size() - 3] ^= 0x01;
  WriteFile(delta, bytes);

  RunResult applied = DutoolRun({"micro", "-a", "--library", "libmendkit.so", "--hub-deltas", "/run/pkg"});
  EXPECT_THAT(applied.out, HasSubstr("detail 105\nDU_E_APPLY_PATCH\n")) << applied.err;
  EXPECT_EQ(StoreCurDefs(kDefs), SetA());
  EXPECT_FALSE(fs::exists(kDefs + "/" + SetB()));

  AnnounceNewPatternFile();
  EXPECT_EQ(MainText("CurrentPatternName"), SetA());
  EXPECT_EQ(MainNumber("UsingPattern"), PackedSetName(dateA_, 1));
  EXPECT_EQ(CatProtected("marker.txt").status, 0);
}

}  // namespace
}  // namespace microdefs_e2e
