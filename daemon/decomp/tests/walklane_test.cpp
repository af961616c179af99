// The on-access walk's time budget: the cap and the device's deadline less
// its margin, each only shortening the other, and the short lane's CPU
// time and share of the deadline's wait (after a floor of CPU time); which
// of them are load; the long lanes, half the checkers, shared by account,
// and the wait for one.
#include "daemon/onaccess/lanes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;

// Works until the budget runs out: the thread's CPU time that took, in ms.
int64_t WorkUntilExhausted(CDecWalkBudget& budget) {
  timespec start{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  while (!budget.Exhausted()) {
  }
  timespec end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
}

TEST(WalkLane, BudgetIsTheShortestOfCapAndDeadlineAndTheShortLaneIsCpuTimeAndAShareOfTheWait) {
  const int64_t now = 1000 * kMs;
  struct Case {
    const char* name;
    uint64_t cap;
    int64_t deadline;  // 0: the device said none
    bool longLane;
    uint64_t millis;
    uint64_t cpuMillis;
    uint64_t softMillis;  // with the floor of CPU time when not 0
  } cases[] = {
      {"cap alone", 10000, 0, true, 10000, 0, 0},
      {"no cap, no deadline", 0, 0, true, 0, 0, 0},
      {"a far deadline leaves the cap", 10000, now + 30000 * kMs, true, 10000, 0, 0},
      {"a near deadline shortens it, a second kept", 10000, now + 5000 * kMs, true, 4000, 0, 0},
      {"a fifth kept of a short wait", 10000, now + 1500 * kMs, true, 1200, 0, 0},
      {"no cap: the deadline", 0, now + 20000 * kMs, true, 19000, 0, 0},
      {"a passed deadline: the first step ends it", 10000, now - 5 * kMs, true, 1, 0, 0},
      {"the short lane", 10000, 0, false, 10000, uint64_t(sched::kShortLaneCpu.count()), 0},
      {"the short lane without a cap", 0, 0, false, 0, uint64_t(sched::kShortLaneCpu.count()), 0},
      {"the short lane: a thirtieth of a full wait", 10000, now + 30000 * kMs, false, 10000, uint64_t(sched::kShortLaneCpu.count()), 1000},
      {"the short lane: less of a shorter one", 10000, now + 6000 * kMs, false, 5000, uint64_t(sched::kShortLaneCpu.count()), 200},
      {"the short lane: a passed deadline", 10000, now - 5 * kMs, false, 1, uint64_t(sched::kShortLaneCpu.count()), 0},
  };
  for (const Case& c : cases) {
    DecBudgetLimits limits;
    limits.millis = c.cap;
    OnAccessWalkTime(&limits, c.deadline, now, c.longLane);
    EXPECT_EQ(limits.millis, c.millis) << c.name;
    EXPECT_EQ(limits.cpuMillis, c.cpuMillis) << c.name;
    EXPECT_EQ(limits.softMillis, c.softMillis) << c.name;
    EXPECT_EQ(limits.softFloorCpuMillis, c.softMillis ? uint64_t(sched::kShortLaneFloorCpu.count()) : 0) << c.name;
  }
}

// The short lane's share of the wait is wall time, but it ends a walk only
// once the walking thread has had its floor of CPU time: a walk that waited
// for the processor past the share still gets to work.
TEST(WalkLane, TheShareOfTheWaitEndsAWalkOnlyAfterItsFloorOfCpuTime) {
  DecBudgetLimits limits;
  limits.softMillis = 20;
  limits.softFloorCpuMillis = 40;
  CDecWalkBudget budget(limits);
  poll(nullptr, 0, 120);
  EXPECT_FALSE(budget.Exhausted());
  EXPECT_EQ(budget.SoftMillisLeft(), 0);
  EXPECT_GT(budget.SoftFloorCpuMillisLeft(), 0);
  // What a rebuild check after the walk gets: the share spent, the floor's
  // CPU time still asked for.
  const DecBudgetLimits left = budget.LimitsLeft();
  EXPECT_EQ(left.softMillis, 1u);
  EXPECT_GT(left.softFloorCpuMillis, 0u);
  EXPECT_GE(WorkUntilExhausted(budget), 30);
  EXPECT_EQ(budget.Hit(), DecLimit::kTime);
}

// The short lane's time is the walking thread's CPU time: a walk that
// waits (for the processor, on a loaded machine) keeps it, one that works
// spends it.
TEST(WalkLane, ACpuBudgetIsSpentByWorkNotByWaiting) {
  CDecWalkBudget budget(DecBudgetLimits{0, 0, 0, 40});
  poll(nullptr, 0, 120);
  EXPECT_FALSE(budget.Exhausted());
  EXPECT_GT(budget.CpuMillisLeft(), 0);
  EXPECT_EQ(budget.MillisLeft(), -1);
  EXPECT_GE(WorkUntilExhausted(budget), 30);
  EXPECT_EQ(budget.Hit(), DecLimit::kTime);
  EXPECT_EQ(budget.CpuMillisLeft(), 0);
}

TEST(WalkLane, HalfTheCheckersWalkInTheLongLaneAndOneAccountHoldsAllButOne) {
  for (auto [checkers, lanes, mine] :
       {std::tuple{10u, 5u, 4u}, {8u, 4u, 3u}, {9u, 4u, 3u}, {2u, 1u, 1u}, {0u, 1u, 1u}, {32u, 16u, 15u}}) {
    SetOnAccessCheckers(checkers);
    EXPECT_EQ(OnAccessLongLanes(), lanes) << checkers;
    EXPECT_EQ(OnAccessLanesPerAccount(), mine) << checkers;
  }
  SetOnAccessCheckers(6);
  std::vector<std::unique_ptr<OnAccessLane>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<OnAccessLane>(1001));
  EXPECT_TRUE(held[0]->Long() && held[1]->Long());
  EXPECT_FALSE(held[2]->Long());  // the account's share is taken
  EXPECT_EQ(CurrentOnAccessLane(), held[2].get());
  {
    OnAccessLane other(0);  // another account finds the last one free
    EXPECT_TRUE(other.Long());
    EXPECT_FALSE(OnAccessLane(0).Long());  // now all are taken
  }
  held.erase(held.begin());  // a long scan ends: its lane is free again
  EXPECT_TRUE(OnAccessLane(1001).Long());
  held.clear();
}

// A checker that waits for a long lane: a spare takes its place (its pool),
// the lane freed goes to the waiting account holding the fewest,
// before an account that waited longer; without a spare, past its time,
// or once the checkers stop, the wait ends without a lane.
bool gSpareSays = true;
struct SparePool final : CheckerPool {
  bool StartSpare() override { return gSpareSays; }
  bool SpareLeaves() override { return false; }
  void WakeGuard() override {}
};
SparePool gSpare;

TEST(WalkLane, AWaitForALongLaneIsServedByAccountAndEndsWithoutOne) {
  SetOnAccessCheckers(6);  // three long lanes, two for one account
  SetOnAccessWaitingRoom(8);
  const int64_t far = MonotonicNowNs() + 20000 * kMs;
  auto a1 = std::make_unique<OnAccessLane>(1001);
  auto a2 = std::make_unique<OnAccessLane>(1001);
  auto b1 = std::make_unique<OnAccessLane>(1002);
  ASSERT_TRUE(a1->Long() && a2->Long() && b1->Long());

  std::atomic<int> order{0};
  int aTurn = 0, bTurn = 0;
  std::thread aWaits([&] {
    OnAccessLane lane(1001);
    EXPECT_EQ(lane.AwaitLong(far, &gSpare), OnAccessLane::Wait::kLong);
    aTurn = ++order;
  });
  while (OnAccessLaneWaiters() < 1) std::this_thread::yield();
  std::thread bWaits([&] {
    OnAccessLane lane(1002);
    EXPECT_EQ(lane.AwaitLong(far, &gSpare), OnAccessLane::Wait::kLong);
    bTurn = ++order;
    // Held until the other account's waiter had its turn.
    while (order.load() < 2) std::this_thread::yield();
  });
  while (OnAccessLaneWaiters() < 2) std::this_thread::yield();
  b1.reset();  // 1002 holds none, 1001 two: the later waiter goes first
  while (order.load() < 1) std::this_thread::yield();
  EXPECT_EQ(bTurn, 1);
  a1.reset();
  aWaits.join();
  bWaits.join();
  EXPECT_EQ(aTurn, 2);

  OnAccessLane b2(1002), b3(1002);
  ASSERT_FALSE(OnAccessLane(1003).Long());
  {
    OnAccessLane c(1003);
    gSpareSays = false;  // nobody would take the device's events meanwhile
    EXPECT_EQ(c.AwaitLong(far, &gSpare), OnAccessLane::Wait::kNoSpare);
    gSpareSays = true;
    const int64_t start = MonotonicNowNs();
    EXPECT_EQ(c.AwaitLong(start + 50 * kMs, &gSpare), OnAccessLane::Wait::kTimeUp);
    EXPECT_GE(MonotonicNowNs() - start, 50 * kMs);
    EXPECT_EQ(OnAccessLaneWaiters(), 0u);
  }
  std::thread stopped([&] {
    OnAccessLane c(1003);
    EXPECT_EQ(c.AwaitLong(far, &gSpare), OnAccessLane::Wait::kTimeUp);
  });
  while (OnAccessLaneWaiters() < 1) std::this_thread::yield();
  ReleaseLaneWaiters();
  stopped.join();
  // One account fills at most half the waiting room.
  SetOnAccessWaitingRoom(0);
  EXPECT_EQ(OnAccessLane(1003).AwaitLong(far, &gSpare), OnAccessLane::Wait::kNoRoom);
  SetOnAccessWaitingRoom(22);
}

// The order of the long lanes: the account holding the fewest first, then
// the fewest bytes to read, halved for every sched::kLaneAging waited, then
// the oldest; a small scan may pass its account's share, and the last free
// lane goes to a small one while one waits.
TEST(WalkLane, SmallScansGoFirstAndALargeOnesPlaceImprovesWithItsWait) {
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  const int64_t now = 100000 * kMs;
  struct Case {
    const char* name;
    LaneView view;
    std::vector<LaneClaim> claims;
    std::vector<uint32_t> held;
    int expected;
  } cases[] = {
      {"no lane free", {0, 4}, {{1001, 1000, now}}, {0}, -1},
      {"the small file before the large one that waited longer",
       {2, 4},
       {{1001, 200 * kMiB, now - 300 * kMs}, {1001, 100000, now}},
       {2, 2},
       1},
      {"the fewest bytes first", {3, 4}, {{1001, 900000, now}, {1001, 4000, now}, {1001, 50000, now}}, {0, 0, 0}, 1},
      {"equal bytes: the oldest", {3, 4}, {{1001, 4000, now}, {1001, 4000, now - kMs}}, {0, 0}, 1},
      {"a large file that waited long enough counts as small, and before a newer small one",
       {1, 4},
       {{1001, 900000, now}, {1001, 200 * kMiB, now - 8 * sched::Ns(sched::kLaneAging)}},
       {4, 4},
       1},
      {"its size not known: large", {1, 4}, {{1001, kLaneBytesUnknown, now - 1000 * kMs}, {1001, 10, now}}, {1, 1}, 1},
      {"the account holding fewer lanes first", {2, 4}, {{1001, 1000, now}, {1002, 200 * kMiB, now}}, {2, 0}, 1},
      {"the last lane is kept for the small one, of an account past its share",
       {1, 4},
       {{1002, 200 * kMiB, now - kMs}, {1001, 1000, now}},
       {0, 4},
       1},
      {"a large one past its account's share waits", {1, 4}, {{1001, 200 * kMiB, now}}, {4}, -1},
      {"a small one past its share while another account scans waits", {1, 4}, {{1001, 1000, now, false}}, {4}, -1},
      {"the last lane goes to a large one when no small one waits", {1, 4}, {{1002, 200 * kMiB, now}}, {0}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PickLaneClaim(c.claims.data(), c.held.data(), c.claims.size(), c.view, now), c.expected) << c.name;
  EXPECT_EQ(LaneWeight(200 * kMiB, 0), 200 * kMiB);
  EXPECT_EQ(LaneWeight(200 * kMiB, 2 * sched::Ns(sched::kLaneAging)), 50 * kMiB);
  EXPECT_EQ(LaneWeight(kLaneBytesUnknown, 64 * sched::Ns(sched::kLaneAging)), 0u);

  // The lanes themselves: one account's large files fill its share, its
  // small ones still find the last lane; another account's large one finds
  // a lane only where one is free.
  SetOnAccessCheckers(6);  // three long lanes, two for one account
  OnAccessLane large1(1001, 200 * kMiB), large2(1001, 200 * kMiB);
  ASSERT_TRUE(large1.Long() && large2.Long());
  EXPECT_FALSE(OnAccessLane(1001, 200 * kMiB).Long());
  {
    OnAccessLane small(1001, 30000);
    EXPECT_TRUE(small.Long());
    EXPECT_FALSE(OnAccessLane(1001, 30000).Long());  // all are taken
  }
  EXPECT_TRUE(OnAccessLane(1002, 200 * kMiB).Long());
  // While another account scans (here in the short lane), the lane kept
  // for it stays free.
  auto other = std::make_unique<OnAccessLane>(1002, 200 * kMiB);
  OnAccessLane otherShort(1002, 200 * kMiB);
  ASSERT_TRUE(other->Long());
  ASSERT_FALSE(otherShort.Long());
  other.reset();
  EXPECT_FALSE(OnAccessLane(1001, 30000).Long());
}

// Which time limits are load: the lane's CPU time or share of the wait,
// and the deadline's wall time when shorter than the cap; the cap itself,
// and the budgets of bytes, are the administrator's.
TEST(WalkLane, OnlyTheLanesAndTheDeadlineCutByLoad) {
  struct Case {
    const char* name;
    DecBudgetLimits limits;
    uint64_t cap;
    bool load;
  } cases[] = {
      {"the lane's CPU time", DecBudgetLimits{0, 0, 0, 1}, 10000, true},
      {"the share of the wait", DecBudgetLimits{0, 0, 0, 0, 1, 1}, 10000, true},
      {"the deadline before the cap", DecBudgetLimits{0, 0, 1}, 10000, true},
      {"the deadline without a cap", DecBudgetLimits{0, 0, 1}, 0, true},
      {"the cap", DecBudgetLimits{0, 0, 1}, 1, false},
  };
  for (const Case& c : cases) {
    CDecWalkBudget budget(c.limits);
    WorkUntilExhausted(budget);
    EXPECT_EQ(OnAccessCutByLoad(budget, c.cap), c.load) << c.name;
  }
  CDecWalkBudget bytes(DecBudgetLimits{1});
  EXPECT_FALSE(bytes.TakeBytes(2));
  EXPECT_FALSE(OnAccessCutByLoad(bytes, 10000));
}

}  // namespace
