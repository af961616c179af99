#include "tfman/schedule/scheduletimer.h"

#include <chrono>
#include <system_error>

#include "base/platform/waitclock.h"
#include "tfman/settings/tflog.h"

namespace tfman {

namespace {
constexpr char kSchedulerClass[] = "CTfScheduler";
}  // namespace

CTfScheduleTimer::CTfScheduleTimer(CTfEventScheduler* scheduler) : scheduler_(scheduler) {}

int32_t CTfScheduleTimer::GetTimes(uint32_t* next, uint32_t* interval) {
  std::lock_guard<std::mutex> hold(lock_);
  if (next) *next = next_;
  if (interval) *interval = interval_;
  return 0;
}

void CTfScheduleTimer::storeLocked(uint32_t next, uint32_t interval, bool fresh, bool scaled) {
  next_ = next;
  interval_ = interval;
  if (fresh) fresh_ = true;
  scaled_ = scaled;
  ++generation_;
  wake_.notify_all();
}

void CTfScheduleTimer::setNextTime(uint32_t next, uint32_t interval) {
  std::lock_guard<std::mutex> hold(lock_);
  storeLocked(next, interval, true, false);
}

void CTfScheduleTimer::setNextTimeScaled(uint32_t next, uint32_t interval) {
  std::lock_guard<std::mutex> hold(lock_);
  storeLocked(next, interval, true, true);
}

int32_t CTfScheduleTimer::cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  storeLocked(kTfTimerCancelled, kTfTimerCancelled, false, false);
  return 0;
}

int32_t CTfScheduleTimer::calculateTimes(uint32_t* next, uint32_t* interval) {
  if (!scheduler_) return 0;
  if (scheduler_->IsClientScheduled()) scheduler_->GetTimes(next, interval);
  else scheduler_->GetUnscheduledTimes(next, interval);
  return 0;
}

int32_t CTfScheduleTimer::Refresh() {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t next = 0, interval = 0;
  calculateTimes(&next, &interval);
  storeLocked(next, interval, true, false);
  return 0;
}

int32_t CTfScheduleTimer::Wait(std::stop_token stop) {
  // The stop request wakes the waiter under the timer's lock, so it cannot
  // fall between the waiter's check and its sleep. Registered before the
  // lock is taken: a request made earlier runs the callback right here.
  std::stop_callback onStop(stop, [this] {
    std::lock_guard<std::mutex> hold(lock_);
    wake_.notify_all();
  });
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (stop.stop_requested()) return kTfWaitStopped;
    uint32_t delay = interval_;
    if (fresh_) {
      delay = next_;
      fresh_ = false;
    }
    // In unsigned 32-bit milliseconds: the cancelled value waits
    // 4294966296 ms, about 49.7 days.
    uint32_t milliseconds = delay * 1000u;
    if (scaled_) milliseconds = kor::ScaledMilliseconds(milliseconds);
    const uint64_t seen = generation_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const bool woken =
        wake_.wait_until(hold, deadline, [&] { return generation_ != seen || stop.stop_requested(); });
    if (stop.stop_requested()) return kTfWaitStopped;
    if (!woken) return 0;
  }
}

uint32_t CTfScheduleTimer::getRetryWindow() {
  std::lock_guard<std::mutex> hold(lock_);
  return retryWindow_;
}

void CTfScheduleTimer::setRetryWindow(uint32_t seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  retryWindow_ = seconds;
}

int64_t CTfScheduleTimer::getRetryStart() {
  std::lock_guard<std::mutex> hold(lock_);
  return retryStart_;
}

void CTfScheduleTimer::setRetryStart(int64_t seconds) {
  std::lock_guard<std::mutex> hold(lock_);
  retryStart_ = seconds;
}

// ---- worker ----

CTfScheduler::~CTfScheduler() {
  stop();
  work_ = nullptr;
}

int32_t CTfScheduler::start(IScheduleTimer* timer, WorkFunction work) {
  if (!timer) return 22;
  stop();
  std::lock_guard<std::mutex> hold(threadLock_);
  work_ = std::move(work);
  timer_ = timer;
  try {
    thread_ = std::make_unique<std::jthread>([this](std::stop_token stop) { this->work(stop); });
  } catch (const std::system_error&) {
    return 12;
  } catch (const std::bad_alloc&) {
    return 12;
  }
  return 0;
}

int32_t CTfScheduler::stop() {
  std::unique_ptr<std::jthread> thread;
  {
    std::lock_guard<std::mutex> hold(threadLock_);
    thread = std::move(thread_);
  }
  if (thread && thread->joinable()) {
    thread->request_stop();
    thread->join();
  }
  return 0;
}

void CTfScheduler::work(std::stop_token stop) {
  if (!timer_) return;
  for (;;) {
    if (timer_->Wait(stop) != 0) {
      TfLog(kTfLogDebug, kSchedulerClass, "%s: stop event!", "work");
      return;
    }
    const int32_t result = work_ ? work_() : 0;
    if (result != 0) TfLog(kTfLogDebug, kSchedulerClass, "%s: fail to workFunc, err:%d!", "work", int(result));
  }
}

}  // namespace tfman
