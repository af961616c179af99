// The on-access walk's time budget: the cap, the device's deadline less
// its margin, and the short lane, each only shortening the others; and the
// long lanes, half the checkers.
#include "daemon/decomp/walklane.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;

TEST(WalkLane, BudgetIsTheShortestOfCapDeadlineAndLane) {
  const int64_t now = 1000 * kMs;
  struct Case {
    const char* name;
    uint64_t cap;
    int64_t deadline;  // 0: the device said none
    bool longLane;
    uint64_t millis;
  } cases[] = {
      {"cap alone", 10000, 0, true, 10000},
      {"no cap, no deadline", 0, 0, true, 0},
      {"a far deadline leaves the cap", 10000, now + 30000 * kMs, true, 10000},
      {"a near deadline shortens it, a second kept", 10000, now + 5000 * kMs, true, 4000},
      {"a fifth kept of a short wait", 10000, now + 1500 * kMs, true, 1200},
      {"no cap: the deadline", 0, now + 20000 * kMs, true, 19000},
      {"a passed deadline: the first step ends it", 10000, now - 5 * kMs, true, 1},
      {"the short lane", 10000, 0, false, kShortLaneMillis},
      {"the short lane without a cap", 0, 0, false, kShortLaneMillis},
      {"a deadline nearer than the short lane", 10000, now + 300 * kMs, false, 240},
  };
  for (const Case& c : cases) EXPECT_EQ(OnAccessWalkMillis(c.cap, c.deadline, now, c.longLane), c.millis) << c.name;
}

TEST(WalkLane, HalfTheCheckersWalkInTheLongLane) {
  for (auto [checkers, lanes] : {std::pair{10u, 5u}, {8u, 4u}, {9u, 4u}, {1u, 1u}, {0u, 1u}, {32u, 16u}}) {
    SetOnAccessCheckers(checkers);
    EXPECT_EQ(OnAccessLongLanes(), lanes) << checkers;
  }
  SetOnAccessCheckers(6);
  std::vector<std::unique_ptr<OnAccessLane>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<OnAccessLane>());
  EXPECT_TRUE(held[0]->Long() && held[1]->Long() && held[2]->Long());
  EXPECT_FALSE(held[3]->Long());
  held.erase(held.begin());  // a long walk ends: its lane is free again
  EXPECT_TRUE(OnAccessLane().Long());
  held.clear();
  EXPECT_TRUE(OnAccessLane().Long());
}

}  // namespace
