// The periodic scheduler and the queued task manager: waits asked before
// each run, triggers, no overlapping runs, a clean end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bexutil/scheduler.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

// Waits (at most 10 s) until the predicate holds.
template <typename P>
bool EventuallyT(P predicate) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(Scheduler, AsksTheIntervalBeforeEveryRunAndNeverOverlaps) {
  std::atomic<int> runs{0}, asked{0}, inside{0}, overlap{0};
  util::Scheduler scheduler(true);
  scheduler.Schedule(
      [&] {
        // fetch_add returns the count before this run entered, so anything but zero means another
        // run was still inside.
        if (inside.fetch_add(1) != 0) ++overlap;
        // Staying inside for 3 ms, longer than the 1 ms interval, gives a second run time to
        // collide if the scheduler allowed it.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ++runs;
        --inside;
      },
      [&] {
        ++asked;
        return milliseconds(1);
      });
  ASSERT_TRUE(EventuallyT([&] { return runs >= 5; }));
  // These triggers arrive while periodic runs are going on, which is when an overlap would be
  // likeliest.
  for (int i = 0; i < 20; ++i) scheduler.TriggerInvocation(false);
  scheduler.PrepareDestroy();
  scheduler.Destroy();
  // Read after Destroy has returned, so the value must already be final.
  const int finalRuns = runs;
  EXPECT_EQ(overlap, 0);
  // The interval may be asked for without a run following, for example at the end, so the counts
  // need not be equal.
  EXPECT_GE(asked, finalRuns);
  EXPECT_TRUE(scheduler.GetNextExecutionTime().is_not_a_date_time());
  // Twenty times the interval, enough for a leftover run to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs, finalRuns) << "nothing runs after Destroy";
}

TEST(Scheduler, TriggersRunNowOrReplanFromTheCurrentInterval) {
  std::atomic<int> runs{0};
  // With an hour to wait, no run happens by itself while the test lasts, so the counter moves only
  // through triggers.
  std::atomic<int> waitSeconds{3600};
  // Declared after the variables its callbacks refer to, so it is destroyed before them.
  util::Scheduler scheduler(true);
  scheduler.Schedule([&] { ++runs; }, [&] { return seconds(waitSeconds.load()); });
  // The plan may not exist yet when Schedule returns, so the test polls for it.
  ASSERT_TRUE(EventuallyT([&] { return !scheduler.GetNextExecutionTime().is_not_a_date_time(); }));
  const auto now = boost::posix_time::microsec_clock::universal_time();
  // The bound lies 100 s below the interval, which leaves room for a slow machine.
  EXPECT_GT(scheduler.GetNextExecutionTime(), now + seconds(3500));
  EXPECT_EQ(runs, 0);

  scheduler.TriggerInvocation(false);
  ASSERT_TRUE(EventuallyT([&] { return runs == 1; }));

  waitSeconds = 7200;
  scheduler.TriggerInvocation(true);
  // The old plan lies at most 3600 s ahead, so passing the 7000 s mark proves that the interval
  // was asked for again.
  ASSERT_TRUE(EventuallyT([&] {
    return scheduler.GetNextExecutionTime() > boost::posix_time::microsec_clock::universal_time() + seconds(7000);
  }));
  EXPECT_EQ(runs, 1) << "a replan runs nothing";
  waitSeconds = 0;
  scheduler.TriggerInvocation(true);
  // The count stood at 1, so going above 3 takes at least three further runs, more than a single
  // trigger could account for.
  ASSERT_TRUE(EventuallyT([&] { return runs > 3; }));
  // Destroy from the destructor, while runs keep coming.
}

TEST(Scheduler, ThrowingTaskOrIntervalKeepsTheSchedule) {
  std::atomic<int> runs{0};
  util::Scheduler scheduler;
  scheduler.Schedule(
      [&] {
        ++runs;
        throw std::runtime_error("task failed");
      },
      [&]() -> boost::posix_time::time_duration {
        // The interval fails whenever the count is odd, so reaching four runs means getting past
        // failures after the first and third, besides the exception from each task.
        if (runs % 2) throw std::runtime_error("no interval");
        return milliseconds(1);
      });
  ASSERT_TRUE(EventuallyT([&] { return runs >= 4; }));
  scheduler.Destroy();
  // A second Destroy must be accepted without effect.
  scheduler.Destroy();
}

TEST(AsyncTaskManager, RunsEachTaskOnceAtItsStartAndReportsQueuedOnes) {
  AsyncTaskManager* manager = AsyncTaskManager::getAsyncTaskManger();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ran;
  // Builds a task that records its name and wakes the waiter. The name is copied, but the mutex,
  // condition and list are captured by reference and must outlive each queued task.
  auto task = [&](const std::string& name) {
    return boost::make_shared<boost::function<void()>>([&, name] {
      std::lock_guard<std::mutex> hold(m);
      ran.push_back(name);
      cv.notify_all();
    });
  };
  const auto now = boost::posix_time::microsec_clock::universal_time();
  ASSERT_TRUE(manager->enqueueFunction("later", now + seconds(3600), task("later")));
  ASSERT_TRUE(manager->enqueueFunction("soon", now + milliseconds(20), task("soon")));
  ASSERT_TRUE(manager->enqueueFunction("past", now - seconds(5), task("past")));
  boost::posix_time::ptime start;
  // The result is 1 for a queued name, with its start time filled in, and 0 for an unknown one.
  EXPECT_EQ(manager->getTaskStartTime("later", start), 1);
  EXPECT_EQ(start, now + seconds(3600));
  EXPECT_EQ(manager->getTaskStartTime("none", start), 0);
  {
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return ran.size() == 2; }));
    std::vector<std::string> sorted = ran;
    // Sorted because the order in which the two tasks run is not part of what is checked.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"past", "soon"})) << "both due, \"later\" not";
  }
  EXPECT_EQ(manager->getTaskStartTime("soon", start), 0) << "a task that ran is no longer queued";

  // A name queued again replaces the earlier task.
  ASSERT_TRUE(manager->enqueueFunction("later", now - seconds(1), task("again")));
  {
    std::unique_lock<std::mutex> hold(m);
    // A third entry can only be the replacement, since the task first queued under this name was
    // an hour away.
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return ran.size() == 3; }));
    EXPECT_EQ(ran.back(), "again");
  }
  EXPECT_FALSE(manager->enqueueFunction("empty", now, nullptr));

  ASSERT_TRUE(manager->enqueueFunction("dropped", now + seconds(3600), task("dropped")));
  // Shutdown drops what is still queued, and the same pointer then refuses new tasks until the
  // manager is obtained again.
  manager->shutdown();
  EXPECT_EQ(manager->getTaskStartTime("dropped", start), 0);
  EXPECT_FALSE(manager->enqueueFunction("after", now, task("after")));
  // Obtained again, the queue works anew.
  manager = AsyncTaskManager::getAsyncTaskManger();
  ASSERT_TRUE(manager->enqueueFunction("again2", now, task("again2")));
  {
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return ran.size() == 4; }));
  }
  // Ends the queue before the locals that the tasks refer to go out of scope.
  manager->shutdown();
}

}  // namespace
