// The pattern manager's checks against a scripted engine table: the VE
// pointer variables are pointed at small fakes that answer searches and
// loads from a list of sets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/device/devtransport.h"
#include "base/device/devtransport_fake.h"
#include "daemon/core/messages.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/core/startup.h"
#include "daemon/engine/vebind.h"
#include "testkit/process.h"

namespace {

// The fields do not overlap: revision in the low nine bits, then five for the day, four for the
// month, and the year counted from 1998 on top. 20240131.003 gives 26 << 18 | 1 << 14 | 31 << 9 |
// 3 = 0x687E03, so a later set is a larger number.
constexpr uint32_t Packed(uint32_t year, uint32_t month, uint32_t day, uint32_t revision) {
  return (year - 1998) << 18 | month << 14 | day << 9 | revision;
}

// The scripted engine: the newest set's directory and what searches and
// loads answer.
struct FakeEngine {
  std::string newest;
  VERESULT searchResult = VEOK;
  VERESULT loadResult = VEOK;
  // Reaches the caller as dwDuResult only with a failing answer; FakeLoad leaves it out on
  // success.
  uint32_t utilitiesCode = 0;
  std::vector<uint32_t> flags;  // dwFlags of every call
  int loads = 0;
  int frees = 0;
  // VeInfo and FakeGetInfo both point here. SetUp assigns a new FakeEngine over the old one, which
  // changes the contents but not the address.
  VEINFO info{};
} g_engine;

// One entry point serves searches and loads, told apart by the flags, so a test can let the search
// succeed and the load fail. CheckPattern searches first, which puts the search at flags[0] and
// the load at flags[1].
VERESULT FakeLoad(VEHANDLE, VEPATTINFO* info, VELOADPATTERNSTATUS* status) {
  g_engine.flags.push_back(info->dwFlags);
  bool load = info->dwFlags & VEPATT_LOAD_ANY;
  VERESULT result = load ? g_engine.loadResult : g_engine.searchResult;
  status->dwResult = result;
  // A load names the set before the engine is brought up on it; a search
  // that fell back names the older set.
  if (load || result == VEBADDEFSUSINGOLD) {
    snprintf(info->szPattern, sizeof(info->szPattern), "%s", g_engine.newest.c_str());
    info->dwCurrentVersion = PatternVersionOfName(g_engine.newest.c_str());
  }
  // Returns before the counter below, so loads counts successful loads only.
  if (result != VEOK) {
    status->dwDuResult = g_engine.utilitiesCode;
    return result;
  }
  snprintf(info->szPattern, sizeof(info->szPattern), "%s", g_engine.newest.c_str());
  info->dwCurrentVersion = PatternVersionOfName(g_engine.newest.c_str());
  if (load) {
    ++g_engine.loads;
    // Keeps the nine revision bits: 3 for 20240131.003.
    info->dwDefsRevision = info->dwCurrentVersion & 0x1FF;
    info->dwDefsSequence = 77;
    g_engine.info.dwCurrentPatternVersion = info->dwCurrentVersion;
  }
  return VEOK;
}
VERESULT FakeFree(VEHANDLE, uint8_t) {
  ++g_engine.frees;
  return VEOK;
}
VERESULT FakeParameters(const tagVEPATTMAN_PARAMS*) { return VEOK; }
VERESULT FakeGetInfo(VEHANDLE, VEINFO** info) {
  *info = &g_engine.info;
  return VEOK;
}

std::vector<std::string> g_started;
bool AllowRemediation() { return true; }
void RecordRemediation() { g_started.push_back("WDN Download"); }

std::vector<std::string> g_hidden;
std::vector<std::pair<uint32_t, uint32_t>> g_events;  // event, message
void RecordEvent(uint32_t event, uint32_t message, const char*) { g_events.emplace_back(event, message); }
// Hiding a refused set makes the store offer the set before it again.
bool HideAndGoBack(const char* set) {
  // Both changes matter: the older name is what the next search finds, and VEOK lets its load
  // succeed where the refused set's load did not.
  g_hidden.push_back(set);
  g_engine.newest = "/opt/korvalis/virusdefs/20240131.003";
  g_engine.loadResult = VEOK;
  return true;
}

class PatternCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since it clears info as well as the scripted answers.
    g_engine = FakeEngine{};
    g_engine.info.wSize = kVeInfoSize;
    g_engine.info.qwEngineVersion = 0x0001000000000001ull;
    g_engine.newest = "/opt/korvalis/virusdefs/20240131.003";
    VELoadPatternFile = FakeLoad;
    VEFreePatternFiles = FakeFree;
    VESetPattManParameters = FakeParameters;
    VEGetInfo = FakeGetInfo;
    VEhan = 1;
    VeInfo = &g_engine.info;
    strcpy(PatternStoreDir, "/var/log/vel");
    // Zero means no set is in use, so the first check of a test has nothing to free.
    g_dwPatternInUse = 0;
    g_bRemediationWanted = false;
    g_started.clear();
    g_hidden.clear();
    g_events.clear();
    SetPatternManagerHooks({});
    InitPatternLock();
    // The fake counts cache flushes. The transport is global, so the previous one is kept for
    // TearDown to put back before device_ is destroyed.
    previous_ = kor::dev::SetTransport(&device_);
  }
  void TearDown() override {
    kor::dev::SetTransport(previous_);
    // Some tests set this to let remediation start; left on, it would carry over into the next
    // test.
    SystemInitialized = false;
    SetPatternManagerHooks({});
    VEhan = 0;
    VeInfo = nullptr;
  }

  kor::dev::FakeDeviceTransport device_;
  kor::dev::DeviceTransport* previous_ = nullptr;
};

TEST_F(PatternCheck, LoadsTheNewestSetOnceAndReloadsANewerOne) {
  EXPECT_EQ(CheckPattern(FALSE), 1);
  EXPECT_EQ(g_dwPatternInUse.load(), Packed(2024, 1, 31, 3));
  EXPECT_STREQ(CurrentPatternPath, "/opt/korvalis/virusdefs/20240131.003");
  // An assertion, because the lines below index the vector.
  ASSERT_EQ(g_engine.flags.size(), 2u);
  EXPECT_EQ(g_engine.flags[0], 3u) << "search";
  // The mask drops the top three bits from the comparison, so only the remaining flags are fixed
  // here.
  EXPECT_EQ(g_engine.flags[1] & ~0xE0000000u, 0x407u) << "load";
  EXPECT_EQ(g_engine.frees, 0);
  EXPECT_EQ(device_.FlushCount(), 1u);

  // The newest set is the one in use: nothing is loaded, nothing flushed.
  EXPECT_EQ(CheckPattern(FALSE), 0);
  EXPECT_EQ(g_engine.loads, 1);
  EXPECT_EQ(device_.FlushCount(), 1u);

  // A newer set: the old one is freed, the new one loaded, the cache flushed.
  g_engine.newest = "/opt/korvalis/virusdefs/20240201.001";
  // 20240201.001 packs to 0x688201, above the 0x687E03 in use.
  EXPECT_EQ(CheckPattern(FALSE), 1);
  EXPECT_EQ(g_dwPatternInUse.load(), Packed(2024, 2, 1, 1));
  EXPECT_EQ(g_engine.frees, 1);
  EXPECT_EQ(g_engine.loads, 2);
  EXPECT_EQ(device_.FlushCount(), 2u);

  // A reset reloads the set in use, registered set only, server style.
  g_engine.flags.clear();
  // The newest set is still the one in use, which gave 0 above; TRUE forces the load anyway.
  EXPECT_EQ(CheckPattern(TRUE), 1);
  ASSERT_EQ(g_engine.flags.size(), 2u);
  EXPECT_EQ(g_engine.flags[1] & ~0xE0000000u, 0xC000u);
  EXPECT_EQ(device_.FlushCount(), 3u);
}

TEST_F(PatternCheck, BadDefinitionsWaitOrStartOneRemediation) {
  g_engine.searchResult = VEBADDEFSNORECOVERY;
  // Before start-up has finished, or with no remediation allowed: nothing.
  EXPECT_EQ(CheckPattern(FALSE), 0);
  EXPECT_TRUE(g_started.empty());

  PatternManagerHooks hooks;
  hooks.mayRemediate = AllowRemediation;
  hooks.startRemediation = RecordRemediation;
  SetPatternManagerHooks(hooks);
  SystemInitialized = true;
  // Set by hand, without a load, so that the refusal has a set to give up: one free, and the
  // version back to 0.
  g_dwPatternInUse = Packed(2024, 1, 30, 1);
  EXPECT_EQ(CheckPattern(FALSE), 0);
  EXPECT_EQ(g_started.size(), 1u);
  EXPECT_EQ(g_engine.frees, 1) << "the refused definitions are freed";
  EXPECT_EQ(g_dwPatternInUse.load(), 0u);
  // Giving up the definitions does not flush the cache; in these tests a flush follows a
  // successful load.
  EXPECT_EQ(device_.FlushCount(), 0u);
}

TEST_F(PatternCheck, FailedSearchKeepsTheSetInUse) {
  g_engine.searchResult = VEMEMERROR;
  EXPECT_EQ(CheckPattern(FALSE), -1) << "nothing in use";
  EXPECT_TRUE(g_bRemediationWanted.load()) << "a set the engine refuses is hidden; no hook hides it here";
  g_dwPatternInUse = Packed(2024, 1, 30, 1);
  // The same kind of failure now returns 0 instead of -1, because a set is in use and stays so.
  g_engine.searchResult = VEFILECORRUPT;
  EXPECT_EQ(CheckPattern(FALSE), 0);
  EXPECT_EQ(g_dwPatternInUse.load(), Packed(2024, 1, 30, 1));
}

TEST_F(PatternCheck, MissingBaseDirectoryAsksForRemediationAndALoadClearsIt) {
  g_engine.searchResult = VEBADDEFSNORECOVERY;
  // This code makes the difference: with the same search result and a code of 0, the test above
  // gets 0 from its first check, not -1.
  g_engine.utilitiesCode = kDuMissingBaseDir;
  EXPECT_EQ(CheckPattern(FALSE), -1);
  EXPECT_TRUE(g_bRemediationWanted.load());
  // The store is back: the load succeeds and the request is settled.
  g_engine.searchResult = VEOK;
  EXPECT_EQ(CheckPattern(FALSE), 1);
  EXPECT_FALSE(g_bRemediationWanted.load());
}

TEST_F(PatternCheck, FailedLoadReportsFailureWithoutFlushing) {
  g_engine.loadResult = VENOVALIDPATTERNS;
  EXPECT_EQ(CheckPattern(FALSE), -1);
  // FakeLoad has already filled in the set's name and version when it fails, so this shows that
  // they are not taken over from a failed load.
  EXPECT_EQ(g_dwPatternInUse.load(), 0u);
  EXPECT_EQ(device_.FlushCount(), 0u);
}

TEST_F(PatternCheck, ASetTheEngineRefusesIsHiddenAndTheSetBeforeLoadedAgain) {
  ASSERT_EQ(CheckPattern(FALSE), 1);
  PatternManagerHooks hooks;
  hooks.hidePattern = HideAndGoBack;
  hooks.definitionsEvent = RecordEvent;
  SetPatternManagerHooks(hooks);
  g_engine.newest = "/opt/korvalis/virusdefs/20240201.001";
  g_engine.loadResult = VEPATTERNINVALID;
  // One call covers the refusal, the hiding and the load of the earlier set, and returns 1 for
  // that last load.
  EXPECT_EQ(CheckPattern(FALSE), 1);
  EXPECT_EQ(g_hidden, std::vector<std::string>{"/opt/korvalis/virusdefs/20240201.001"});
  EXPECT_EQ(g_dwPatternInUse.load(), Packed(2024, 1, 31, 3));
  EXPECT_STREQ(CurrentPatternPath, "/opt/korvalis/virusdefs/20240131.003");
  EXPECT_EQ(g_events, (std::vector<std::pair<uint32_t, uint32_t>>{{39, 1760}}));
  // One flush for the first load and one for the reload; the refused load adds none.
  EXPECT_EQ(device_.FlushCount(), 2u);
  // A load that fails for another reason hides nothing.
  g_engine.newest = "/opt/korvalis/virusdefs/20240202.001";
  // Set again because HideAndGoBack put the result back to VEOK.
  g_engine.loadResult = VEMEMERROR;
  EXPECT_EQ(CheckPattern(FALSE), -1);
  EXPECT_EQ(g_hidden.size(), 1u);
}

TEST_F(PatternCheck, AStoreThatFellBackToTheSetInUseLogsTheRollbackAndAsksForDefinitions) {
  ASSERT_EQ(CheckPattern(FALSE), 1);
  PatternManagerHooks hooks;
  hooks.definitionsEvent = RecordEvent;
  hooks.mayRemediate = AllowRemediation;
  hooks.startRemediation = RecordRemediation;
  SetPatternManagerHooks(hooks);
  SystemInitialized = true;
  // newest is unchanged, so the fallback names the very set in use and there is nothing to load.
  g_engine.searchResult = VEBADDEFSUSINGOLD;
  EXPECT_EQ(CheckPattern(FALSE), 0);
  EXPECT_EQ(g_events, (std::vector<std::pair<uint32_t, uint32_t>>{{39, 1760}}));
  EXPECT_EQ(g_started.size(), 1u);
  EXPECT_EQ(g_engine.loads, 1) << "the set in use stays loaded";
}

TEST_F(PatternCheck, UnloadRequestOnAScanningThreadIsCarriedOutElsewhere) {
  EXPECT_EQ(PatternManagerNotify(VEUNLOADING, nullptr), 0u) << "no engine: nothing to do";
  g_bEngineLoaded = true;
  // This thread keeps the reader lock across the notification. If the stop ran here and waited for
  // the writer lock, it would wait for itself.
  ASSERT_EQ(PatternLock(kPatternLockRead), 0u);  // as a scan holds it
  EXPECT_EQ(PatternManagerNotify(VEUNLOADING, nullptr), 0u);
  EXPECT_TRUE(g_bEngineLoaded.load()) << "the stop waits for the scan";
  PatternLock(kPatternUnlockRead);
  // The stop runs on another thread, so its result has to be polled for.
  EXPECT_TRUE(testkit::WaitUntil([] { return !g_bEngineLoaded.load(); }));
  PatternLock(kPatternLockWrite);  // the stop released the lock
  PatternLock(kPatternUnlockWrite);
}

TEST_F(PatternCheck, NotifyCodes) {
  VENOTIFYINFO text{};
  text.wSize = kVeNotifyInfoSize;
  // The message number goes in here and its text comes back in szMessage.
  text.dwMagic = 1428;
  EXPECT_EQ(PatternManagerNotify(VENOTIFY_GET_INFO, &text), 0u);
  EXPECT_STREQ(text.szMessage, GetMessageString(1428));
  VEDEBUGHOOK hook{};
  hook.wSize = kVeDebugHookSize;
  // A nonzero start value, so that the zero expected below must have been written by the handler.
  hook.reserved1 = 9;
  EXPECT_EQ(PatternManagerNotify(VENOTIFY_DEBUG_HOOK, &hook), 0u);
  EXPECT_NE(hook.trace, nullptr);
  EXPECT_NE(hook.debugFlags, nullptr);
  EXPECT_EQ(hook.reserved1, 0u);
  EXPECT_EQ(PatternManagerNotify(VENOTIFY_SKIP_MEMBER, nullptr), 0u);
  // A code with no meaning to the handler also gets 0.
  EXPECT_EQ(PatternManagerNotify(12345, nullptr), 0u);
}

}  // namespace
