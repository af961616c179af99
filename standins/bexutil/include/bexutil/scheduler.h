// Periodic tasks and queued one-shot tasks of the utility library.
//
// util::Scheduler runs one task again and again on a thread of its own,
// asking an interval functor before each wait how long to wait; runs never
// overlap (one thread). AsyncTaskManager is the process-wide queue of named
// one-shot tasks, each run once at its start time on the one worker thread.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace util {

class Scheduler {
 public:
  using Task = boost::function<void()>;
  using Interval = boost::function<boost::posix_time::time_duration()>;

  // The argument is kept for the callers' sake: the scheduler always runs
  // its task on a thread of its own.
  explicit Scheduler(bool ownThread = true);
  // Destroys when the caller did not.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread: wait interval(), run task, again, until destroyed.
  // A second call is ignored. An exception out of the task or the functor
  // is swallowed (the next round comes as usual).
  void Schedule(Task task, Interval interval);
  // false: run the task now (after a run in progress); true: plan the next
  // run anew from the functor's current value.
  void TriggerInvocation(bool reschedule);
  // UTC time of the next run; not-a-date-time before Schedule or after
  // destruction.
  boost::posix_time::ptime GetNextExecutionTime() const;
  // No new run starts after this.
  void PrepareDestroy();
  // PrepareDestroy, then waits for a run in progress and joins the thread.
  // Never call it from the task itself.
  void Destroy();

 private:
  void Loop(boost::posix_time::time_duration firstWait);
  // The functor's wait; 0 for a failure or a negative or special value.
  boost::posix_time::time_duration Plan();

  Task task_;
  Interval interval_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;
  bool runNow_ = false;
  bool replan_ = false;
  boost::posix_time::ptime next_;
};

}  // namespace util

class AsyncTaskManagerImpl;

class AsyncTaskManager {
 public:
  using Function = boost::shared_ptr<boost::function<void()>>;

  // The process-wide queue (so spelled), started on first use and again
  // after shutdown.
  static AsyncTaskManager* getAsyncTaskManger();

  // Queues a function to run once at `start` (UTC; at once when past or
  // not a date). A task name already queued is replaced. False after
  // shutdown or for an empty function.
  bool enqueueFunction(const std::string& name, const boost::posix_time::ptime& start, const Function& function);
  // 0 no task of that name queued (or running), 1 with its start time.
  int getTaskStartTime(const std::string& name, boost::posix_time::ptime& start);
  // Drops the queued tasks, waits for a running one and stops the worker.
  void shutdown();

 private:
  AsyncTaskManager();
  ~AsyncTaskManager();
  friend class AsyncTaskManagerImpl;
  std::unique_ptr<AsyncTaskManagerImpl> impl_;
};
