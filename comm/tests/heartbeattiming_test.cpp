// Heartbeat interval and back-off, acceleration, content back-off, download
// start times; and the comparison of heartbeat status records.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "comm/engine/heartbeattiming.h"
#include "comm/engine/kolinkcommunicator.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using cve::HeartbeatTiming;

// A fixed start time; tests that need a clock copy it and move the copy, so no result depends on
// the real time.
const ptime kNowT = boost::posix_time::time_from_string("2026-01-02 03:04:05");

TEST(HeartbeatInterval, ClampAndModes) {
  // Both limits, 60 and 172800 (two days), are allowed. A value outside them becomes 300, not the
  // nearer limit: 59 gives 300, not 60.
  for (auto [in, out] : std::vector<std::pair<int, int>>{
           {59, 300}, {60, 60}, {172800, 172800}, {172801, 300}, {0, 300}, {-5, 300}})
    EXPECT_EQ(cve::KolinkCommunicator::ClampHeartbeatSeconds(in), out) << in;
  cve::kolinkInfo::AgentCommunicationSetting setting;
  EXPECT_EQ(cve::HeartbeatSecondsOf(setting), 900) << "push mode with the defaults";
  setting.CommunicationMode.value = "pull";
  // The 30 is out of range and goes through the same clamp, hence 300.
  setting.PullHeartbeatSeconds.value = 30;
  EXPECT_EQ(cve::HeartbeatSecondsOf(setting), 300);
  setting.PullHeartbeatSeconds.value = 60;
  EXPECT_EQ(cve::HeartbeatSecondsOf(setting), 60);
  setting.CommunicationMode.value = "push";
  setting.PushHeartbeatSeconds.value = 600;
  EXPECT_EQ(cve::HeartbeatSecondsOf(setting), 600) << "lower case counts as push";
}

TEST(HeartbeatInterval, BackOffWalksTheTableAndASuccessEndsIt) {
  HeartbeatTiming timing;
  timing.SetHeartbeatSeconds(300);
  // The second argument is an explicit wait in seconds; 0 leaves the choice to the normal interval
  // or the back-off.
  timing.ScheduleNextHeartbeat(true, 0);
  int backOff = -1;
  timing.GetHeartbeatBackOffTime(backOff);
  EXPECT_EQ(backOff, 0);
  EXPECT_EQ(timing.GetHeartbeatSecondsEx(), seconds(300));
  // The wait doubles with each failure from 32 up to 2048 and then stays there, whatever the
  // normal interval of 300 is. The eighth failure shows the cap.
  for (int expected : {32, 64, 128, 256, 512, 1024, 2048, 2048}) {
    timing.ScheduleNextHeartbeat(false, 0);
    EXPECT_EQ(timing.GetHeartbeatSecondsEx(), seconds(expected));
    EXPECT_EQ(timing.GetHeartbeatSecondsEx(), seconds(expected)) << "asking does not move the walk";
    timing.GetHeartbeatBackOffTime(backOff);
    EXPECT_EQ(backOff, expected);
  }
  // An explicit wait keeps the walk's position.
  timing.ScheduleNextHeartbeat(true, 5);
  // The wait is 5 although success was reported, and the back-off stays at 2048. It takes a
  // success without an explicit wait, as below, to end it.
  EXPECT_EQ(timing.NextWaitSeconds(), 5);
  timing.GetHeartbeatBackOffTime(backOff);
  EXPECT_EQ(backOff, 2048);
  timing.ScheduleNextHeartbeat(true, 0);
  EXPECT_EQ(timing.NextWaitSeconds(), 300);
  timing.GetHeartbeatBackOffTime(backOff);
  EXPECT_EQ(backOff, 0);
  int interval = 0;
  timing.GetHBInterval(interval);
  EXPECT_EQ(interval, 300);
  EXPECT_EQ(HeartbeatTiming::GetFastPathSeconds(), seconds(60));
}

TEST(HeartbeatInterval, AccelerationLastsTwiceTheNormalInterval) {
  ptime now = kNowT;
  // The clock reads now by reference, so adding to now moves the time that timing sees.
  HeartbeatTiming timing([&] { return now; });
  cve::kolinkInfo::AgentCommunicationSetting setting;
  setting.CommunicationMode.value = "PULL";
  setting.PullHeartbeatSeconds.value = 300;

  timing.SetAccelerationStart(now - seconds(10));
  EXPECT_EQ(timing.GetAcceleratedHBInterval(setting), 0) << "nothing pending";
  // Asking with nothing pending also clears the start, so it has to be set again once content is
  // pending.
  EXPECT_TRUE(timing.accelerationStart().is_not_a_date_time());

  timing.SetContentPending(true);
  EXPECT_EQ(timing.GetAcceleratedHBInterval(setting), 0) << "pending, not started";
  timing.SetAccelerationStart(now - seconds(10));
  EXPECT_EQ(timing.GetAcceleratedHBInterval(setting), 60);
  // Acceleration began 10 s before now, so this makes 599 s of the 600 allowed (twice 300). One
  // more second reaches the limit, and the query that finds this clears the start.
  now += seconds(589);
  EXPECT_EQ(timing.GetAcceleratedHBInterval(setting), 60);
  now += seconds(1);
  EXPECT_EQ(timing.GetAcceleratedHBInterval(setting), 0);
  EXPECT_TRUE(timing.accelerationStart().is_not_a_date_time());
}

TEST(HeartbeatInterval, FailedContentItemsBackOffForAnHour) {
  ptime now = kNowT;
  HeartbeatTiming timing([&] { return now; });
  // An age of exactly 3600 s still holds; 3601 s has expired.
  timing.AddFailedItem({"defs", false, now - seconds(3600)});
  timing.AddFailedItem({"engine", false, now - seconds(3601)});
  timing.AddFailedItem({"engine", false, now - seconds(10)});
  timing.AddFailedItem({"released", true, now});
  timing.AddFailedItem({"future", false, now + seconds(60)});
  timing.AddFailedItem({"undated", false, ptime()});
  // 1 means the item is still held back, 0 that a released record was found, and 2 that no valid
  // record is left. The lookup wants the whole name, so "def" does not find "defs".
  EXPECT_EQ(timing.HandleFailed("defs"), 1);
  EXPECT_EQ(timing.HandleFailed("def"), 2);
  EXPECT_EQ(timing.HandleFailed("engine"), 1) << "the expired record goes, the next one holds";
  EXPECT_EQ(timing.HandleFailed("released"), 0);
  // The first query used up the released record, so the second finds none.
  EXPECT_EQ(timing.HandleFailed("released"), 2);
  EXPECT_EQ(timing.HandleFailed("future"), 2) << "a failure time later than now counts as expired";
  EXPECT_EQ(timing.HandleFailed("undated"), 2);
  std::vector<std::string> left;
  for (const auto& item : timing.FailedItems()) left.push_back(item.moniker);
  // Queries drop expired and released records as they meet them; what is left are the two that
  // still hold.
  EXPECT_EQ(left, (std::vector<std::string>{"defs", "engine"}));
}

TEST(HeartbeatInterval, DownloadTimeComesFromTheQueueOrNow) {
  ptime now = kNowT;
  HeartbeatTiming timing([&] { return now; });
  cve::kolinkInfo::AgentCommunicationSetting setting;
  setting.RandomizationRange.value = 300;
  // Returns 1 with the start filled in for a queued item and 0 for one not queued. Another value,
  // as for "odd", yields no valid time.
  auto queued = [&](const std::string& name, ptime& start) {
    if (name == "UpdateContent") {
      start = now + seconds(77);
      return 1;
    }
    return name == "odd" ? 5 : 0;
  };
  // A queued start is taken as it is, with or without randomization.
  EXPECT_EQ(timing.GetDownloadTime("UpdateContent", true, setting, queued), now + seconds(77));
  EXPECT_EQ(timing.GetDownloadTime("UpdateContent", false, setting, queued), now + seconds(77));
  EXPECT_TRUE(timing.GetDownloadTime("odd", false, setting, queued).is_not_a_date_time());
  EXPECT_EQ(timing.GetDownloadTime("ClientPackageUpgrade", false, setting, queued), now);
  const ptime random = timing.GetDownloadTime("ClientPackageUpgrade", true, setting, queued);
  EXPECT_GE(random, now);
  // The offset lies from 0 up to but not including the range, so now + 300 s is never returned.
  EXPECT_LT(random, now + seconds(300));
  setting.RandomizationEnabled.value = 0;
  EXPECT_EQ(timing.GetDownloadTime("ClientPackageUpgrade", true, setting, queued), now);
  setting.RandomizationEnabled.value = 1;
  setting.RandomizationRange.value = 0;
  EXPECT_EQ(timing.GetDownloadTime("x", true, setting, {}), now) << "no range, no offset (no division by zero)";
}

TEST(HeartbeatStatus, ComparesWhereAndHowTheServerWasReached) {
  cve::HeartbeatStatus a, b;
  a.port = 443;
  b.serverAddress = "elsewhere";
  // Port and address already differ here, but they do not count while neither side is connected.
  EXPECT_TRUE(a == b) << "both not connected";
  a.connected = true;
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(b == a) << "a not-connected record equals only a not-connected one";
  b = a;
  b.serverAddress = "other";
  b.connectedTime = "later";
  // The address and the connection time are not part of the comparison, so a change in these alone
  // is no new status.
  EXPECT_TRUE(a == b);
  b = a;
  b.pushMode = !a.pushMode;
  EXPECT_TRUE(a != b);
  b = a;
  b.protocol = "HTTPS";
  EXPECT_FALSE(a == b);
  // The plus turns each lambda into a plain function pointer. Lambdas have distinct types, and the
  // list needs a single one.
  for (auto change : {+[](cve::HeartbeatStatus& s) { s.priorityBlockIndex = 1; },
                      +[](cve::HeartbeatStatus& s) { s.serverIndex = 1; },
                      +[](cve::HeartbeatStatus& s) { s.port = 8443; }}) {
    b = a;
    change(b);
    EXPECT_NE(a == b, a != b);
    EXPECT_TRUE(a != b);
  }
}

}  // namespace
