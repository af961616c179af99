/*
 * Decides at a timer check whether a scan starts now, working on values read and written through a
 * ScheduleStore. IsItTime asks in a fixed order: a forced start, the schedule's own minute, a
 * missed occurrence, then a postponed start. GetScheduleTime must run before the second and third,
 * which work on the time it fills in. The branches share LastStart, which keeps an occurrence from
 * starting twice and is the point missed ones are counted from, and the delay values, which a
 * start clears.
 */
#include "daemon/timer/schedule.h"

#include <random>
#include <string>

#include "base/registry/regutil.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/vtime.h"

namespace {

// Read through AsInt this becomes -1, the unset minute of ScheduleTime, so an absent MinOfDay
// leaves the schedule without a start minute.
constexpr DWORD kNone = 0xFFFFFFFFu;
constexpr time_t kDay = 86400;
constexpr time_t kWeek = 7 * kDay;
// A start inside this many seconds of the last one is the same occurrence.
constexpr DWORD kSameOccurrence = 299;
// The two-minute window of an occurrence.
constexpr time_t kWindowSeconds = 120;
constexpr int kMinutesPerDay = 1440;
// Months stepped over at most while counting missed monthly occurrences
// (a hundred years).
constexpr int kMaxMonthSteps = 1200;
constexpr char kMigrationKey[] = "\\Software\\Korvalis\\XInstall\\MigrateSettings\\HKEY_LOCAL_MACHINE";

std::string CTimeText(time_t when) {
  char text[64] = "";
  if (!ctime_r(&when, text)) text[0] = 0;
  return text;
}

int32_t AsInt(DWORD value) { return static_cast<int32_t>(value); }

bool DayMatches(DWORD type, const ScheduleTime& time, const struct tm& local) {
  switch (type) {
    case kScheduleDaily: return true;
    case kScheduleWeekly: return time.dayOfWeek == local.tm_wday;
    case kScheduleMonthly: return time.dayOfMonth == local.tm_mday;
    default: return false;
  }
}

void DeleteDelayValues(ScheduleStore& store) {
  for (const char* name : {"ScanDelay", "LastDelayedTime", "DelayCount", "FoundCount"}) store.Delete(name);
}

// Works on a copy, so what mktime normalises does not reach the caller. Days past the month's end
// carry over: 35 December becomes 4 January. A failure turns into 0, read as no time.
time_t MakeLocal(struct tm value) {
  time_t made = mktime(&value);
  return made == static_cast<time_t>(-1) ? 0 : made;
}

}  // namespace

void ClearScanDelay(ScheduleStore& store, bool all) {
  store.Delete("ScanDelay");
  store.Delete("LastDelayedTime");
  if (all) {
    store.Delete("DelayCount");
    store.Delete("FoundCount");
  }
}

// Keeps the clock reading, not the instant: 02:00 winter time in Berlin is 01:00 UTC, and against
// a summer reference it moves to 00:00 UTC, which reads 02:00 in summer time.
void CorrectForDaylightSaving(time_t reference, time_t* time) {
  struct tm ref {};
  struct tm at {};
  if (!localtime_r(&reference, &ref) || !localtime_r(time, &at)) return;
  if (ref.tm_isdst > 0 && at.tm_isdst <= 0) *time -= 3600;
  else if (ref.tm_isdst <= 0 && at.tm_isdst > 0) *time += 3600;
}

void RandomizeScheduleTime(uint32_t seed, DWORD bits, DWORD type, DWORD dayRange, DWORD weekStart, DWORD weekEnd,
                           DWORD monthRange, ScheduleTime* time) {
  // A bad range stops all draws, even those whose bit is not set. The limits also make one wrap
  // enough below: a minute moves by at most 719, less than a day.
  if (dayRange < 2 || dayRange > 720 || weekStart > 6 || weekEnd > 6 || monthRange < 1 || monthRange > 28) return;
  std::mt19937 draw(seed);
  // Drawn before the bits are looked at, so a seed gives the same minute shift whichever day bits
  // are set.
  const bool later = (draw() & 1) != 0;
  const uint32_t minuteDraw = draw();

  if (bits & kRandomizeWeekDay) {
    // Uniform over start..end, wrapping over Saturday to Sunday.
    const uint32_t days = weekEnd >= weekStart ? weekEnd - weekStart + 1 : (7 - weekStart) + weekEnd + 1;
    // The configured week day is replaced, not shifted. Start 5 and end 1 give 2 + 1 + 1 = 4 days,
    // and the draws 0..3 become 5, 6, 0, 1.
    time->dayOfWeek = static_cast<int32_t>((weekStart + draw() % days) % 7);
  }
  if (bits & kRandomizeMonthDay) {
    const int32_t r = static_cast<int32_t>(draw() % (monthRange + 1));
    int32_t& day = time->dayOfMonth;
    if (later) {
      day += r;
      if (day > 28) day -= 28;
    } else {
      // Wraps within 1..28, days that exist in every month: day 5 less 7 becomes 26, and day 5
      // less 5 becomes 28, since r < day keeps 0 out.
      day = r < day ? day - r : day - r + 28;
    }
  }
  // Comes after the day draws because a shift across midnight must carry the day already drawn
  // with it.
  if (bits & kRandomizeMinute) {
    const int32_t r = static_cast<int32_t>(minuteDraw % dayRange);
    int32_t& minute = time->minute;
    if (later) {
      minute += r;
      if (minute >= kMinutesPerDay) {
        minute -= kMinutesPerDay;
        if (type == kScheduleWeekly) time->dayOfWeek = (time->dayOfWeek + 1) % 7;
        if (type == kScheduleMonthly) time->dayOfMonth = time->dayOfMonth % 28 + 1;
      }
    } else if (r <= minute) {
      minute -= r;
    } else {
      // Minute 30 less 50 becomes 1420, 23:40 of the day before, so Sunday 0 turns into Saturday 6
      // and day 1 into (1 + 26) % 28 + 1 = 28.
      minute = minute - r + kMinutesPerDay;
      if (type == kScheduleWeekly) time->dayOfWeek = (time->dayOfWeek + 6) % 7;
      if (type == kScheduleMonthly) time->dayOfMonth = (time->dayOfMonth + 26) % 28 + 1;
    }
  }
}

bool GetScheduleTime(ScheduleStore& store, uint32_t seed, ScheduleTime* out) {
  out->minute = AsInt(store.Get("MinOfDay", kNone));
  out->dayOfWeek = AsInt(store.Get("DayOfWeek", 0));
  out->dayOfMonth = AsInt(store.Get("DayOfMonth", 0));
  const bool randomized = store.Get("RandomizeDayEnabled", 0) == 1 || store.Get("RandomizeWeekEnabled", 0) == 1 ||
                          store.Get("RandomizeMonthEnabled", 0) == 1;
  if (randomized) {
    const DWORD generate = store.Get("RandomizationGenerate", 0);
    if (generate) {
      const DWORD monthRange = store.Get("RandomizeMonthRange", 10);
      const DWORD weekEnd = store.Get("RandomizeWeekEnd", 5);
      const DWORD weekStart = store.Get("RandomizeWeekStart", 1);
      const DWORD dayRange = store.Get("RandomizeDayRange", 60);
      const DWORD type = store.Get("Type", 0);
      RandomizeScheduleTime(seed, generate, type, dayRange, weekStart, weekEnd, monthRange, out);
      store.Set("RandomizedMinOfDay", static_cast<DWORD>(out->minute));
      store.Set("RandomizedDayOfWeek", static_cast<DWORD>(out->dayOfWeek));
      store.Set("RandomizedDayOfMonth", static_cast<DWORD>(out->dayOfMonth));
      // Cleared after the results are stored, so a stop in between leads to a fresh draw and not
      // to reading values that were not written.
      store.Set("RandomizationGenerate", 0);
    } else {
      out->minute = AsInt(store.Get("RandomizedMinOfDay", kNone));
      out->dayOfWeek = AsInt(store.Get("RandomizedDayOfWeek", 0));
      out->dayOfMonth = AsInt(store.Get("RandomizedDayOfMonth", 0));
    }
  }
  return out->minute != -1;
}

time_t GetNextStartTime(const ScheduleTime& time, time_t from, DWORD type) {
  if (time.minute < 0 || time.minute >= kMinutesPerDay) return 0;
  struct tm at {};
  if (!localtime_r(&from, &at)) return 0;
  // Date and daylight-saving state stay those of `from`.
  at.tm_hour = time.minute / 60;
  at.tm_min = time.minute % 60;
  at.tm_sec = 0;
  switch (type) {
    case kScheduleWeekly:
      // Lands in the Sunday-based week of `from`, possibly behind it: from Wednesday 16 December,
      // Sunday gives 16 + 0 - 3 = 13, then 20 with the added week.
      at.tm_mday += time.dayOfWeek - at.tm_wday;
      if (MakeLocal(at) < from) at.tm_mday += 7;
      break;
    case kScheduleMonthly:
      at.tm_mday = time.dayOfMonth;
      if (MakeLocal(at) < from) at.tm_mon += 1;
      break;
    case kScheduleDaily:
      if (MakeLocal(at) < from) at.tm_mday += 1;
      break;
    default:
      break;
  }
  return MakeLocal(at);
}

// Counts the occurrences since the last start, or since creation. One late start is granted when
// the latest is still inside its time window, or when a scan that ran before missed more than
// AllowSkipEvent; otherwise the count goes to SkipEvent.
int MissedEvents(ScheduleStore& store, time_t now, const ScheduleTime& time) {
  if (store.Get("MissedEventEnabled", 0) == 0) return 0;
  time_t lastStart = store.Get("LastStart", 0);
  const DWORD localCreated = store.Get("LocalCreated", 0);
  const time_t created = localCreated ? localCreated : store.Get("Created", 0);
  const DWORD type = store.Get("Type", 0);
  const DWORD allowSkip = store.AllowSkipEvent();

  if (lastStart != 0 && lastStart < created) {
    Real_dprintf(
        "MissedEvents: Created time greater than Last Start time. This means the Schedueled Scan is updated.\n");
    // The first start after the edit takes the place of the last one, so the old schedule's
    // occurrences are not counted. Edited on the 12th at noon, daily 02:00: the first missed is
    // the 14th.
    lastStart = GetNextStartTime(time, created, type);
    if (lastStart == 0) {
      Real_dprintf("MissedEvents: Could not get valid first start time after an update. tCSR=%ld\n",
                   static_cast<long>(created));
      return 0;
    }
  }
  if (now < lastStart) {
    Real_dprintf("MissedEvents: Invalid time.\n");
    return 0;
  }

  time_t first = 0;
  bool ranBefore = false;
  if (lastStart != 0) {
    CorrectForDaylightSaving(now, &lastStart);
    // The two minutes step past the occurrence that ran. From exactly 02:00, GetNextStartTime
    // would return that same 02:00; from 02:02 it returns the next day's.
    first = GetNextStartTime(time, lastStart + kWindowSeconds, type);
    ranBefore = true;
  } else {
    if (store.MigratingSettings()) {
      Real_dprintf("MissedEvents: LastStart == 0, VelRoam processing GRC.dat\n");
      return 0;
    }
    if (created == 0) {
      Real_dprintf("MissedEvents: No last start and create time. \n");
      return 0;
    }
    first = GetNextStartTime(time, created, type);
    if (first == 0) {
      Real_dprintf("MissedEvents: Could not get valid first start time. tCSR=%ld\n", static_cast<long>(created));
      return 0;
    }
  }
  if (first == 0 || !(first < now)) return 0;

  time_t latest = 0;
  time_t window = 0;
  time_t skipped = 0;  // occurrences after the first one
  switch (type) {
    case kScheduleDaily:
      // Last start on the 11th at 02:00, now the 14th at 10:00: the first missed is the 12th, so
      // skipped is 2, latest is the 14th at 02:00 and missed becomes 3.
      skipped = (now - first) / kDay;
      latest = first + skipped * kDay;
      window = static_cast<time_t>(store.Get("TimeWindowDaily", 0)) * 3600;
      break;
    case kScheduleWeekly:
      skipped = (now - first) / kWeek;
      latest = first + skipped * kWeek;
      window = static_cast<time_t>(store.Get("TimeWindowWeekly", 0)) * kDay;
      break;
    case kScheduleMonthly: {
      latest = first;
      const int days = GetDaysInMonth(first);
      if (days > 0 && now - first > days * kDay) {
        // Months differ in length, so they are stepped one at a time until the next step would
        // reach now.
        for (int step = 0; step < kMaxMonthSteps; ++step) {
          const int length = GetDaysInMonth(latest);
          if (length <= 0) break;
          const time_t next = latest + length * kDay;
          if (!(next < now)) break;
          latest = next;
          ++skipped;
        }
      }
      window = static_cast<time_t>(store.Get("TimeWindowMonthly", 0)) * kDay;
      break;
    }
    default:
      break;
  }
  const DWORD missed = static_cast<DWORD>(skipped + 1);
  if (now < latest + window) {
    store.Set("SkipEvent", 0);
    return 1;
  }
  // With a limit of 3, three missed occurrences are skipped and the fourth brings a late start; a
  // limit of 0 turns this rule off.
  if (ranBefore && allowSkip != 0 && allowSkip < missed) {
    store.Set("SkipEvent", 0);
    return 1;
  }
  store.Set("SkipEvent", missed);
  return 0;
}

time_t GetDelayedScanTime(ScheduleStore& store, time_t now) {
  const DWORD lastDelayed = store.Get("LastDelayedTime", kNone);
  const DWORD delay = store.Get("ScanDelay", 0);
  if (delay == 0 || lastDelayed == kNone) return 0;
  time_t delayed = static_cast<time_t>(lastDelayed) + static_cast<time_t>(delay) * 60;
  CorrectForDaylightSaving(now, &delayed);
  return delayed;
}

int MissedEvent_DelayedSchedule(ScheduleStore& store, time_t now, time_t delayed) {
  if (store.Get("MissedEventEnabled", 0) == 0 || delayed <= 0) return 0;
  if (now < static_cast<time_t>(store.Get("LastStart", 0))) {
    Real_dprintf("MissedEvent_DelayedSchedule: Invalid time.\n");
    return 0;
  }
  time_t window = 0;
  switch (store.Get("Type", 0)) {
    case kScheduleWeekly: window = static_cast<time_t>(store.Get("TimeWindowWeekly", 0)) * kDay; break;
    case kScheduleMonthly: window = static_cast<time_t>(store.Get("TimeWindowMonthly", 0)) * kDay; break;
    case kScheduleDaily: window = static_cast<time_t>(store.Get("TimeWindowDaily", 0)) * 3600; break;
    default: break;
  }
  // Picks up where the regular two minutes end, with both bounds exclusive: a start due at 10:30
  // with a 4-hour window qualifies between 10:32 and 14:32.
  return (delayed + kWindowSeconds < now && now < delayed + kWindowSeconds + window) ? 1 : 0;
}

int IsItTime(ScheduleStore& store, time_t now, uint32_t seed) {
  if (store.Get("Enabled", 1) == 0) return 0;
  if (store.Get("YES", 0) == 1) {
    // Reset before the start is reported, so one request gives one start. LastStart is left alone,
    // so a forced start does not count as an occurrence.
    store.Set("YES", 0);
    ClearScanDelay(store, true);
    return 1;
  }
  ScheduleTime time;
  if (GetScheduleTime(store, seed, &time)) {
    struct tm local {};
    if (!localtime_r(&now, &local)) return 0;
    const int32_t current = local.tm_hour * 60 + local.tm_min;
    if (time.minute <= current && current <= time.minute + 1) {
      if (!DayMatches(store.Get("Type", 0), time, local)) return 0;
      // The subtraction is unsigned: a LastStart 10 seconds ahead of now wraps to a huge
      // difference and does not hold the start back, while one 60 seconds ago does.
      if (static_cast<DWORD>(static_cast<DWORD>(now) - store.Get("LastStart", 0)) <= kSameOccurrence) return 0;
      Real_dprintf("IsItTime: Running Schedule EVENT curTime = %s\n", CTimeText(now).c_str());
      ClearScanDelay(store, true);
      store.Set("LastStart", static_cast<DWORD>(now));
      return 1;
    }
    if (MissedEvents(store, now, time)) {
      Real_dprintf("IsItTime: Running MISSED EVENT schedule scan at curTime = %s\n", CTimeText(now).c_str());
      DeleteDelayValues(store);
      store.Set("LastStart", static_cast<DWORD>(now));
      return 1;
    }
  }
  const time_t delayed = GetDelayedScanTime(store, now);
  if (delayed == 0) return 0;
  const time_t minute = now / 60;
  const time_t delayedMinute = delayed / 60;
  if (delayedMinute <= minute && minute <= delayedMinute + 1) {
    Real_dprintf("IsItTime: Running delayed scan at DelayedScheduleTime = %s ", CTimeText(delayed).c_str());
  } else if (MissedEvent_DelayedSchedule(store, now, delayed)) {
    Real_dprintf("IsItTime: Running MISSED EVENT delayed scan at DelayedScheduleTime = %s ",
                 CTimeText(delayed).c_str());
  } else {
    return 0;
  }
  Real_dprintf("curTime = %s\n", CTimeText(now).c_str());
  ClearScanDelay(store, false);
  store.Set("LastStart", static_cast<DWORD>(now));
  return 1;
}

RegistryScheduleStore::RegistryScheduleStore(HKEY scanKey) {
  HKEY schedule = 0;
  if (scanKey && RegOpenKeyExUtf8(scanKey, "Schedule", 0, 0, &schedule) == ERROR_SUCCESS) schedule_ = schedule;
}

RegistryScheduleStore::~RegistryScheduleStore() {
  if (schedule_) RegCloseKey(schedule_);
}

DWORD RegistryScheduleStore::Get(const char* name, DWORD defaultValue) {
  DWORD value = 0;
  return QueryRegDwordUtf8(schedule_, name, &value) == ERROR_SUCCESS ? value : defaultValue;
}

void RegistryScheduleStore::Set(const char* name, DWORD value) {
  SetKeyValueIfChangedUtf8(schedule_, name, &value, sizeof value, REG_DWORD);
}

void RegistryScheduleStore::Delete(const char* name) { RegDeleteValueUtf8(schedule_, name); }

DWORD RegistryScheduleStore::AllowSkipEvent() { return GetRegDwordUtf8(hMainKey, "AllowSkipEvent", 3); }

bool RegistryScheduleStore::MigratingSettings() {
  HKEY key = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, kMigrationKey, 0, 0, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

int IsItTime(HKEY scanKey) {
  RegistryScheduleStore store(scanKey);
  if (!store.Opened()) return 0;
  const time_t now = time(nullptr);
  // The time is also the seed, so two scans with the same settings that ask for a draw in the same
  // second get the same shift.
  return IsItTime(store, now, static_cast<uint32_t>(now));
}
