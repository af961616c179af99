// When a scheduled scan is due. A schedule is a set of DWORD values under
// the "Schedule" subkey of the scan's key: a start minute of the day on a
// daily, weekly or monthly rhythm, a start postponed by the user, missed
// occurrences that may still start late, and start times shifted by a
// random amount drawn once and then kept. Every routine takes "now", so the
// decisions can be replayed at any time of any day.
#pragma once

#include <time.h>

#include <cstdint>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

// The values one decision reads and writes. The daemon's store works on a
// scan's Schedule subkey and the product key; tests give one of memory.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  // A Schedule value, or `defaultValue` when absent.
  virtual DWORD Get(const char* name, DWORD defaultValue) = 0;
  virtual void Set(const char* name, DWORD value) = 0;
  virtual void Delete(const char* name) = 0;
  // The product key's AllowSkipEvent (default 3).
  virtual DWORD AllowSkipEvent() = 0;
  // True while settings are being migrated (the migration key exists).
  virtual bool MigratingSettings() = 0;
};

// Schedule types.
inline constexpr DWORD kScheduleDaily = 1;
inline constexpr DWORD kScheduleWeekly = 2;
inline constexpr DWORD kScheduleMonthly = 3;

// Bits of RandomizationGenerate.
inline constexpr DWORD kRandomizeMinute = 0x1;
inline constexpr DWORD kRandomizeWeekDay = 0x10;
inline constexpr DWORD kRandomizeMonthDay = 0x100;

// The minute, day of the week and day of the month of a schedule.
struct ScheduleTime {
  int32_t minute = -1;     // 0..1439, -1: none
  int32_t dayOfWeek = 0;   // 0 Sunday .. 6 Saturday
  int32_t dayOfMonth = 0;  // 1..31
};

// 1 when the scan is to start now; records the start (LastStart) and
// clears what the start consumed. `seed` feeds a draw of randomised values
// when one is requested (the daemon passes the current time).
int IsItTime(ScheduleStore& store, time_t now, uint32_t seed);

// The start minute and days, drawn anew when RandomizationGenerate asks for
// it; true when a start minute is set.
bool GetScheduleTime(ScheduleStore& store, uint32_t seed, ScheduleTime* out);

// Shifts the minute and days by random amounts within the ranges; nothing
// changes when a range or week day is out of bounds (day range 2..720, week
// days 0..6, month range 1..28).
void RandomizeScheduleTime(uint32_t seed, DWORD bits, DWORD type, DWORD dayRange, DWORD weekStart, DWORD weekEnd,
                           DWORD monthRange, ScheduleTime* time);

// The first start of the schedule at or after `from`; 0 when it cannot be
// represented.
time_t GetNextStartTime(const ScheduleTime& time, time_t from, DWORD type);

// 1 when an occurrence missed while the daemon was down is to start now.
int MissedEvents(ScheduleStore& store, time_t now, const ScheduleTime& time);

// The start time of a postponed scan, 0 when none.
time_t GetDelayedScanTime(ScheduleStore& store, time_t now);

// 1 when a postponed start that was missed is still inside the schedule's
// time window.
int MissedEvent_DelayedSchedule(ScheduleStore& store, time_t now, time_t delayed);

// Moves `*time` by an hour when it and `reference` lie on different sides
// of a daylight-saving change.
void CorrectForDaylightSaving(time_t reference, time_t* time);

// Deletes ScanDelay and LastDelayedTime, with `all` also DelayCount and
// FoundCount.
void ClearScanDelay(ScheduleStore& store, bool all);

// The daemon's store over the Schedule subkey of an open scan key (no
// "Common" fallback: an absent value is its default).
class RegistryScheduleStore : public ScheduleStore {
 public:
  explicit RegistryScheduleStore(HKEY scanKey);
  ~RegistryScheduleStore() override;
  RegistryScheduleStore(const RegistryScheduleStore&) = delete;
  RegistryScheduleStore& operator=(const RegistryScheduleStore&) = delete;
  bool Opened() const { return schedule_ != 0; }

  DWORD Get(const char* name, DWORD defaultValue) override;
  void Set(const char* name, DWORD value) override;
  void Delete(const char* name) override;
  DWORD AllowSkipEvent() override;
  bool MigratingSettings() override;

 private:
  HKEY schedule_ = 0;
};

// The timer's question about a scan key: 0 when its Schedule subkey cannot
// be opened.
int IsItTime(HKEY scanKey);
