/*
 * Runs work at later times in two ways. Scheduler repeats one task on its own thread and asks an
 * interval function how long to wait before each run; other threads steer that loop by setting
 * flags under lock_ and signalling wake_. AsyncTaskManager runs named functions once each, at a
 * given time, on the single worker thread of a boost::asio context. Both swallow exceptions thrown
 * by the work, so one failure does not end the thread.
 */
#include "bexutil/scheduler.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>

namespace util {

namespace {

boost::posix_time::ptime UtcNow() { return boost::posix_time::microsec_clock::universal_time(); }

}  // namespace

Scheduler::Scheduler(bool) {}

Scheduler::~Scheduler() { Destroy(); }

void Scheduler::Schedule(Task task, Interval interval) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the first valid call takes effect: a running thread, a stop request or an empty function
  // makes this return without a sign to the caller.
  if (thread_.joinable() || stopping_ || task.empty() || interval.empty()) return;
  task_ = std::move(task);
  interval_ = std::move(interval);
  // The first wait is planned here, so that the next execution time is
  // known as soon as Schedule returns.
  const boost::posix_time::time_duration wait = Plan();
  next_ = UtcNow() + wait;
  thread_ = std::thread([this, wait] { Loop(wait); });
}

// An interval function that throws, or returns a negative or special duration, counts as zero
// wait, so the task runs at once. Schedule calls this with lock_ held, so the interval function
// must not call back into the same scheduler.
boost::posix_time::time_duration Scheduler::Plan() {
  boost::posix_time::time_duration wait;
  try {
    wait = interval_();
  } catch (...) {
    wait = boost::posix_time::seconds(0);
  }
  if (wait.is_special() || wait.is_negative()) wait = boost::posix_time::seconds(0);
  return wait;
}

// Only sets a flag and wakes the loop; the task never runs on the caller's thread. Triggers that
// arrive before the loop looks merge into one.
void Scheduler::TriggerInvocation(bool reschedule) {
  std::lock_guard<std::mutex> hold(lock_);
  if (reschedule)
    replan_ = true;
  else
    runNow_ = true;
  wake_.notify_all();
}

boost::posix_time::ptime Scheduler::GetNextExecutionTime() const {
  std::lock_guard<std::mutex> hold(lock_);
  return next_;
}

// Asks the loop to stop without waiting for it. A task already running goes on to its end, and the
// next execution time becomes not_a_date_time.
void Scheduler::PrepareDestroy() {
  std::lock_guard<std::mutex> hold(lock_);
  stopping_ = true;
  next_ = boost::posix_time::ptime();
  wake_.notify_all();
}

void Scheduler::Destroy() {
  PrepareDestroy();
  // A thread cannot join itself, so when the task calls this it only requests the stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::Loop(boost::posix_time::time_duration wait) {
  std::unique_lock<std::mutex> hold(lock_);
  // The wait is measured on the steady clock, so setting the system time does not shift it. The
  // UTC value in next_ is for reporting.
  auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(wait.total_microseconds());
  while (!stopping_) {
    if (replan_) {
      replan_ = false;
      // The interval function runs unlocked so that triggers and stop requests are not held up. A
      // stop may therefore arrive meanwhile, which is why stopping_ is tested before next_ is
      // written again.
      hold.unlock();
      wait = Plan();
      hold.lock();
      due = std::chrono::steady_clock::now() + std::chrono::microseconds(wait.total_microseconds());
      if (!stopping_) next_ = UtcNow() + wait;
      continue;
    }
    if (!runNow_ && std::chrono::steady_clock::now() < due) {
      // A wake-up may be a trigger, a stop, the due time or spurious, so the loop starts over and
      // tests every condition again.
      wake_.wait_until(hold, due);
      continue;
    }
    // Cleared before the task starts, so a trigger during the run stays pending and causes another
    // run.
    runNow_ = false;
    hold.unlock();
    try {
      task_();
    } catch (...) {
      // The task reports its own failures; the schedule goes on.
    }
    hold.lock();
    // The next wait is planned after the task ends: a 10 second task with a 60 second interval
    // starts about every 70 seconds.
    replan_ = true;
  }
}

}  // namespace util

class AsyncTaskManagerImpl {
 public:
  AsyncTaskManagerImpl() : work_(boost::asio::make_work_guard(io_)), worker_([this] { io_.run(); }) {}
  ~AsyncTaskManagerImpl() {
    {
      // The lock is given up before the join below, because a handler may need it to finish.
      // Cancelled handlers return early; a function already running is waited for.
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& entry : tasks_) entry.second.timer->cancel();
      tasks_.clear();
    }
    work_.reset();
    worker_.join();
  }

  bool Enqueue(const std::string& name, const boost::posix_time::ptime& start,
               const AsyncTaskManager::Function& function) {
    if (!function || function->empty()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    auto old = tasks_.find(name);
    // A name holds at most one pending task, so a new one replaces the old.
    if (old != tasks_.end()) {
      old->second.timer->cancel();
      tasks_.erase(old);
    }
    const uint64_t id = ++lastId_;
    auto timer = std::make_shared<boost::asio::deadline_timer>(io_);
    // A special start time means now. A time already past also fires without delay.
    if (start.is_special())
      timer->expires_from_now(boost::posix_time::seconds(0));
    else
      timer->expires_at(start);
    tasks_[name] = Entry{id, start, timer};
    // The handler holds its own copies of the timer and the function, so both outlast the map
    // entry that it erases.
    timer->async_wait([this, name, id, function, timer](const boost::system::error_code& error) {
      if (error) return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto at = tasks_.find(name);
        // Cancelling cannot recall a handler that is already queued as expired. If task 1 was
        // replaced by task 2 under the same name, the late handler of 1 finds id 2 and leaves it
        // alone.
        if (at == tasks_.end() || at->second.id != id) return;
        // Removed before the function runs, and the lock is released too, so the function can
        // queue its own name again.
        tasks_.erase(at);
      }
      try {
        (*function)();
      } catch (...) {
        // A queued transfer reports its own failure.
      }
    });
    return true;
  }

  int StartTime(const std::string& name, boost::posix_time::ptime& start) {
    std::lock_guard<std::mutex> hold(lock_);
    auto at = tasks_.find(name);
    // Returns 0 and leaves start untouched when nothing is pending; a task whose function has
    // begun no longer counts.
    if (at == tasks_.end()) return 0;
    start = at->second.start;
    return 1;
  }

 private:
  struct Entry {
    uint64_t id;
    boost::posix_time::ptime start;
    std::shared_ptr<boost::asio::deadline_timer> timer;
  };
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while no timer is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex lock_;
  std::map<std::string, Entry> tasks_;
  uint64_t lastId_ = 0;
  // Must stay the last member: the thread starts in the constructor and uses the members above,
  // which are built in order of declaration.
  std::thread worker_;
};

namespace {
std::mutex managerLock;
}

AsyncTaskManager::AsyncTaskManager() = default;
AsyncTaskManager::~AsyncTaskManager() = default;

AsyncTaskManager* AsyncTaskManager::getAsyncTaskManger() {
  static AsyncTaskManager* manager = new AsyncTaskManager();  // process-wide, never freed
  std::lock_guard<std::mutex> hold(managerLock);
  // Recreates the implementation after a shutdown, so tasks can be queued again from then on.
  if (!manager->impl_) manager->impl_ = std::make_unique<AsyncTaskManagerImpl>();
  return manager;
}

bool AsyncTaskManager::enqueueFunction(const std::string& name, const boost::posix_time::ptime& start,
                                       const Function& function) {
  std::lock_guard<std::mutex> hold(managerLock);
  return impl_ && impl_->Enqueue(name, start, function);
}

int AsyncTaskManager::getTaskStartTime(const std::string& name, boost::posix_time::ptime& start) {
  std::lock_guard<std::mutex> hold(managerLock);
  return impl_ ? impl_->StartTime(name, start) : 0;
}

void AsyncTaskManager::shutdown() {
  // Declared outside the locked block so that the implementation is destroyed after managerLock is
  // released. Its destructor joins the worker, and a function there that queues another task needs
  // that lock.
  std::unique_ptr<AsyncTaskManagerImpl> stopping;
  {
    std::lock_guard<std::mutex> hold(managerLock);
    stopping = std::move(impl_);
  }
}
