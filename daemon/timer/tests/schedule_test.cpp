// The schedule decisions over a store in memory, at fixed local times in
// Europe/Berlin (daylight saving from the last Sunday of March to the last
// Sunday of October).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon/timer/schedule.h"

namespace {

// Plays the registry subkey in memory. An absent name yields the caller's default, so a case lists
// just the values that matter to it: without "Enabled" a scan counts as enabled, without
// "MissedEventEnabled" no missed occurrence is made up for.
class MemoryStore : public ScheduleStore {
 public:
  std::map<std::string, DWORD> values;
  DWORD allowSkip = 3;
  bool migrating = false;

  DWORD Get(const char* name, DWORD defaultValue) override {
    auto found = values.find(name);
    return found == values.end() ? defaultValue : found->second;
  }
  void Set(const char* name, DWORD value) override { values[name] = value; }
  void Delete(const char* name) override { values.erase(name); }
  DWORD AllowSkipEvent() override { return allowSkip; }
  bool MigratingSettings() override { return migrating; }
  // Tells a deleted value from one set to 0, which Get cannot do when its default is 0.
  bool Has(const char* name) const { return values.count(name) != 0; }
};

// Pins the process's time zone for the length of a test, because localtime_r and mktime in the
// schedule code depend on it, and puts the previous one back so that later tests are not affected.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // Copied before setenv, which may overwrite or move the text getenv returned. hadTz_ keeps an
    // unset TZ apart from an empty one, as the two are restored differently.
    savedTz_ = old ? old : "";
    hadTz_ = old != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r need not look at TZ again by itself, so the change is made known here and again
    // after the restore.
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

// A local time in Berlin (the system decides daylight saving).
time_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm at {};
  at.tm_year = year - 1900;
  at.tm_mon = month - 1;
  at.tm_mday = day;
  at.tm_hour = hour;
  at.tm_min = minute;
  at.tm_sec = second;
  // 02:00 on 25 October 2026 occurs twice in Berlin. Either one reads as hour 2, so the case for
  // that day holds whichever mktime picks.
  at.tm_isdst = -1;
  return mktime(&at);
}

DWORD Secs(time_t t) { return static_cast<DWORD>(t); }

// 2026-12-14 is a Monday.
time_t Dec(int day, int hour, int minute) { return Local(2026, 12, day, hour, minute); }

struct Check {
  time_t now;
  int expected;
};

// One scenario: the store's content, the checks run on it and what must be left. The defaulted
// members may be dropped from the end, but a case that sets allowSkip has to write out `after` and
// `gone` before it, as {} if empty.
struct Case {
  const char* name;
  std::map<std::string, DWORD> values;
  std::vector<Check> checks;  // on one store, in order
  std::map<std::string, DWORD> after = {};  // values expected afterwards
  std::vector<std::string> gone = {};       // values expected deleted
  DWORD allowSkip = 3;
  bool migrating = false;
};

// Runs the whole decision, with a case for each branch or limit of interest. Besides the answer,
// the values left in the store are compared where a case lists them, since a right answer with a
// wrong LastStart would spoil the next check.
TEST_F(Schedule, IsItTimeCases) {
  // What GetDelayedScanTime gets for an absent LastDelayedTime; a stored one must act the same and
  // give no postponed start.
  const DWORD none = 0xFFFFFFFF;
  // The expected SkipEvent counts are the whole periods since the first missed start, plus one.
  // For AllowSkipEvent 0 the last start is 1 December, so the first missed is the 2nd; from there
  // to the 14th at 10:00 are 12 full days, hence 13. In the case of several missed months, 10
  // August leads to 10 September and three steps to 10 December, hence 4, which stays under the
  // limit of 5 and so brings no start.
  const std::vector<Case> cases = {
      {"daily 02:00 starts once in its two-minute window",
       {{"Type", 1}, {"MinOfDay", 120}, {"ScanDelay", 5}, {"DelayCount", 2}},
       {{Dec(14, 2, 0), 1}, {Dec(14, 2, 1), 0}, {Dec(14, 2, 2), 0}},
       {{"LastStart", Secs(Dec(14, 2, 0))}},
       {"ScanDelay", "DelayCount"}},
      {"daily 02:00 checked first at 02:01", {{"Type", 1}, {"MinOfDay", 120}}, {{Dec(14, 2, 1), 1}}},
      {"daily 02:00 checked first at 02:02", {{"Type", 1}, {"MinOfDay", 120}}, {{Dec(14, 2, 2), 0}}},
      {"weekly Wednesday: not on Tuesday, then on Wednesday",
       {{"Type", 2}, {"MinOfDay", 600}, {"DayOfWeek", 3}},
       {{Dec(15, 10, 0), 0}, {Dec(16, 10, 0), 1}}},
      {"monthly 16th", {{"Type", 3}, {"MinOfDay", 600}, {"DayOfMonth", 16}}, {{Dec(15, 10, 0), 0}, {Dec(16, 10, 1), 1}}},
      {"another type never matches the minute", {{"Type", 7}, {"MinOfDay", 600}}, {{Dec(15, 10, 0), 0}}},
      {"disabled wins over YES", {{"Enabled", 0}, {"YES", 1}}, {{Dec(15, 10, 0), 0}}},
      {"YES starts at any time and resets itself",
       {{"YES", 1}, {"FoundCount", 1}},
       {{Dec(15, 13, 37), 1}, {Dec(15, 13, 38), 0}},
       {{"YES", 0}},
       {"FoundCount"}},
      {"missed an hour ago, window 4 hours",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"TimeWindowDaily", 4},
        {"LastStart", Secs(Dec(13, 2, 0))}},
       {{Dec(14, 3, 0), 1}},
       {{"SkipEvent", 0}, {"LastStart", Secs(Dec(14, 3, 0))}}},
      {"missed, but missed events are off",
       {{"Type", 1}, {"MinOfDay", 120}, {"TimeWindowDaily", 4}, {"LastStart", Secs(Dec(13, 2, 0))}},
       {{Dec(14, 3, 0), 0}}},
      {"missed, window over", {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"TimeWindowDaily", 4},
                               {"LastStart", Secs(Dec(13, 2, 0))}},
       {{Dec(14, 7, 0), 0}},
       {{"SkipEvent", 1}}},
      {"three days missed, AllowSkipEvent 3: skipped",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"LastStart", Secs(Dec(11, 2, 0))}},
       {{Dec(14, 10, 0), 0}},
       {{"SkipEvent", 3}}},
      {"four days missed, AllowSkipEvent 3: started",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"LastStart", Secs(Dec(10, 2, 0))}},
       {{Dec(14, 10, 0), 1}},
       {{"SkipEvent", 0}}},
      {"AllowSkipEvent 0 never starts late",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"LastStart", Secs(Dec(1, 2, 0))}},
       {{Dec(14, 10, 0), 0}},
       {{"SkipEvent", 13}},
       {},
       0},
      {"edited after its last run: counted from the first start after the edit",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"LastStart", Secs(Dec(4, 2, 0))},
        {"LocalCreated", Secs(Dec(12, 12, 0))}, {"Created", 1}},
       {{Dec(14, 10, 0), 0}},
       {{"SkipEvent", 1}}},
      {"never ran: created two days ago, no window",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"Created", Secs(Dec(12, 12, 0))}},
       {{Dec(14, 10, 0), 0}},
       {{"SkipEvent", 2}}},
      {"never ran, no created time", {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}}, {{Dec(14, 10, 0), 0}},
       {},
       {"SkipEvent"}},
      {"never ran while settings migrate",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"TimeWindowDaily", 12},
        {"Created", Secs(Dec(13, 12, 0))}},
       {{Dec(14, 3, 0), 0}},
       {},
       {"SkipEvent"},
       3,
       true},
      {"weekly missed within its window of days",
       {{"Type", 2}, {"MinOfDay", 120}, {"DayOfWeek", 1}, {"MissedEventEnabled", 1}, {"TimeWindowWeekly", 2},
        {"LastStart", Secs(Dec(7, 2, 0))}},
       {{Dec(15, 10, 0), 1}}},
      {"monthly missed within its window of days",
       {{"Type", 3}, {"MinOfDay", 120}, {"DayOfMonth", 10}, {"MissedEventEnabled", 1}, {"TimeWindowMonthly", 5},
        {"LastStart", Secs(Local(2026, 11, 10, 2, 0))}},
       {{Dec(14, 10, 0), 1}}},
      {"monthly, several months missed",
       {{"Type", 3}, {"MinOfDay", 120}, {"DayOfMonth", 10}, {"MissedEventEnabled", 1},
        {"LastStart", Secs(Local(2026, 8, 10, 2, 0))}},
       {{Dec(14, 10, 0), 0}},
       {{"SkipEvent", 4}},
       {},
       5},
      {"a last start in the future is refused",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"TimeWindowDaily", 24},
        {"LastStart", Secs(Dec(20, 2, 0))}},
       {{Dec(14, 10, 0), 0}}},
      {"postponed 30 minutes at 10:00: 10:30 and 10:31 start, once",
       {{"ScanDelay", 30}, {"LastDelayedTime", Secs(Dec(14, 10, 0))}, {"DelayCount", 1}},
       {{Dec(14, 10, 30), 1}},
       {{"LastStart", Secs(Dec(14, 10, 30))}, {"DelayCount", 1}},
       {"ScanDelay", "LastDelayedTime"}},
      {"postponed, second minute", {{"ScanDelay", 30}, {"LastDelayedTime", Secs(Dec(14, 10, 0))}},
       {{Dec(14, 10, 31), 1}}},
      {"postponed, missed by a minute", {{"ScanDelay", 30}, {"LastDelayedTime", Secs(Dec(14, 10, 0))}},
       {{Dec(14, 10, 32), 0}}},
      {"postponed and missed, inside the daily window",
       {{"Type", 1}, {"MissedEventEnabled", 1}, {"TimeWindowDaily", 4}, {"ScanDelay", 30},
        {"LastDelayedTime", Secs(Dec(14, 10, 0))}},
       {{Dec(14, 12, 0), 1}}},
      {"no postponement without LastDelayedTime", {{"ScanDelay", 30}, {"LastDelayedTime", none}}, {{Dec(14, 10, 0), 0}}},
      {"daily 02:00 on the day summer time ends",
       {{"Type", 1}, {"MinOfDay", 120}, {"LastStart", Secs(Local(2026, 10, 24, 2, 0))}},
       {{Local(2026, 10, 25, 2, 0), 1}}},
      {"missed across the spring change, inside the window",
       {{"Type", 1}, {"MinOfDay", 120}, {"MissedEventEnabled", 1}, {"TimeWindowDaily", 4},
        {"LastStart", Secs(Local(2026, 3, 28, 2, 0))}},
       {{Local(2026, 3, 29, 4, 30), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.values = c.values;
    store.allowSkip = c.allowSkip;
    store.migrating = c.migrating;
    // Checks share the store, so later ones see what earlier ones wrote: after the start at 02:00
    // the check at 02:01 finds a LastStart 60 seconds old, within the 299, and answers 0.
    for (size_t i = 0; i < c.checks.size(); ++i) {
      EXPECT_EQ(IsItTime(store, c.checks[i].now, 7), c.checks[i].expected) << "check " << i;
    }
    // 0xDEAD is not an expected value in the table, so a value that is missing fails the
    // comparison.
    for (const auto& [name, value] : c.after) EXPECT_EQ(store.Get(name.c_str(), 0xDEAD), value) << name;
    for (const std::string& name : c.gone) EXPECT_FALSE(store.Has(name.c_str())) << name;
  }
}

TEST_F(Schedule, NextStartAndDaylightSaving) {
  ScheduleTime two;
  two.minute = 120;
  // From a winter afternoon to the night summer time starts: the date's
  // daylight-saving state is kept, so 02:00 winter time is 03:00 summer time.
  EXPECT_EQ(GetNextStartTime(two, Local(2026, 3, 28, 12, 0), kScheduleDaily), Local(2026, 3, 29, 3, 0));
  // A start exactly at `from` counts as the next one; a minute later it moves to the next day.
  EXPECT_EQ(GetNextStartTime(two, Local(2026, 12, 14, 2, 0), kScheduleDaily), Local(2026, 12, 14, 2, 0));
  EXPECT_EQ(GetNextStartTime(two, Local(2026, 12, 14, 2, 1), kScheduleDaily), Local(2026, 12, 15, 2, 0));
  ScheduleTime weekly = two;
  weekly.dayOfWeek = 1;  // Monday
  EXPECT_EQ(GetNextStartTime(weekly, Local(2026, 12, 14, 3, 0), kScheduleWeekly), Local(2026, 12, 21, 2, 0));
  EXPECT_EQ(GetNextStartTime(weekly, Local(2026, 12, 13, 3, 0), kScheduleWeekly), Local(2026, 12, 14, 2, 0));
  ScheduleTime monthly = two;
  monthly.dayOfMonth = 10;
  // The 10th has passed, so the month goes up to 12, counted from 0, and mktime carries that into
  // January 2027.
  EXPECT_EQ(GetNextStartTime(monthly, Local(2026, 12, 14, 3, 0), kScheduleMonthly), Local(2027, 1, 10, 2, 0));
  // Type 9 takes no branch, so 02:00 of the same date comes back although it lies an hour before
  // `from`.
  EXPECT_EQ(GetNextStartTime(two, Local(2026, 12, 14, 3, 0), 9), Local(2026, 12, 14, 2, 0));
  ScheduleTime unset;
  EXPECT_EQ(GetNextStartTime(unset, Local(2026, 12, 14, 3, 0), kScheduleDaily), 0);

  time_t winter = Local(2026, 1, 10, 12, 0);
  time_t summer = Local(2026, 7, 10, 12, 0);
  time_t t = winter;
  CorrectForDaylightSaving(summer, &t);
  EXPECT_EQ(t, winter - 3600);
  t = summer;
  CorrectForDaylightSaving(winter, &t);
  EXPECT_EQ(t, summer + 3600);
  t = summer;
  CorrectForDaylightSaving(summer + 86400, &t);
  EXPECT_EQ(t, summer);
}

TEST_F(Schedule, RandomisedValuesAreDrawnOnceAndKept) {
  MemoryStore store;
  store.values = {{"MinOfDay", 600}, {"DayOfWeek", 3}, {"Type", 2}, {"RandomizeWeekEnabled", 1},
                  {"RandomizationGenerate", kRandomizeMinute | kRandomizeWeekDay}, {"RandomizeDayRange", 30}};
  ScheduleTime first;
  ASSERT_TRUE(GetScheduleTime(store, 12345, &first));
  EXPECT_EQ(store.Get("RandomizationGenerate", 9), 0u);
  EXPECT_EQ(store.Get("RandomizedMinOfDay", 0xFFFF), static_cast<DWORD>(first.minute));
  EXPECT_EQ(store.Get("RandomizedDayOfWeek", 0xFFFF), static_cast<DWORD>(first.dayOfWeek));
  ScheduleTime again;
  // A different seed: had the values been drawn again, they could differ from the first ones.
  ASSERT_TRUE(GetScheduleTime(store, 999, &again));
  EXPECT_EQ(again.minute, first.minute);
  EXPECT_EQ(again.dayOfWeek, first.dayOfWeek);

  // Without any Randomize...Enabled the stored schedule holds.
  MemoryStore plain;
  plain.values = {{"MinOfDay", 600}, {"RandomizationGenerate", 1}};
  ASSERT_TRUE(GetScheduleTime(plain, 1, &again));
  EXPECT_EQ(again.minute, 600);
  // The request stays pending and would be served once one of the Enabled values is set to 1.
  EXPECT_EQ(plain.Get("RandomizationGenerate", 0), 1u);
}

TEST_F(Schedule, RandomizeLeavesOutOfRangeSettingsAlone) {
  // 1 and 721 are the nearest values outside 2..720. Fifty seeds are tried because a single draw
  // could leave a value unchanged by chance.
  for (DWORD dayRange : {0u, 1u, 721u}) {
    for (uint32_t seed = 0; seed < 50; ++seed) {
      ScheduleTime t;
      t.minute = 600;
      t.dayOfWeek = 3;
      t.dayOfMonth = 12;
      RandomizeScheduleTime(seed, kRandomizeMinute | kRandomizeWeekDay | kRandomizeMonthDay, kScheduleMonthly,
                            dayRange, 1, 5, 10, &t);
      EXPECT_EQ(t.minute, 600) << dayRange;
      EXPECT_EQ(t.dayOfWeek, 3);
      EXPECT_EQ(t.dayOfMonth, 12);
    }
  }
  ScheduleTime t;
  t.dayOfMonth = 12;
  // The month-day bit alone is set, yet a week end of 7 stops the draw too.
  RandomizeScheduleTime(3, kRandomizeMonthDay, kScheduleMonthly, 60, 1, 7, 10, &t);  // week end 7
  EXPECT_EQ(t.dayOfMonth, 12);
  RandomizeScheduleTime(3, kRandomizeMonthDay, kScheduleMonthly, 60, 1, 5, 29, &t);  // month range 29
  EXPECT_EQ(t.dayOfMonth, 12);
}

// Start 5 and end 1 span Friday to Monday across the end of the week, and 2000 seeds are plenty to
// hit each of the four days. With start and end both 3 the span is one day, so any draw gives 3.
TEST_F(Schedule, WeekDayDrawsWrapOverTheWeekend) {
  std::set<int> seen;
  for (uint32_t seed = 0; seed < 2000; ++seed) {
    ScheduleTime t;
    RandomizeScheduleTime(seed, kRandomizeWeekDay, kScheduleWeekly, 60, 5, 1, 10, &t);
    seen.insert(t.dayOfWeek);
    ScheduleTime same;
    RandomizeScheduleTime(seed, kRandomizeWeekDay, kScheduleWeekly, 60, 3, 3, 10, &same);
    EXPECT_EQ(same.dayOfWeek, 3);
  }
  EXPECT_EQ(seen, (std::set<int>{5, 6, 0, 1}));
}

// Drawn values stay in range, whatever the seed and the valid settings.
TEST_F(Schedule, DrawsStayInRangeOverTenThousandSeeds) {
  // A fixed seed makes the settings the same on every run, as the standard defines the sequence,
  // so a failing seed number can be reproduced.
  std::mt19937 settings(42);
  for (uint32_t seed = 0; seed < 10000; ++seed) {
    const DWORD type = 1 + settings() % 3;
    // 0..718 plus 2 covers 2..720, the whole valid range; the other settings are drawn over their
    // full ranges in the same way.
    const DWORD dayRange = 2 + settings() % 719;
    const DWORD weekStart = settings() % 7;
    const DWORD weekEnd = settings() % 7;
    const DWORD monthRange = 1 + settings() % 28;
    ScheduleTime t;
    t.minute = static_cast<int32_t>(settings() % 1440);
    t.dayOfWeek = static_cast<int32_t>(settings() % 7);
    // Stays within 1..28 because the shifts wrap in a cycle of 28 days; a day above that could end
    // up outside the range checked below.
    t.dayOfMonth = static_cast<int32_t>(1 + settings() % 28);
    const ScheduleTime before = t;
    RandomizeScheduleTime(seed, kRandomizeMinute | kRandomizeWeekDay | kRandomizeMonthDay, type, dayRange, weekStart,
                          weekEnd, monthRange, &t);
    ASSERT_GE(t.minute, 0) << seed;
    ASSERT_LT(t.minute, 1440) << seed;
    ASSERT_GE(t.dayOfWeek, 0) << seed;
    ASSERT_LE(t.dayOfWeek, 6) << seed;
    ASSERT_GE(t.dayOfMonth, 1) << seed;
    ASSERT_LE(t.dayOfMonth, 28) << seed;
    // The minute moved by less than the range, one way or the other.
    const int moved = (t.minute - before.minute + 1440) % 1440;
    ASSERT_TRUE(moved < static_cast<int>(dayRange) || 1440 - moved < static_cast<int>(dayRange)) << seed;
  }
}

}  // namespace
