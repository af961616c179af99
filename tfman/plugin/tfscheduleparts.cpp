#include "tfman/plugin/tfscheduleparts.h"

namespace {

// A timer that keeps the event scheduler it computes from alive as long as
// anyone holds the timer.
struct TfTimerOnScheduler {
  explicit TfTimerOnScheduler(std::shared_ptr<tfman::CTfEventScheduler> on)
      : scheduler(std::move(on)), timer(scheduler.get()) {}
  std::shared_ptr<tfman::CTfEventScheduler> scheduler;
  tfman::CTfScheduleTimer timer;
};

std::shared_ptr<tfman::CTfScheduleTimer> TfMakeTimerOn(const std::shared_ptr<tfman::CTfEventScheduler>& scheduler) {
  auto holder = std::make_shared<TfTimerOnScheduler>(scheduler);
  return std::shared_ptr<tfman::CTfScheduleTimer>(holder, &holder->timer);
}

}  // namespace

void TfScheduleParts::Build() {
  Release();
  auto scheduler = std::make_shared<tfman::CTfEventScheduler>();
  auto scheduleTimer = TfMakeTimerOn(scheduler);
  auto retryTimer = TfMakeTimerOn(scheduler);
  auto manager = std::make_shared<tfman::CTfScheduleMgr>(scheduler.get(), scheduleTimer.get(), retryTimer.get());
  std::lock_guard<std::mutex> hold(lock_);
  scheduler_ = std::move(scheduler);
  scheduleTimer_ = std::move(scheduleTimer);
  retryTimer_ = std::move(retryTimer);
  manager_ = std::move(manager);
}

int32_t TfScheduleParts::Start(ITfProcessor* processor, const std::string& productDir) {
  std::shared_ptr<tfman::CTfScheduleMgr> manager;
  {
    std::lock_guard<std::mutex> hold(lock_);
    manager = manager_;
  }
  if (!manager) return 1;
  manager->setTfProcessor(processor);
  return manager->start(productDir);
}

void TfScheduleParts::Release() {
  std::shared_ptr<tfman::CTfEventScheduler> scheduler;
  std::shared_ptr<tfman::CTfScheduleTimer> scheduleTimer, retryTimer;
  std::shared_ptr<tfman::CTfScheduleMgr> manager;
  {
    std::lock_guard<std::mutex> hold(lock_);
    scheduler.swap(scheduler_);
    scheduleTimer.swap(scheduleTimer_);
    retryTimer.swap(retryTimer_);
    manager.swap(manager_);
  }
  // The manager's threads end before the timers and the scheduler they use.
  if (manager) manager->stop();
  manager.reset();
  // A refresh still running elsewhere keeps the schedule timer, and through
  // it the scheduler, until it returns.
  retryTimer.reset();
  scheduleTimer.reset();
  scheduler.reset();
}

std::shared_ptr<tfman::CTfScheduleTimer> TfScheduleParts::ScheduleTimer() {
  std::lock_guard<std::mutex> hold(lock_);
  return scheduleTimer_;
}
