// Engine start and stop through the VE interface, the handle checks and the
// entries that need no definitions.
#include <gtest/gtest.h>

#include <cstring>

#include "daemon/engine/enginecall.h"
#include "daemon/filescan/greyware.h"
#include "daemon/engine/tests/ve_testutil.h"
#include "daemon/engine/vebind.h"
#include "daemon/engine/vehandle.h"

namespace {

// Guards the engine state that all tests in the process share. Each test must find the engine
// uninitialized, gets the entry pointers bound before its first VE call, and must leave the engine
// uninitialized again, so a leaked engine is reported in the test that leaked it.
class VeInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VeState(), kVeStateUninitialized);
    BindVirusEngine();
  }
  void TearDown() override {
    // A test may return with its engine running, or stop early on a failed ASSERT; the engine is
    // then stopped here. After a test's own VEDeInit the current handle is null and nothing is
    // left to do.
    if (VeCurrentHandle()) VEDeInit(reinterpret_cast<VEHANDLE>(VeCurrentHandle()));
    EXPECT_EQ(VeState(), kVeStateUninitialized);
  }
};

// Answers the message request, then passes every code on, including VENOTIFY_GET_INFO, so tracing
// works as it does with the plain callback.
uint32_t NotifyWithMessage(uint32_t code, void* arg) {
  if (code == VENOTIFY_GET_INFO) {
    auto* info = static_cast<VENOTIFYINFO*>(arg);
    EXPECT_EQ(info->wSize, 520);
    EXPECT_EQ(info->dwMagic, 1488u);
    std::strcpy(info->szMessage, "hello from the daemon");
  }
  return vetest::NotifyWithTrace(code, arg);
}

TEST_F(VeInit, StartStopAndASecondStart) {
  VEHANDLE h = 0;
  ASSERT_EQ(VEInit(&h, NotifyWithMessage, nullptr), VEOK);
  // The handle is the record's full address, not a 32-bit word.
  static_assert(sizeof(VEHANDLE) == sizeof(void*));
  EXPECT_EQ(h, reinterpret_cast<VEHANDLE>(VeCurrentHandle()));
  EXPECT_EQ(VeState(), kVeStateInitialized);
  EXPECT_STREQ(VeMessageText(), "hello from the daemon");
  EXPECT_STREQ(VeLoaderModule(), "umbrlodrlin.so");

  VEHANDLE second = 0;
  // Only one engine can run at a time. The refused start must leave the caller's handle at 0 and
  // must not disturb the running engine.
  EXPECT_EQ(VEInit(&second, nullptr, nullptr), VEEXCEPTION);
  EXPECT_EQ(second, 0u);
  VEINFO* info = nullptr;
  ASSERT_EQ(VEGetInfo(h, &info), VEOK);  // the first handle stays valid
  EXPECT_EQ(info->wSize, 1196);
  EXPECT_STREQ(info->szVendor, "DRO");
  EXPECT_STREQ(info->szPatternTemplate, "VD*.?DB");
  EXPECT_EQ(info->dwCurrentPatternVersion, 0u);
  EXPECT_EQ(info->wPatternsLoaded, 0);
  EXPECT_EQ(info->dwConst0FFFFFFF, 0x0FFFFFFFu);
  EXPECT_EQ(info->dwConst3, 3u);

  EXPECT_EQ(VEDeInit(h), VEOK);
  EXPECT_EQ(VeState(), kVeStateUninitialized);
  // Without a place to store the handle the start is refused, and the state must not be left
  // half-way.
  EXPECT_EQ(VEInit(nullptr, nullptr, nullptr), VEBADPARAMS);
  EXPECT_EQ(VeState(), kVeStateUninitialized);
}

// Record sizes are version numbers: the in-memory records hold full-width
// pointers, so their sizes differ from the numbers they carry.
TEST(VeRecords, SizeFieldsAreVersionNumbers) {
  EXPECT_EQ(kVeFileInfoSize, 136);
  EXPECT_NE(sizeof(VEFILEINFO), size_t{kVeFileInfoSize});
  EXPECT_EQ(kVeVirusInfoSize, 360);
  EXPECT_EQ(kVeDebugHookSize, 20);
  // This record holds no pointers, so its number does match its layout: 2 bytes of wSize, 2 of
  // padding, 4 of dwMagic and 512 of text make 520.
  EXPECT_EQ(sizeof(VENOTIFYINFO), size_t{kVeNotifyInfoSize});
}

TEST_F(VeInit, AFreedHandleIsRefusedByEveryEntry) {
  VEHANDLE h = 0;
  ASSERT_EQ(VEInit(&h, nullptr, nullptr), VEOK);
  ASSERT_EQ(VEDeInit(h), VEOK);
  VEINFO* info = nullptr;
  VECRITICALDATA data{};
  VEFILEINFO fi{};
  // The records carry their expected sizes and filled-in fields, so that a refusal for bad
  // parameters does not stand in for the handle check.
  fi.wSize = kVeFileInfoSize;
  // A zeroed record would name descriptor 0, and the adapter closes any descriptor other than -1.
  fi.fd = -1;
  fi.file.name = "/etc/hostname";
  VECLEANINFO ci{};
  ci.wSize = kVeCleanInfoSize;
  ci.file.name = "/nonexistent";
  uint16_t drive = 2;
  VEDISKINFO di{};
  di.wSize = kVeDiskInfoSize;
  di.pwDrive = &drive;
  VEPATTINFO pi{};
  pi.wSize = kVePattInfoSize;
  std::strcpy(pi.szPattern, "/x");
  VELOADPATTERNSTATUS ps{};
  VESIGNATUREINFO si{};
  si.wSize = kVeSignatureInfoSize;
  uint32_t id = 0, count = 0;
  char name[256];
  const VERESULT results[] = {
      VEDeInit(h),
      VEScanFile(h, &fi, nullptr),
      VECleanFile(h, &ci),
      VEGetInfo(h, &info),
      VEGetCriticalDiskData(h, 2, &data),
      VESetCriticalDiskData(h, &data),
      VECleanCriticalDiskData(h, &di),
      VELoadPatternFile(h, &pi, &ps),
      VEFreePatternFiles(h, 0),
      VELoadSignature(h, nullptr, &id),
      VEUnloadSignature(h, 1),
      VEEnableSignature(h, 1, 1),
      VEEnumSignatures(h, &si),
      VEGetVirusInfo(h, &id, nullptr, name),
      VEGetSignatureVirusCount(h, &count),
  };
  // The index printed on failure is the position in the list above: 0 is VEDeInit, 14 is
  // VEGetSignatureVirusCount.
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) EXPECT_EQ(results[i], VEBADHANDLE) << i;
  // The status record receives the result even when the call is refused at the handle check.
  EXPECT_EQ(ps.dwResult, VEBADHANDLE);
  // A stale handle does not revive the stopped adapter: a new start works.
  EXPECT_EQ(VeState(), kVeStateUninitialized);
  VEHANDLE again = 0;
  EXPECT_EQ(VEInit(&again, nullptr, nullptr), VEOK);
}

TEST_F(VeInit, HandleChecksTraceTheValidity) {
  // The log is one object shared by the tests, so earlier lines must go before the searches below.
  vetest::TraceLog::Get().Clear();
  VEHANDLE h = 0;
  ASSERT_EQ(VEInit(&h, vetest::NotifyWithTrace, nullptr), VEOK);
  EXPECT_EQ(VerifyHandle(h, kVerifyPlain), VEOK);
  EXPECT_EQ(VerifyHandle(h, kVerifyNoDefinitions), VEOK);
  // The handle is good, but no definitions are loaded, so this gives VEEXCEPTION rather than
  // VEBADHANDLE.
  EXPECT_EQ(VerifyHandle(h, kVerifyDefinitionsLoaded), VEEXCEPTION);
  EXPECT_EQ(VerifyHandle(0, kVerifyPlain), VEBADHANDLE);
  EXPECT_EQ(VerifyHandle(h + 8, kVerifyPlain), VEBADHANDLE);
  std::string log = vetest::TraceLog::Get().All();
  EXPECT_NE(log.find("About to return exception from VerifyHandle! Number of patterns: 0, options: 2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("valid: Not Allocated"), std::string::npos);
  EXPECT_NE(log.find("valid: Invalid!"), std::string::npos);
  EXPECT_NE(log.find("VEInit returned \"VEOK\""), std::string::npos);
  // Lines outside the mask are not delivered.
  vetest::TraceLog::Get().Clear();
  vetest::TraceLog::Get().mask = 0x10;
  VerifyHandle(0, kVerifyPlain);
  EXPECT_EQ(vetest::TraceLog::Get().All(), "");
  // A mask left at 0x10 would carry over into later tests and suppress their lines.
  vetest::TraceLog::Get().mask = 0xF8000200;
}

TEST_F(VeInit, EntriesWithoutDefinitions) {
  VEHANDLE h = 0;
  ASSERT_EQ(VEInit(&h, nullptr, nullptr), VEOK);
  VECRITICALDATA data{};
  EXPECT_EQ(VEGetCriticalDiskData(h, 7, &data), VEOK);
  EXPECT_EQ(data.dwDrive, 7u);
  EXPECT_EQ(VESetCriticalDiskData(h, &data), VEOK);
  // A null record is accepted here, as these entries answer without needing one.
  EXPECT_EQ(VEScanMemory(h, nullptr), VEOK);
  EXPECT_EQ(VEScanCriticalDiskData(h, nullptr), VEOK);
  EXPECT_EQ(VEGetVirusBehaviorHeader(h, nullptr), VEOK);
  EXPECT_EQ(VEEnableSignature(h, 1, 1), VENOTSUPPORTED);
  EXPECT_EQ(VELoadSignature(h, nullptr, nullptr), VENOTSUPPORTED);
  // Entries that need definitions refuse with 23.
  VEFILEINFO fi{};
  fi.wSize = kVeFileInfoSize;
  fi.fd = -1;
  fi.file.name = "/etc/hostname";
  EXPECT_EQ(VEScanFile(h, &fi, nullptr), VEEXCEPTION);
  EXPECT_EQ(VEFreePatternFiles(h, 0), VEEXCEPTION);
  uint32_t count = 0;
  EXPECT_EQ(VEGetSignatureVirusCount(h, &count), VEEXCEPTION);
  uint32_t id = 0;
  char name[256];
  EXPECT_EQ(VEGetVirusInfo(h, &id, nullptr, name), VEEXCEPTION);
  // The missing id is reported as VEBADPARAMS although no definitions are loaded, so the parameter
  // check comes ahead of the definitions check.
  EXPECT_EQ(VEGetVirusInfo(h, nullptr, nullptr, name), VEBADPARAMS);

  // These parameters take no handle: they are kept apart from the engine record, and a later call
  // overwrites the earlier values.
  tagVEPATTMAN_PARAMS p{kVePattManParamsSize, 5, 6, 1};
  EXPECT_EQ(VESetPattManParameters(&p), VEOK);
  tagVEPATTMAN_PARAMS got = VePattManParams();
  EXPECT_EQ(got.dwPatternsToKeep, 5u);
  EXPECT_EQ(got.dwSaveOldXdbFiles, 1u);
  tagVEPATTMAN_PARAMS small{8, 9, 9, 9};  // only the first word is copied
  VESetPattManParameters(&small);
  got = VePattManParams();
  EXPECT_EQ(got.dwPatternsToKeep, 9u);
  // Still 6 from the first call: a size of 8 covers dwSize and dwPatternsToKeep, 4 bytes each, and
  // the words beyond keep their values.
  EXPECT_EQ(got.dwOldIdbFilesToCarryForward, 6u);
}

}  // namespace
