// The on-access "not fully scanned" lines' rate: one a file an hour, 60 a
// minute in all, and the lines held back said with the next that goes.
#include <gtest/gtest.h>

#include "daemon/scan/accessnotes.h"

namespace {

TEST(AccessNoteLimiter, OneLineAFileAnHourAndSixtyAMinuteInAll) {
  AccessNoteLimiter limiter;
  // The same file: once, then not again within the hour, then again.
  EXPECT_TRUE(limiter.Take(1, 7, 1000).write);
  EXPECT_FALSE(limiter.Take(1, 7, 1001).write);
  EXPECT_FALSE(limiter.Take(1, 7, 1000 + 3599).write);
  EXPECT_TRUE(limiter.Take(1, 7, 1000 + 3600).write);
  // Another device's file of the same inode number is another file.
  EXPECT_TRUE(limiter.Take(2, 7, 1000 + 3600).write);

  // 100 files in one minute: 60 lines, the rest held back and counted in
  // the next minute's first line.
  AccessNoteLimiter rate;
  int written = 0;
  for (uint64_t inode = 0; inode < 100; ++inode) {
    const AccessNoteLimiter::Decision decision = rate.Take(1, inode, 50);
    written += decision.write;
    EXPECT_EQ(decision.heldBack, 0u);
  }
  EXPECT_EQ(written, 60);
  EXPECT_FALSE(rate.Take(1, 500, 109).write);
  const AccessNoteLimiter::Decision next = rate.Take(1, 501, 110);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.heldBack, 41u);
  EXPECT_EQ(rate.Take(1, 502, 111).heldBack, 0u);
  // A file held back by the rate is told once the rate allows.
  EXPECT_TRUE(rate.Take(1, 99, 112).write);
}

}  // namespace
