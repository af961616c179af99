#include "eventlog/kologlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eventlog/filetime.h"

namespace kor::kolog {
namespace {

TEST(KoLogLock, RecordsTheOutermostOwnerUntilTheLastUnlock) {
  KoLogLock lock;
  EXPECT_EQ(lock.creatorFile(), nullptr);
  EXPECT_EQ(lock.creatorLine(), -1);
  lock.SetCreator("maker.cpp", 7);
  EXPECT_STREQ(lock.creatorFile(), "maker.cpp");
  lock.Lock("outer.cpp", 10);
  lock.Lock("inner.cpp", 20);
  EXPECT_EQ(lock.depth(), 2);
  lock.Unlock();
  EXPECT_STREQ(lock.ownerFile(), "outer.cpp");
  EXPECT_EQ(lock.ownerLine(), 10);
  lock.Unlock();
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_EQ(lock.ownerFile(), nullptr);
  EXPECT_EQ(lock.ownerLine(), -1);
}

TEST(KoLogLock, DestroyingAHeldLockReleasesEveryLevel) {
  // A lock held three times is released three times before destruction;
  // a mutex destroyed while locked would fail its next use in another object.
  auto* lock = new KoLogLock("x.cpp", 1);
  for (int i = 0; i < 3; ++i) lock->Lock("x.cpp", 2);
  EXPECT_EQ(lock->depth(), 3);
  delete lock;
  KoLogLock other;
  std::atomic<bool> taken{false};
  std::thread t([&] {
    other.Lock("t.cpp", 1);
    taken = true;
    other.Unlock();
  });
  t.join();
  EXPECT_TRUE(taken);
}

TEST(FileTime, ConvertsToUtcFields) {
  // 2024-02-29 13:45:30 UTC.
  uint64_t ft = kFileTimeUnixEpoch + 1709214330ull * kFileTimePerSecond + 1234567;
  SYSTEMTIME st;
  EXPECT_EQ(FileTimeToSystemTime(&ft, &st), 1);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wDayOfWeek, 4);
  EXPECT_EQ(st.wHour, 13);
  EXPECT_EQ(st.wMinute, 45);
  EXPECT_EQ(st.wSecond, 30);
  EXPECT_EQ(st.wMilliseconds, 0);
}

uint64_t FixedClock() { return kFileTimeUnixEpoch + 86400ull * kFileTimePerSecond + 5000000; }

TEST(FileTime, TheClockSeamDrivesBothReadings) {
  auto previous = filetime::SetSource(&FixedClock);
  uint64_t ft = 0;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(ft, FixedClock());
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wDay, 2);
  EXPECT_EQ(st.wMilliseconds, 500);
  filetime::SetSource(previous);
  GetSystemTimeAsFileTime(&ft);
  EXPECT_GT(ft, FixedClock());
}

}  // namespace
}  // namespace kor::kolog
