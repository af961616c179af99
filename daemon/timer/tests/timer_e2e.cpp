// The timer thread of wardend end to end: Status 0 after three ticks,
// scheduled scans started at their minute once, missed and postponed
// occurrences started right after start-up, and the parent and children
// values that name this computer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "base/platform/sysinfo.h"
#include "daemon/timer/tests/wardendtest.h"

using namespace wardendtest;
using grctest::Dword;
using grctest::SetDword;
using grctest::SetString;

namespace {

// The local minute of the day of a time.
DWORD MinuteOfDay(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return static_cast<DWORD>(local.tm_hour * 60 + local.tm_min);
}

// A scheduled scan of kTree with a daily schedule at `minute`.
void DailyScan(const std::string& scanKey, DWORD minute) {
  ScanOptions(scanKey);
  SetDword(scanKey + "\\Schedule", "Type", 1);
  SetDword(scanKey + "\\Schedule", "MinOfDay", minute);
}

size_t ScanStarts() { return Count(producttest::DailyLog(), "Scan started on"); }

class Timer : public WardendRun {};

TEST_F(Timer, StatusReadsZeroAfterThreeTicks) {
  StartWardend();
  ASSERT_TRUE(WaitRunning()) << Dword("", "Status", 99);
  // The debug log's lines are written by the thread that logs them, in no
  // set order with the value itself: the line may follow the value.
  const std::string line = "STATUS - Write main 'Status' =  0 to registry.";
  EXPECT_TRUE(testkit::WaitUntil([&] { return DebugLog().find(line) != std::string::npos; })) << DebugLog();
}

TEST_F(Timer, ScheduledScanStartsAtItsMinuteOnce) {
  const time_t now = time(nullptr);
  // Started in the minute of the schedule or the next: inside the window.
  DailyScan("LocalScans\\Daily", MinuteOfDay(now));
  DailyScan("Custom Tasks\\UserDaily", MinuteOfDay(now));
  ScanOptions("LocalScans\\NoSchedule");
  StartWardend("logging,Scan,Verbose");
  ASSERT_TRUE(testkit::WaitUntil([] { return ScanStarts() >= 1; }, 30s)) << producttest::DailyLog();
  const DWORD lastStart = Dword("LocalScans\\Daily\\Schedule", "LastStart", 0);
  EXPECT_GE(lastStart, static_cast<DWORD>(now));
  EXPECT_EQ(Dword("LocalScans\\Daily", "Logger", 99), 0u);
  // Later ticks inside the two-minute window start nothing.
  const std::string debug = DebugLog();
  const size_t ticks = Count(debug, "Starting Scheduled Scan");
  ASSERT_TRUE(WaitRunning());
  ASSERT_TRUE(testkit::WaitUntil([] { return Count(DebugLog(), "RunAdminScans:") >= 4; }, 30s));
  EXPECT_EQ(ScanStarts(), 1u) << producttest::DailyLog();
  EXPECT_EQ(Count(DebugLog(), "Starting Scheduled Scan"), ticks);
  EXPECT_EQ(Dword("LocalScans\\Daily\\Schedule", "LastStart", 0), lastStart);
  // RunUserScans is 0: the user's scan waits; without a Schedule, never.
  EXPECT_EQ(Dword("Custom Tasks\\UserDaily\\Schedule", "LastStart", 0), 0u);
  EXPECT_EQ(Dword("LocalScans\\NoSchedule", "ScanID", 0), 0u);
}

TEST_F(Timer, UserScansRunOnlyWithRunUserScans) {
  SetDword("", "RunUserScans", 1);
  DailyScan("Custom Tasks\\UserDaily", MinuteOfDay(time(nullptr)));
  StartWardend();
  ASSERT_TRUE(testkit::WaitUntil([] { return ScanStarts() >= 1; }, 30s)) << producttest::DailyLog();
  EXPECT_NE(Dword("Custom Tasks\\UserDaily\\Schedule", "LastStart", 0), 0u);
}

TEST_F(Timer, MissedAndPostponedOccurrencesStartAfterStartUp) {
  const time_t now = time(nullptr);
  const time_t hourAgo = now - 3600 - now % 60;  // an occurrence an hour ago, on its minute
  const DWORD minute = MinuteOfDay(hourAgo);
  // Missed an hour ago, four-hour window.
  DailyScan("LocalScans\\InWindow", minute);
  SetDword("LocalScans\\InWindow\\Schedule", "MissedEventEnabled", 1);
  SetDword("LocalScans\\InWindow\\Schedule", "TimeWindowDaily", 4);
  SetDword("LocalScans\\InWindow\\Schedule", "LastStart", static_cast<DWORD>(hourAgo - 86400));
  // No window, AllowSkipEvent 3 (default): three missed are skipped, four are not.
  for (int days : {3, 4}) {
    const std::string key = "LocalScans\\Missed" + std::to_string(days);
    DailyScan(key, minute);
    SetDword(key + "\\Schedule", "MissedEventEnabled", 1);
    SetDword(key + "\\Schedule", "LastStart", static_cast<DWORD>(hourAgo - days * 86400));
  }
  // Postponed by 30 minutes, half an hour ago.
  ScanOptions("LocalScans\\Postponed");
  SetDword("LocalScans\\Postponed\\Schedule", "ScanDelay", 30);
  SetDword("LocalScans\\Postponed\\Schedule", "LastDelayedTime", static_cast<DWORD>(now - 1800));

  StartWardend();
  // All of it in the first tick: before the third tick ends.
  ASSERT_TRUE(WaitRunning());
  for (const char* scan : {"InWindow", "Missed4", "Postponed"}) {
    SCOPED_TRACE(scan);
    EXPECT_GE(Dword(std::string("LocalScans\\") + scan + "\\Schedule", "LastStart", 0), static_cast<DWORD>(now));
  }
  EXPECT_EQ(Dword("LocalScans\\InWindow\\Schedule", "SkipEvent"), 0u);
  EXPECT_EQ(Dword("LocalScans\\Missed4\\Schedule", "SkipEvent"), 0u);
  EXPECT_EQ(Dword("LocalScans\\Missed3\\Schedule", "SkipEvent"), 3u);
  EXPECT_EQ(Dword("LocalScans\\Missed3\\Schedule", "LastStart"), static_cast<DWORD>(hourAgo - 3 * 86400));
  EXPECT_EQ(Dword("LocalScans\\Postponed\\Schedule", "ScanDelay", 0), 0u);
  EXPECT_TRUE(testkit::WaitUntil([] { return ScanStarts() == 3; }, 60s)) << producttest::DailyLog();
}

TEST_F(Timer, ParentAndChildNamedAfterThisComputerAreCleared) {
  char self[kNetbiosNameSize] = "";
  GetNetbiosName(self, nullptr);
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(upper.empty());
  SetString("", "Parent", upper.c_str());
  SetDword("Children", self, 1);
  SetDword("Children", "otherhost", 1);
  StartWardend();
  // Within five ticks (the first tick already does it).
  ASSERT_TRUE(testkit::WaitUntil([] { return grctest::String("", "Parent").empty(); }, 10s))
      << grctest::String("", "Parent");
  EXPECT_TRUE(testkit::WaitUntil([&] { return grctest::Value("Children", self) == 0; }, 10s));
  EXPECT_EQ(Dword("Children", "otherhost"), 1u);
}

}  // namespace
