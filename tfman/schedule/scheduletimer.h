// Schedule timers and their worker threads. A CTfScheduleTimer holds the
// delay until its next event and the interval between later events, and
// lets one thread block until the event is due; a CTfScheduler owns a
// worker thread that waits on one timer and runs one work function each
// time it fires. Workers stop at their interruption point, the wait: a
// stop request ends the wait at once, while a running work function (a
// whole update) runs to its end first.
//
// Delays computed from the update schedule and the wall clock are waited
// as they are; the documented fixed waits (the start-up delay and its
// interval) are armed with setNextTimeScaled and run on the scaled wait
// clock (KOR_TIME_SCALE, base/platform/waitclock.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tfman/schedule/eventscheduler.h"

namespace tfman {

inline constexpr uint32_t kTfTimerCancelled = 0xFFFFFFFFu;
inline constexpr int32_t kTfWaitStopped = 1;

class IScheduleTimer {
 public:
  // Copies the current delay and interval; 0.
  virtual int32_t GetTimes(uint32_t* next, uint32_t* interval) = 0;
  // Blocks until the next event: 0 when it is due, kTfWaitStopped when
  // `stop` was requested first.
  virtual int32_t Wait(std::stop_token stop) = 0;
  int32_t Wait() { return Wait(std::stop_token()); }
  // Delay and interval computed anew from the update schedule; wakes the waiter.
  virtual int32_t Refresh() = 0;
  virtual ~IScheduleTimer() = default;
};

class CTfScheduleTimer : public IScheduleTimer {
 public:
  // `scheduler` (not owned) is what Refresh computes from.
  explicit CTfScheduleTimer(CTfEventScheduler* scheduler);

  int32_t GetTimes(uint32_t* next, uint32_t* interval) override;
  using IScheduleTimer::Wait;
  int32_t Wait(std::stop_token stop) override;
  int32_t Refresh() override;

  // The first event `next` seconds after the waiter takes it up, then one
  // every `interval` seconds; only the last of several settings counts.
  void setNextTime(uint32_t next, uint32_t interval);
  // The same for documented fixed waits: both run on the scaled clock.
  void setNextTimeScaled(uint32_t next, uint32_t interval);
  // Next and interval become kTfTimerCancelled (the wait restarts with
  // about 49.7 days); 0.
  int32_t cancel();
  int32_t calculateTimes(uint32_t* next, uint32_t* interval);

  uint32_t getRetryWindow();
  void setRetryWindow(uint32_t seconds);
  int64_t getRetryStart();
  void setRetryStart(int64_t seconds);

 private:
  void storeLocked(uint32_t next, uint32_t interval, bool fresh, bool scaled);

  std::mutex lock_;
  std::condition_variable wake_;
  uint32_t next_ = 0;
  uint32_t interval_ = 0;
  bool fresh_ = false;
  bool scaled_ = false;
  // Every change of next or interval; the waiter restarts only on a change.
  uint64_t generation_ = 0;
  CTfEventScheduler* scheduler_;
  uint32_t retryWindow_ = 0;
  int64_t retryStart_ = 0;
};

class CTfScheduler {
 public:
  using WorkFunction = std::function<int32_t()>;

  CTfScheduler() = default;
  ~CTfScheduler();
  CTfScheduler(const CTfScheduler&) = delete;
  CTfScheduler& operator=(const CTfScheduler&) = delete;

  // 22 for a null timer; a running worker is stopped first; 12 when no
  // thread starts; else 0.
  int32_t start(IScheduleTimer* timer, WorkFunction work);
  // Interrupts the worker at its wait and joins it (after a running work
  // function returned); 0.
  int32_t stop();

 private:
  void work(std::stop_token stop);

  std::mutex threadLock_;
  std::unique_ptr<std::jthread> thread_;
  WorkFunction work_;
  IScheduleTimer* timer_ = nullptr;
};

}  // namespace tfman
