// Schedule timers and workers: the last of several settings wins once,
// cancel and Refresh restart a waiting worker, workers stop at their wait,
// and failures of the work function are only logged. Fixed waits run on the
// scaled clock, so the tests wait milliseconds for documented seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/platform/waitclock.h"
#include "testkit/process.h"
#include "tfman/schedule/scheduletimer.h"
#include "tfman/schedule/tests/schedtestkit.h"

namespace {

using namespace std::chrono_literals;
using tfman::CTfScheduler;
using tfman::CTfScheduleTimer;

class TfScheduleTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { kor::SetTimeScale(1000); }  // a documented second is a millisecond
  void TearDown() override { kor::SetTimeScale(1); }
};

TEST_F(TfScheduleTimerTest, TheLastSettingWinsOnce) {
  CTfScheduleTimer timer(nullptr);
  timer.setNextTimeScaled(7200, 7200);
  timer.setNextTimeScaled(1, 7200);
  uint32_t next = 0, interval = 0;
  timer.GetTimes(&next, &interval);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(interval, 7200u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(timer.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the first setting would take 7.2 s

  // The next wait is a whole interval: still waiting when it is stopped.
  std::atomic<int> result{-1};
  std::jthread waiter([&](std::stop_token stop) { result = timer.Wait(stop); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result.load(), -1);
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(result.load(), tfman::kTfWaitStopped);
}

TEST_F(TfScheduleTimerTest, WorkerRunsAfterTheDelayAndStopsAtItsWait) {
  schedtest::LogLines log;
  CTfScheduleTimer timer(nullptr);
  timer.setNextTimeScaled(60, 216000);  // the start-up arming: 60 ms here, then 216 s
  std::atomic<int> runs{0};
  CTfScheduler worker;
  ASSERT_EQ(worker.start(&timer, [&] { return ++runs == 1 ? 5 : 0; }), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() == 1; }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Has("0 tfman.CTfScheduler work: fail to workFunc, err:5!"); }));
  // Arming again wakes the worker with the new first delay.
  timer.setNextTimeScaled(1, 216000);
  ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(worker.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log.Has("0 tfman.CTfScheduler work: stop event!"));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(worker.stop(), 0);  // nothing running
}

TEST_F(TfScheduleTimerTest, CancelRestartsTheWaitWithTheCancelledInterval) {
  CTfScheduleTimer timer(nullptr);
  timer.setNextTimeScaled(7200, 7200);
  std::atomic<int> runs{0};
  CTfScheduler worker;
  ASSERT_EQ(worker.start(&timer, [&] { return ++runs, 0; }), 0);
  EXPECT_EQ(timer.cancel(), 0);
  uint32_t next = 0, interval = 0;
  timer.GetTimes(&next, &interval);
  EXPECT_EQ(next, tfman::kTfTimerCancelled);
  EXPECT_EQ(interval, tfman::kTfTimerCancelled);
  // A cancelled timer is not scaled: it next fires after about 49.7 days.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs.load(), 0);
  worker.stop();
  EXPECT_EQ(runs.load(), 0);

  timer.setRetryWindow(7200);
  timer.setRetryStart(1773104370);
  EXPECT_EQ(timer.getRetryWindow(), 7200u);
  EXPECT_EQ(timer.getRetryStart(), 1773104370);
}

TEST_F(TfScheduleTimerTest, RefreshComputesFromTheScheduleAndWakesTheWorker) {
  schedtest::MemoryKeys keys;
  tfman::CTfEventScheduler scheduler(&keys);
  CTfScheduleTimer timer(&scheduler);
  timer.setNextTime(216000, 216000);  // a long unscaled wait
  std::atomic<int> runs{0};
  CTfScheduler worker;
  ASSERT_EQ(worker.start(&timer, [&] { return ++runs, 0; }), 0);

  // A continuous schedule whose last start is 16 minutes old is overdue:
  // the refreshed delay is 1 second, and the waiting worker takes it up.
  keys.values = {{"Type", 5}, {"RandomizeEnabled", 0},
                 {"LastStart", schedtest::MinutesOf(std::chrono::system_clock::now()) - 16}};
  EXPECT_EQ(timer.Refresh(), 0);
  uint32_t next = 0, interval = 0;
  timer.GetTimes(&next, &interval);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(interval, 900u);
  ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() == 1; }));

  // No schedule: the unscheduled times (8 hours apart).
  keys.values = {{"LastStart", schedtest::MinutesOf(std::chrono::system_clock::now()) - 600}};
  timer.Refresh();
  timer.GetTimes(&next, &interval);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(interval, 28800u);
  worker.stop();
}

TEST_F(TfScheduleTimerTest, StartRefusesANullTimerAndRestarts) {
  // The timer outlives its worker: the worker stops before it goes.
  CTfScheduleTimer timer(nullptr);
  std::atomic<int> first{0}, second{0};
  CTfScheduler worker;
  EXPECT_EQ(worker.start(nullptr, [] { return 0; }), 22);
  timer.setNextTimeScaled(3600, 3600);
  ASSERT_EQ(worker.start(&timer, [&] { return ++first, 0; }), 0);
  ASSERT_EQ(worker.start(&timer, [&] { return ++second, 0; }), 0);  // stops the first worker
  timer.setNextTimeScaled(1, 3600);
  ASSERT_TRUE(testkit::WaitUntil([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
}

}  // namespace
