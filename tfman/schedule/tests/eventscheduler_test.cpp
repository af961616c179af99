// The schedule's next-run arithmetic as unit tables under Europe/Berlin:
// overdue runs, daily, weekly, hourly and continuous schedules, the window
// widths and the randomised start at the day and week edges, and the values
// the scheduler keeps in its key.
#include <gtest/gtest.h>

#include <climits>

#include "tfman/schedule/eventscheduler.h"
#include "tfman/schedule/tests/schedtestkit.h"

namespace {

using schedtest::Berlin;
using schedtest::MemoryKeys;
using schedtest::MinutesOf;
using tfman::CTfEventScheduler;

constexpr int kNoLastStart = INT_MIN;

struct NextRunCase {
  const char* what;
  std::map<std::string, uint32_t> values;
  std::chrono::system_clock::time_point now;
  int lastStartMinutesAgo;  // kNoLastStart: no value
  uint32_t expected;
};

TEST(TfEventScheduler, NextRunTable) {
  const auto tue0159 = Berlin(2026, 3, 10, 1, 59, 30);  // a Tuesday, CET
  const auto tue0200 = Berlin(2026, 3, 10, 2, 0, 10);
  const auto summer = Berlin(2026, 7, 15, 11, 0, 0);  // CEST: UTC is 09:00
  const NextRunCase cases[] = {
      {"daily, last start two days ago: overdue", {{"Type", 1}, {"MinOfDay", 120}}, tue0159, 2 * 1440, 1},
      {"daily at 02:00, now 01:59:30", {{"Type", 1}, {"MinOfDay", 120}}, tue0159, 60, 30},
      {"daily, ran this minute", {{"Type", 1}, {"MinOfDay", 120}}, tue0200, 0, 86400},
      {"daily, the minute without a start", {{"Type", 1}, {"MinOfDay", 120}}, tue0200, 60, 1},
      {"daily, minute passed: tomorrow", {{"Type", 1}, {"MinOfDay", 60}}, tue0159, 60, 60 * 60 + 86400 - 7170},
      {"daily in summer time uses local time", {{"Type", 1}, {"MinOfDay", 720}}, summer, 120, 3600},
      {"kind 3 runs like daily", {{"Type", 3}, {"MinOfDay", 120}}, tue0159, 60, 30},
      {"weekly, ran this minute", {{"Type", 2}, {"MinOfDay", 120}, {"DayOfWeek", 2}}, tue0200, 0, 604800},
      {"weekly tomorrow, seconds not subtracted", {{"Type", 2}, {"MinOfDay", 60}, {"DayOfWeek", 3}}, tue0159, 1440,
       (1440 + 60 - 119) * 60},
      {"weekly today, minute passed", {{"Type", 2}, {"MinOfDay", 60}, {"DayOfWeek", 2}}, tue0159, 1440,
       (7 * 1440 + 60 - 119) * 60},
      {"weekly Saturday from Tuesday", {{"Type", 2}, {"MinOfDay", 0}, {"DayOfWeek", 6}}, tue0159, 1440,
       (4 * 1440 - 119) * 60},
      {"weekly Sunday from Tuesday", {{"Type", 2}, {"MinOfDay", 0}, {"DayOfWeek", 0}}, tue0159, 1440,
       (5 * 1440 - 119) * 60},
      {"weekly, last start eight days ago: overdue", {{"Type", 2}, {"MinOfDay", 0}, {"DayOfWeek", 0}}, tue0159,
       8 * 1440, 1},
      {"hourly, 20 minutes after the last start", {{"Type", 4}, {"FrequencyInterval", 60}}, tue0159, 20, 2400},
      {"hourly every 3 hours", {{"Type", 4}, {"FrequencyInterval", 180}}, tue0159, 100, 80 * 60},
      {"continuous, 10 minutes after", {{"Type", 5}}, tue0159, 10, 300},
      {"continuous, 16 minutes after: overdue", {{"Type", 5}}, tue0159, 16, 1},
      {"hourly, last start in the future", {{"Type", 4}}, tue0159, -30, 1},
      {"continuous, last start in the future", {{"Type", 5}}, tue0159, -30, 1},
      {"daily, last start in the future: not overdue", {{"Type", 1}, {"MinOfDay", 120}}, tue0159, -30, 30},
      {"no last start: at once", {{"Type", 1}, {"MinOfDay", 120}}, tue0159, kNoLastStart, 1},
      {"no start minute: in an hour", {{"Type", 1}}, tue0159, 60, 3600},
      {"a start minute past the day never goes negative", {{"Type", 1}, {"MinOfDay", 5000}}, tue0159, 60,
       5000 * 60 - 7170},
  };
  for (const NextRunCase& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryKeys keys;
    keys.values = c.values;
    keys.values["RandomizeEnabled"] = 0;
    if (c.lastStartMinutesAgo != kNoLastStart) keys.values["LastStart"] = MinutesOf(c.now) - c.lastStartMinutesAgo;
    CTfEventScheduler scheduler(&keys);
    uint32_t next = 7, interval = 7;
    scheduler.GetTimes(&next, &interval, c.now);
    EXPECT_EQ(next, c.expected);
  }
}

TEST(TfEventScheduler, OverdueFlagsAndIntervals) {
  const auto now = Berlin(2026, 3, 10, 1, 59, 30);
  MemoryKeys keys;
  keys.values = {{"Type", 4}, {"FrequencyInterval", 90}};
  CTfEventScheduler scheduler(&keys);
  auto key = keys.Open(false);
  uint32_t interval = 0;
  scheduler.GetUpdateInterval(*key, &interval);
  EXPECT_EQ(interval, 5400u);
  for (auto [type, seconds] : {std::pair{5u, 900u}, {2u, 604800u}, {1u, 86400u}, {9u, 86400u}}) {
    keys.values["Type"] = type;
    scheduler.GetUpdateInterval(*key, &interval);
    EXPECT_EQ(interval, seconds);
  }

  keys.values = {{"Type", 1}};
  tfman::tfNoLastRun = false;
  tfman::tfRunOverdue = false;
  const int64_t seconds = std::chrono::system_clock::to_time_t(now);
  EXPECT_TRUE(scheduler.IsUpdateOverdue(*key, seconds));
  EXPECT_TRUE(tfman::tfNoLastRun);
  EXPECT_FALSE(tfman::tfRunOverdue);
  keys.values["LastStart"] = MinutesOf(now) - 1440;  // a day and 30 seconds ago
  EXPECT_TRUE(scheduler.IsUpdateOverdue(*key, seconds));
  EXPECT_TRUE(tfman::tfRunOverdue);
  tfman::tfRunOverdue = false;
  keys.values["LastStart"] = uint32_t((seconds - 86400) / 60);
  EXPECT_FALSE(scheduler.IsUpdateOverdue(*key, (seconds - 86400) / 60 * 60 + 86400));  // exactly one interval
  EXPECT_FALSE(scheduler.IsUpdateOverdue(*key, -1));
  EXPECT_FALSE(tfman::tfRunOverdue);
}

TEST(TfEventScheduler, WindowWidths) {
  struct Width {
    uint32_t type, configured, width;
    bool replaced;
  } widths[] = {
      {1, 0, 120, false},   {2, 0, 4320, false},   {3, 0, 120, false},   {4, 0, 30, false},
      {5, 0, 7, false},     {7, 0, 120, false},    {1, 60, 60, false},   {1, 720, 720, false},
      {1, 721, 120, true},  {1, 59, 120, true},    {2, 700, 4320, true}, {2, 1440, 1440, false},
      {2, 4321, 4320, true}, {4, 30, 30, true},    {4, 660, 660, false}, {4, 661, 30, true},
      {5, 61, 7, true},     {5, 1, 1, false},      {3, 500, 120, false}, {0, 9999, 120, false},
  };
  for (const Width& w : widths) {
    SCOPED_TRACE(std::to_string(w.type) + "/" + std::to_string(w.configured));
    bool replaced = !w.replaced;
    EXPECT_EQ(CTfEventScheduler::RandomizeWindow(w.type, w.configured, &replaced), w.width);
    EXPECT_EQ(replaced, w.replaced);
  }
}

TEST(TfEventScheduler, RandomisingAtTheDayAndWeekEdges) {
  const uint32_t later = 0x40000000u, earlier = 0;
  struct Move {
    const char* what;
    uint32_t type, range, r1, r2, minOfDay, day, wantMinute, wantDay;
  } moves[] = {
      {"weekly 1400 later by 100: next day", 2, 200, later, 1u << 30, 1400, 6, 60, 0},
      {"weekly 30 earlier by 60: Sunday to Saturday", 2, 120, earlier, 1u << 30, 30, 0, 1410, 6},
      {"daily keeps its day", 1, 200, later, 1u << 30, 1400, 3, 60, 3},
      {"daily earlier keeps its day", 1, 120, earlier, 1u << 30, 30, 3, 1410, 3},
      {"largest draw: range - 1", 1, 120, later, 0x7FFFFFFFu, 0, 0, 119, 0},
      {"zero offset", 2, 4320, later, 0, 700, 4, 700, 4},
      {"weekly three days later", 2, 4320, later, 0x7FFFFFFFu, 1439, 5, (1439 + 4319) % 1440, 1},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.what);
    uint32_t minute = m.minOfDay, day = m.day;
    CTfEventScheduler::ApplyRandomOffset(m.type, m.range, m.r1, m.r2, &minute, &day);
    EXPECT_EQ(minute, m.wantMinute);
    EXPECT_EQ(day, m.wantDay);
  }

  const auto now = Berlin(2026, 3, 10, 1, 59, 30);
  for (uint32_t range : {0u, 1u, 10081u}) {
    uint32_t minute = 500, day = 2;
    CTfEventScheduler::RandomizeStartTime(2, range, &minute, &day, now);
    EXPECT_EQ(minute, 500u);
  }
  // Seeded from "now": the same time gives the same start, within the window.
  uint32_t a = 600, b = 600, dayA = 1, dayB = 1;
  CTfEventScheduler::RandomizeStartTime(1, 120, &a, &dayA, now);
  CTfEventScheduler::RandomizeStartTime(1, 120, &b, &dayB, now);
  EXPECT_EQ(a, b);
  EXPECT_LE(a, 600u + 119);
  EXPECT_GE(a, 600u - 119);
  // No start minute: the UTC minute of now (00:59) is the centre.
  uint32_t none = tfman::kTfNoMinute, day = 0;
  CTfEventScheduler::RandomizeStartTime(1, 2, &none, &day, now);
  EXPECT_TRUE(none == 59 || none == 58 || none == 60) << none;
}

TEST(TfEventScheduler, RandomisedStartIsKeptUntilTheSettingsChange) {
  schedtest::LogLines log;
  const auto now = Berlin(2026, 3, 10, 1, 59, 30);
  MemoryKeys keys;
  keys.values = {{"Type", 2}, {"DayOfWeek", 3}, {"RandomizeRange", 700}, {"RandomizationGenerate", 5}};
  CTfEventScheduler scheduler(&keys);
  auto key = keys.Open(false);
  uint32_t minute = 0, day = 0;
  // No MinOfDay: the current UTC minute is randomised (RandomizeEnabled
  // defaults to 1 when choosing the start).
  EXPECT_TRUE(scheduler.GetTimeValues(*key, &minute, &day, now));
  EXPECT_TRUE(log.Has("0 tfman.CTfEventScheduler GetTimeValues: TFMan: invalid value for randomization range, "
                      "using default.   Type: weekly   Policy Value: 700   Default Value: 4320\n"));
  EXPECT_EQ(keys.Get("RandomizationGenerate"), 0u);
  EXPECT_EQ(keys.Get("RandomizedMinOfDay"), minute);
  EXPECT_EQ(keys.Get("RandomizedDayOfWeek"), day);

  // Unchanged settings: the stored start is used, nothing rewritten.
  keys.values["RandomizationGenerate"] = 5;
  keys.values["RandomizedMinOfDay"] = 77;
  EXPECT_TRUE(scheduler.GetTimeValues(*key, &minute, &day, now + std::chrono::minutes(3)));
  EXPECT_EQ(minute, 77u);
  EXPECT_EQ(keys.Get("RandomizationGenerate"), 5u);

  // A new RandomizeRange is noticed even while MinOfDay is -1 (its eight
  // digits push the range past the text's first twenty characters).
  keys.values["RandomizeRange"] = 2000;
  EXPECT_TRUE(scheduler.GetTimeValues(*key, &minute, &day, now));
  EXPECT_EQ(keys.Get("RandomizationGenerate"), 0u);

  // After a restart (a new scheduler) the first computation randomises anew.
  keys.values["RandomizationGenerate"] = 5;
  CTfEventScheduler restarted(&keys);
  EXPECT_TRUE(restarted.GetTimeValues(*key, &minute, &day, now));
  EXPECT_EQ(keys.Get("RandomizationGenerate"), 0u);

  // Randomising off: the configured minute as it stands.
  keys.values = {{"Type", 1}, {"MinOfDay", 300}, {"RandomizeEnabled", 0}};
  EXPECT_TRUE(scheduler.GetTimeValues(*key, &minute, &day, now));
  EXPECT_EQ(minute, 300u);
  keys.values.erase("MinOfDay");
  EXPECT_FALSE(scheduler.GetTimeValues(*key, &minute, &day, now));
}

TEST(TfEventScheduler, UnscheduledClientsRetriesAndTheKeyItself) {
  schedtest::LogLines log;
  const auto now = Berlin(2026, 3, 10, 1, 59, 30);
  MemoryKeys keys;
  keys.exists = false;
  CTfEventScheduler scheduler(&keys);

  EXPECT_FALSE(scheduler.IsClientScheduled());
  uint32_t next = 7, interval = 7;
  scheduler.GetTimes(&next, &interval, now);
  EXPECT_EQ(next, 7u);  // no key: untouched
  EXPECT_TRUE(scheduler.IsScheduleEnabled());
  EXPECT_TRUE(scheduler.IsRetryAllowed());
  uint32_t window = 0, retry = 0;
  scheduler.GetRetryTimes(&window, &retry);
  EXPECT_EQ(window, 86400u);
  EXPECT_EQ(retry, 3600u);
  int32_t hasType = 0;
  EXPECT_TRUE(scheduler.HasScheduleType(&hasType));
  EXPECT_EQ(hasType, 0);
  for (int i = 0; i < 20; ++i) {
    scheduler.GetUnscheduledTimes(&next, &interval, now);
    EXPECT_EQ(next % 60, 0u);
    EXPECT_LT(next, 240u * 60);
    EXPECT_EQ(interval, 28800u);
  }

  EXPECT_EQ(scheduler.UpdateLastTfRunTime(now), 0);  // creates the key
  EXPECT_EQ(keys.Get("LastStart"), MinutesOf(now));
  EXPECT_EQ(scheduler.UpdateLastTfRunTime(std::chrono::system_clock::from_time_t(-120)), tfman::kTfTimeOutOfRange);
  EXPECT_TRUE(log.Has("UpdateLastTfRunTime: UpdateLastTfRunTime: current system time out of range"));

  keys.values["LastStart"] = MinutesOf(now) - 100;
  scheduler.GetUnscheduledTimes(&next, &interval, now);
  EXPECT_EQ(next, 28800u - 6000);
  keys.values["LastStart"] = MinutesOf(now) - 480;
  scheduler.GetUnscheduledTimes(&next, &interval, now);
  EXPECT_EQ(next, 1u);

  log.Clear();
  EXPECT_FALSE(scheduler.IsClientScheduled());
  EXPECT_TRUE(log.Has("0 tfman.CTfEventScheduler IsClientScheduled: Client does NOT have a TF schedule"));
  keys.values = {{"Type", 4}, {"Enabled", 0}, {"AllowRetry", 0}, {"RetryWindow", 120}, {"RetryInterval", 30}};
  EXPECT_TRUE(scheduler.IsClientScheduled());
  EXPECT_TRUE(log.Has("IsClientScheduled: Client has a TF schedule"));
  EXPECT_FALSE(scheduler.IsScheduleEnabled());
  EXPECT_FALSE(scheduler.IsRetryAllowed());
  scheduler.GetRetryTimes(&window, &retry);
  EXPECT_EQ(window, 7200u);
  EXPECT_EQ(retry, 1800u);
  EXPECT_FALSE(scheduler.HasScheduleType(&hasType));
  EXPECT_EQ(hasType, 1);
}

}  // namespace
