// The engine call layer against the real engine library and a set made by
// mkdefs: binding, the direct forms, version text and release.
#include "daemon/engine/enginecall.h"

#include <gtest/gtest.h>

#include <cstring>

#include "daemon/filescan/filecallbacks.h"
#include "daemon/engine/tests/ve_testutil.h"
#include "daemon/filescan/virusinfo.h"

namespace {

class EngineCall : public ::testing::Test {
 protected:
  // Closing comes before releasing the binding, since EngineClose answers 1 once nothing is bound.
  // After a failed start engine_ is still null, so the close is skipped and only the binding goes.
  void TearDown() override {
    if (engine_) dro::EngineClose(engine_);
    ReleaseEngineBinding();
  }
  // Writes a set named 20240131.003 into the scratch directory and starts the engine on it. Status
  // begins at 99, so reading 0 afterwards proves that EngineInit wrote it. The checks are EXPECTs
  // because the function returns a value, so a caller can still receive null.
  DroEngine* Init() {
    std::string set = vetest::MakeSet(dir_.path(), "20240131", 3);
    uint32_t status = 99;
    engine_ = dro::EngineInit(set.c_str(), nullptr, EngineFileCallbacks(), 0, 0, &status);
    EXPECT_NE(engine_, nullptr);
    EXPECT_EQ(status, 0u);
    return engine_;
  }
  vetest::Scratch dir_;
  DroEngine* engine_ = nullptr;
};

// Depends on no earlier test leaving a binding behind, which is why TearDown releases it each
// time. No call here may reach an engine: all the handles are null.
TEST_F(EngineCall, WithoutBindingEveryFormAnswersGeneralError) {
  ASSERT_FALSE(EngineBound());
  uint32_t count = 0;
  EXPECT_EQ(dro::GetVirusDefCount(nullptr, &count), 1u);
  EXPECT_EQ(dro::EngineClose(nullptr), 1u);
  EXPECT_EQ(dro::LoadVirusDefTable(nullptr), nullptr);
  EXPECT_EQ(dro::OpenVirusDef(nullptr, 1), nullptr);
  char buf[16];
  EXPECT_EQ(dro::GetDroapiVersionString(buf, sizeof buf), 1);
  CVelVirusDefInfo def;
  EXPECT_EQ(def.Open(nullptr, 1), 1u);
}

TEST_F(EngineCall, InitScanAndVersionText) {
  DroEngine* e = Init();
  ASSERT_TRUE(EngineBound());
  uint32_t count = 0;
  EXPECT_EQ(dro::GetVirusDefCount(e, &count), 0u);
  // EICAR plus the three entries that MakeSet lists by default.
  EXPECT_EQ(count, 4u);
  char v8[8], v7[7];
  EXPECT_GE(dro::GetDroapiVersionString(v8, sizeof v8), 0);
  EXPECT_STREQ(v8, "1.0.0.1");
  dro::GetDroapiVersionString(v7, sizeof v7);
  EXPECT_STREQ(v7, "1.0.0.");  // the last piece does not fit
  DroVirusDBInfoEx date{};
  date.size = DRO_VIRUSDBINFOEX_SIZE;
  EXPECT_EQ(dro::GetVirusDBInfoEx(e, &date), 0u);
  EXPECT_EQ(date.year, 2024);
  EXPECT_EQ(date.month, 1);
  EXPECT_EQ(date.day, 31);
  EXPECT_EQ(date.version, 3u);

  testkit::WriteFile(dir_ / "eicar.com", vetest::Eicar());
  std::string path = dir_ / "eicar.com";
  VeFileContext ctx = MakeDefaultFileContext(path.c_str());
  DroThreatList* list = nullptr;
  EXPECT_EQ(dro::ScanFile(e, &ctx, "com", 0, &list), 0u);
  ASSERT_NE(list, nullptr);
  CScanFileThreatResult result;
  result.SetThreatList(list);
  EXPECT_EQ(list->vtbl->Count(list), 1);
  DroVirus* v = nullptr;
  ASSERT_EQ(list->vtbl->GetVirusHandle(list, 0, &v), 0);
  CVelVirusInfo info;
  info.SetHandle(v);
  char name[256];
  uint32_t size = sizeof name;
  EXPECT_EQ(info.GetVirusInfo(DRO_INFO_VIRUS_NAME, name, &size), 0u);
  EXPECT_STREQ(name, "EICAR-Test-File");
  // Virus id 1 through a definition handle.
  CVelVirusDefInfo def;
  ASSERT_EQ(def.Open(e, 1), 0u);
  // The size is passed by address and the earlier call may have changed it, so the full capacity
  // is set again.
  size = sizeof name;
  EXPECT_EQ(def.GetVirusInfo(DRO_INFO_VIRUS_ID, name, &size), 0u);
  EXPECT_STREQ(name, "1");
  EXPECT_EQ(def.Open(e, 999999), 10u);
}

TEST_F(EngineCall, CloseReleasesTheBindingAndAFreshInitStartsOver) {
  DroEngine* e = Init();
  EXPECT_EQ(dro::EngineClose(e), 0u);
  // Without this TearDown would close the same engine a second time. The second Init below stores
  // a new pointer here.
  engine_ = nullptr;
  EXPECT_FALSE(EngineBound());
  Init();
  EXPECT_TRUE(EngineBound());
}

TEST_F(EngineCall, FailedInitLeavesTheEngineStatus) {
  // Starts at 0 so that the error code seen below must come from EngineInit. The fixture's engine_
  // is not touched, as no engine results.
  uint32_t status = 0;
  EXPECT_EQ(dro::EngineInit((dir_ / "missing").c_str(), nullptr, EngineFileCallbacks(), 0, 0, &status), nullptr);
  EXPECT_EQ(status, static_cast<uint32_t>(DRO_ERROR_DEFINITIONS));
  EXPECT_EQ(MapEngineStatus(status), 36u);
}

// Table indexes start at 0 and follow the order of the set: EICAR, then Test.Repairable,
// Test.MacroBoot and Test.Greyware. Index 99 is therefore past the end.
TEST_F(EngineCall, SignatureEntryTypes) {
  DroEngine* e = Init();
  DroVirusDefTable* t = dro::LoadVirusDefTable(e);
  ASSERT_NE(t, nullptr);
  VESIGENTRY entry{};
  char name[256];
  // Index 2 is macro and boot at once: macro wins.
  EXPECT_EQ(SetVirusInfo(t, 2, &entry, name), 0u);
  EXPECT_EQ(entry.dwType, 0x500u);
  EXPECT_STREQ(name, "Test.MacroBoot");
  EXPECT_EQ(SetVirusInfo(t, 1, &entry, name), 0u);
  EXPECT_EQ(entry.dwType, 0x100u);
  EXPECT_EQ(entry.dwRepairable, 1u);
  EXPECT_NE(SetVirusInfo(t, 99, &entry, name), 0u);
  // A failed lookup still writes the name, so the text left by index 1 does not linger.
  EXPECT_STREQ(name, "???");
  // Released here, while the engine it was loaded from is still open; TearDown closes that one
  // later.
  dro::ReleaseVirusDefTable(t);
}

TEST(ThreatResult, AVirusIdReleasesNothing) {
  CScanFileThreatResult r;
  r.SetVirusId(42);
  EXPECT_EQ(r.kind(), 2);
  EXPECT_EQ(r.threatList(), nullptr);
  r.Clear();
  EXPECT_EQ(r.kind(), 0);
}

}  // namespace
