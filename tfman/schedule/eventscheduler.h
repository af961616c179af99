// The reader of the update schedule: whether this client has a schedule,
// seconds until the next scheduled update, the interval between updates,
// retries; the randomised start inside a window, kept in the Schedule key;
// and the minute each scheduled or retried update starts. Every computation
// takes the time "now" it works from (the current time unless given), so
// its arithmetic can be checked at any date; local times follow TZ.
// Durations that leave this class are whole seconds in unsigned 32 bits;
// schedule values in the key are minutes (LastStart since 1970 UTC, start
// minutes of the day in local time).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tfman/schedule/schedulekey.h"

namespace tfman {

using TfTime = std::chrono::system_clock::time_point;
inline TfTime TfNow() { return std::chrono::system_clock::now(); }

// Set when the last next-run computation found no recorded last start, or
// the last start older than one interval; cleared by the schedule manager.
extern std::atomic<bool> tfNoLastRun;
extern std::atomic<bool> tfRunOverdue;

inline constexpr uint32_t kTfNoMinute = 0xFFFFFFFFu;
inline constexpr int32_t kTfTimeOutOfRange = int32_t(0x80004005u);

class CTfEventScheduler {
 public:
  // `keys` (not owned) reaches the Schedule key; null: the configuration
  // service's.
  explicit CTfEventScheduler(IScheduleKeySource* keys = nullptr);
  virtual ~CTfEventScheduler();
  CTfEventScheduler(const CTfEventScheduler&) = delete;
  CTfEventScheduler& operator=(const CTfEventScheduler&) = delete;

  // Leaves both outputs untouched when the key cannot be opened.
  virtual void GetTimes(uint32_t* next, uint32_t* interval, TfTime now = TfNow());
  virtual bool IsClientScheduled();
  // Where the Schedule key is reached (the schedule manager writes its
  // defaults there).
  IScheduleKeySource& keys() { return *keys_; }

  int32_t CalculateTimeToNextUpdate(IScheduleKey& key, uint32_t* next, TfTime now = TfNow());
  bool GetTimeValues(IScheduleKey& key, uint32_t* minOfDay, uint32_t* dayOfWeek, TfTime now = TfNow());
  void GetUpdateInterval(IScheduleKey& key, uint32_t* interval);
  bool IsUpdateOverdue(IScheduleKey& key, int64_t nowSeconds);
  bool HasScheduleChanged(IScheduleKey& key);
  void GetUnscheduledTimes(uint32_t* next, uint32_t* interval, TfTime now = TfNow());
  int32_t UpdateLastTfRunTime(TfTime now = TfNow());
  bool IsScheduleEnabled();
  bool IsRetryAllowed();
  void GetRetryTimes(uint32_t* window, uint32_t* retryInterval);
  bool HasScheduleType(int32_t* hasType);

  // The window width for a schedule kind and RandomizeRange; `replaced`
  // (when given) tells that a non-zero value was out of range.
  static uint32_t RandomizeWindow(uint32_t type, uint32_t configured, bool* replaced);
  // Moves minOfDay (kTfNoMinute: the UTC minute of `now`) by an offset
  // below `range` minutes, later or earlier, drawn from the schedule's own
  // generator reseeded from `now`; weekly schedules move their day across
  // midnight. A range below 2 or above 10080 changes nothing.
  static void RandomizeStartTime(uint32_t type, uint32_t range, uint32_t* minOfDay, uint32_t* dayOfWeek,
                                 TfTime now = TfNow());
  // The move itself for the draws r1 (bit 30: later) and r2 (offset
  // floor(r2 x range / 2^31)).
  static void ApplyRandomOffset(uint32_t type, uint32_t range, uint32_t r1, uint32_t r2, uint32_t* minOfDay,
                                uint32_t* dayOfWeek);

 private:
  std::unique_ptr<IScheduleKeySource> ownedKeys_;
  IScheduleKeySource* keys_;
  std::mutex digestLock_;
  std::array<unsigned char, 16> digest_{};
};

}  // namespace tfman
