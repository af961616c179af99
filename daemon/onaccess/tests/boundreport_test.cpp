#include "daemon/onaccess/boundreport.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The device's running counts become one line per account at the first
// growth, then at most once a minute with what grew meanwhile; protection
// is degraded until a minute passes without growth. A count first seen
// counts whole; the counts wrap as the device's do.
TEST(BoundDenialWatch, LinesOnceAMinuteDegradedWhileDenialsAreRecent) {
  BoundDenialWatch watch;
  const auto t = BoundDenialWatch::Clock::now();
  EXPECT_FALSE(watch.Degraded(t));
  EXPECT_FALSE(watch.Note(1001, 0, t));
  EXPECT_TRUE(watch.Note(1001, 176, t));
  EXPECT_FALSE(watch.Note(1001, 176, t));
  EXPECT_EQ(watch.Due(t), (std::vector<BoundDenialWatch::Line>{{1001, 176}}));
  EXPECT_TRUE(watch.Degraded(t));

  EXPECT_TRUE(watch.Note(1001, 200, t + 10s));
  EXPECT_TRUE(watch.Note(0xFFFFFFFFu, 3, t + 20s));
  EXPECT_TRUE(watch.Due(t + 59s).empty());
  EXPECT_EQ(watch.Due(t + 60s), (std::vector<BoundDenialWatch::Line>{{1001, 24}, {0xFFFFFFFFu, 3}}));
  EXPECT_TRUE(watch.Degraded(t + 79s));
  EXPECT_FALSE(watch.Degraded(t + 80s));
  EXPECT_TRUE(watch.Due(t + 200s).empty());

  BoundDenialWatch wrapping;
  EXPECT_TRUE(wrapping.Note(7, 0xFFFFFFF0u, t));
  wrapping.Due(t);
  EXPECT_TRUE(wrapping.Note(7, 0x10u, t + 61s));
  EXPECT_EQ(wrapping.Due(t + 61s), (std::vector<BoundDenialWatch::Line>{{7, 0x20}}));
}

}  // namespace
