// The scheduler's room for small opens beside large scans: a large scan's
// thread yields the processor (and has its priority back after), and a
// spare checker takes the device's events while a large scan runs, leaving
// once it is over; a large scan that waits for a long lane asks for no
// second spare.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "daemon/onaccess/sched/checkerslots.h"
#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/sched/scanpriority.h"
#include "daemon/onaccess/sched/spares.h"

namespace {

int OwnNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(ScanPriority, ALargeScansThreadYieldsUntilItEnds) {
  if (!ScanPriorityMovable()) GTEST_SKIP() << "a thread's priority cannot be given back here";
  std::thread([] {
    const int before = OwnNice();
    {
      const ScanPriority small(kSmallScanBytes - 1);
      EXPECT_FALSE(small.Lowered());
      EXPECT_EQ(OwnNice(), before);
    }
    for (const uint64_t bytes : {kSmallScanBytes, kLaneBytesUnknown}) {
      {
        const ScanPriority large(bytes);
        EXPECT_TRUE(large.Lowered());
        EXPECT_EQ(OwnNice(), before + kLargeScanNice);
      }
      EXPECT_EQ(OwnNice(), before);
    }
  }).join();
}

// A thread started by a checker while it scans a large file (a spare that
// stands in for it) would be born lowered and keep that for every later
// scan: a checker thread takes the process's priority as it starts.
TEST(ScanPriority, ACheckerStartedByALoweredOneTakesTheProcesssPriority) {
  if (!ScanPriorityMovable()) GTEST_SKIP() << "a thread's priority cannot be given back here";
  const int process = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  std::thread([process] {
    const ScanPriority large(kLaneBytesUnknown);
    ASSERT_TRUE(large.Lowered());
    std::thread([process] {
      EXPECT_EQ(OwnNice(), process + kLargeScanNice);  // as it was born
      TakeProcessPriority();
      EXPECT_EQ(OwnNice(), process);
      TakeProcessPriority();  // a second call changes nothing
      EXPECT_EQ(OwnNice(), process);
    }).join();
  }).join();
}

struct Runner final : CheckerRunner {
  std::vector<uint32_t> started;
  uint32_t refused = kRtsMaxThreads;  // an index whose thread does not start
  bool StartChecker(uint32_t index) override {
    started.push_back(index);
    return index != refused;
  }
  void WakeGuard() override {}
};

TEST(SparePool, ALargeScanHasASpareStandInForItsCheckerWhileItRuns) {
  SetOnAccessCheckers(4);  // two long lanes
  SetOnAccessWaitingRoom(8);
  Runner runner;
  SparePool pool(runner);
  pool.SetCheckers(4);
  const CheckerPoolScope scope(&pool);
  {
    const OnAccessLane small(1001, kSmallScanBytes - 1);
    EXPECT_TRUE(runner.started.empty());
  }
  {
    const OnAccessLane large(1001, 200u << 20);
    EXPECT_EQ(OnAccessCheckersAside(), 1u);
    ASSERT_EQ(runner.started, std::vector<uint32_t>{4});  // the first index past the checkers
  }
  EXPECT_EQ(OnAccessCheckersAside(), 0u);
  // The spare's thread leaves after its event, not replaced.
  std::thread([&] {
    pool.CheckerStarts(4);
    EXPECT_TRUE(pool.SpareLeaves());
    EXPECT_TRUE(pool.CheckerEnds(4));
  }).join();

  // A large scan that waits for a long lane stands aside once: its spare
  // stands in for the wait too.
  runner.started.clear();
  OnAccessLane a(1002), b(1003);  // the two long lanes
  ASSERT_TRUE(a.Long() && b.Long());
  ASSERT_EQ(runner.started.size(), 2u);
  {
    OnAccessLane waiter(1001, 200u << 20);
    ASSERT_FALSE(waiter.Long());
    ASSERT_EQ(runner.started.size(), 3u);
    EXPECT_EQ(waiter.AwaitLong(MonotonicNowNs() + sched::Ns(sched::Ms(20)), &pool), OnAccessLane::Wait::kTimeUp);
    EXPECT_EQ(runner.started.size(), 3u);
    EXPECT_EQ(OnAccessCheckersAside(), 3u);
  }
  // A stopped pool starts none.
  pool.Stop();
  EXPECT_FALSE(pool.StartSpare());
  SetOnAccessWaitingRoom(22);
}

// An index whose thread does not start (a spare that just left may hold it
// a moment longer) is passed over for the next.
TEST(SparePool, AnIndexThatDoesNotStartIsPassedOver) {
  Runner runner;
  runner.refused = 3;
  SparePool pool(runner);
  pool.SetCheckers(3);
  const CheckerPoolScope scope(&pool);
  const OnAccessLane large(1001, 200u << 20);
  EXPECT_EQ(runner.started, (std::vector<uint32_t>{3, 4}));
}

}  // namespace
