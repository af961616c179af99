// The pattern manager end to end, in a private sandbox: the real engine
// adapter and engine on a definitions store of sets made by mkdefs, the
// configuration service korcfgd and the device service koregd. The engine
// is started on the newest set; a newer set and "NewPatternFile" reload it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/patterns/housekeeping.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/core/startup.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

using namespace testkit;

namespace patternmgr_e2e {
namespace {

using producttest::DataFile;

const std::string kBase = "/opt/Korvalis";
const std::string kDefs = kBase + "/virusdefs";

constexpr uint32_t Packed(uint32_t year, uint32_t month, uint32_t day, uint32_t revision) {
  return (year - 1998) << 18 | month << 14 | day << 9 | revision;
}

void MakeSet(const std::string& date, int revision) {
  char name[32];
  snprintf(name, sizeof(name), "%s.%03d", date.c_str(), revision);
  RunResult r = Run({ProgramPath("mkdefs"), "--eicar", "--date", date, "--revision", std::to_string(revision),
                     kDefs + "/" + name});
  ASSERT_EQ(r.status, 0) << r.err;
  // The store names its newest set.
  WriteFile(kDefs + "/definfo.dat", std::string("[DefDates]\nCurDefs=") + name + "\n", 0660);
}

DWORD MainDword(const char* name) {
  DWORD value = 0xFFFFFFFF;
  QueryRegDwordUtf8(GetMainKey(), name, &value);
  return value;
}

std::string MainString(const char* name) {
  char text[256] = "";
  GetRegStringUtf8(GetMainKey(), name, text, sizeof(text), "<missing>");
  return text;
}

std::string DeviceState() { return Run({ProgramPath("koregctl"), "state"}).out; }

class PatternManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/etc/korvalis/bex", 0700);
    RunResult seeded = testkit::Run({ProgramPath("korcfgpop"), DataFile("wardend.settings")});
    ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
    config_ = Process({ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); })) << config_.Output();
    device_ = Process({ProgramPath("koregd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();

    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=" + kBase + "\n");
    MakeDirs(kDefs, 0770);
    MakeDirs("/var/log/vel", 0700);
    MakeDirs("/var/tmp", 01777);

    ASSERT_EQ(OpenProductKeys(), 0u);
    strcpy(HomeDir, "/var/log/vel");
    strcpy(TmpDir, "/var/tmp");
    InitPatternLock();
  }
  void TearDown() override { UnloadVirusEngine(); }

  Process config_;
  Process device_;
};

TEST_F(PatternManagerE2E, LoadsTheNewestSetAndReloadsOnNewPatternFile) {
  MakeSet("20240130", 1);
  MakeSet("20240131", 3);
  ASSERT_EQ(LoadVirusEngine(), 0u);
  EXPECT_TRUE(g_bEngineLoaded.load());
  EXPECT_EQ(g_dwPatternInUse.load(), Packed(2024, 1, 31, 3));
  EXPECT_EQ(MainDword("UsingPattern"), Packed(2024, 1, 31, 3));
  EXPECT_EQ(MainDword("PatternFileRevision"), 3u);
  EXPECT_EQ(MainString("CurrentPatternName"), "20240131.003");
  EXPECT_EQ(MainString("ScanEngineVendor"), "DRO");
  uint8_t date[8] = {};
  DWORD type = 0, size = sizeof(date);
  ASSERT_EQ(RegQueryValueExUtf8(GetMainKey(), "PatternFileDate", nullptr, &type, date, &size), ERROR_SUCCESS);
  const uint8_t expected[8] = {54, 0, 31, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(date, expected, 8), 0);
  EXPECT_NE(DeviceState().find("flush count: 1\n"), std::string::npos) << DeviceState();

  // Scans get the reader lock while the engine runs.
  ASSERT_EQ(PatternLock(kPatternLockRead), 0u);
  PatternLock(kPatternUnlockRead);

  // Nothing new: no reload, no flush.
  EXPECT_EQ(CheckPattern(FALSE), 0);
  EXPECT_NE(DeviceState().find("flush count: 1\n"), std::string::npos);
  EXPECT_EQ(CheckNewPatternFile(), 0) << "NewPatternFile is not set";

  // A newer set arrives and the ProductControl value announces it.
  MakeSet("20240201", 1);
  ASSERT_EQ(SetRegDwordUtf8(hProductControlKey.load(), "NewPatternFile", 1), 0);
  EXPECT_EQ(CheckNewPatternFile(), 1);
  EXPECT_EQ(g_dwPatternInUse.load(), Packed(2024, 2, 1, 1));
  EXPECT_EQ(MainDword("UsingPattern"), Packed(2024, 2, 1, 1));
  EXPECT_EQ(MainString("CurrentPatternName"), "20240201.001");
  EXPECT_NE(DeviceState().find("flush count: 2\n"), std::string::npos) << DeviceState();
  DWORD flag = 9;
  QueryRegDwordUtf8(hProductControlKey.load(), "NewPatternFile", &flag);
  EXPECT_EQ(flag, 0u);

  UnloadVirusEngine();
  EXPECT_FALSE(g_bEngineLoaded.load());
  EXPECT_EQ(PatternLock(kPatternLockRead), 1u);
}

TEST_F(PatternManagerE2E, WithoutDefinitionsTheEngineStillStarts) {
  // A store that names no set: the engine starts without definitions.
  ASSERT_EQ(LoadVirusEngine(), 0u);
  EXPECT_TRUE(g_bEngineLoaded.load());
  EXPECT_EQ(g_dwPatternInUse.load(), 0u);
  EXPECT_NE(DeviceState().find("flush count: 0\n"), std::string::npos) << DeviceState();
}

TEST_F(PatternManagerE2E, RollbackRequestsStayUntilTheirTimeOut) {
  HKEY control = hProductControlKey.load();
  auto pending = [control] {
    DWORD value = 0;
    return QueryRegDwordUtf8(control, "MakeActivePattern", &value) == ERROR_SUCCESS &&
           QueryRegDwordUtf8(control, "MakeActivePatternTime", &value) == ERROR_SUCCESS;
  };
  auto request = [control](DWORD target, time_t when) {
    ASSERT_EQ(SetRegDwordUtf8(control, "MakeActivePattern", target), 0);
    ASSERT_EQ(SetRegDwordUtf8(control, "MakeActivePatternTime", static_cast<DWORD>(when)), 0);
  };
  // Older than "MakeActivePatternTimeout" (120 minutes): dropped unread.
  g_dwPatternInUse = Packed(2024, 2, 1, 1);
  request(Packed(2024, 1, 31, 1), time(nullptr) - 121 * 60);
  RetryMakeActivePattern(nullptr);
  EXPECT_FALSE(pending());
  // Recent, but nothing newer than the target can be removed: retried, and
  // the request stays for the next try.
  request(Packed(2024, 1, 31, 1), time(nullptr));
  RetryMakeActivePattern(nullptr);
  EXPECT_TRUE(pending());
  // A target not older than the set in use is done at once.
  request(Packed(2024, 2, 1, 1), time(nullptr));
  RetryMakeActivePattern(nullptr);
  EXPECT_FALSE(pending());
  g_dwPatternInUse = 0;
}

}  // namespace
}  // namespace patternmgr_e2e
