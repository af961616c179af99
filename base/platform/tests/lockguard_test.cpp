/*
 * Checks the split of milliseconds into a timespec, both relative and absolute, and that a
 * condition wait of zero length ends with ETIMEDOUT.
 */
#include "base/platform/lockguard.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(MillisecondsToTimespec, RelativeSplitsSecondsAndNanoseconds) {
  timespec ts{};
  MillisecondsToTimespec(2500, &ts, false);
  EXPECT_EQ(ts.tv_sec, 2);
  EXPECT_EQ(ts.tv_nsec, 500000000);
}

TEST(MillisecondsToTimespec, AbsoluteCarriesNanoseconds) {
  // Adding 999 ms passes a second boundary at nearly every moment, so the repeats exercise the
  // carry.
  for (int i = 0; i < 1000; ++i) {
    timespec ts{};
    MillisecondsToTimespec(999, &ts, true);
    ASSERT_LT(ts.tv_nsec, 1000000000);
    ASSERT_GE(ts.tv_nsec, 0);
  }
}

TEST(MutexLock, TimedWaitZeroTimesOut) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  MutexLock lock(&m, &c);
  EXPECT_EQ(lock.TimedWait(0), ETIMEDOUT);
}
