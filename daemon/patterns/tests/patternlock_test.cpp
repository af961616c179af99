#include "daemon/patterns/patternlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/process.h"

namespace {

struct PatternLockTest : ::testing::Test {
  void SetUp() override {
    InitPatternLock();
    g_bEngineLoaded = false;
  }
  void TearDown() override { g_bEngineLoaded = false; }
};

TEST_F(PatternLockTest, ReaderWithoutEngineTakesNothing) {
  EXPECT_EQ(PatternLock(kPatternLockRead), 1u);
  // Nothing was taken: the writer gets the lock at once.
  EXPECT_EQ(PatternLock(kPatternLockWrite), 0u);
  EXPECT_EQ(PatternLock(kPatternUnlockWrite), 0u);
}

TEST_F(PatternLockTest, ReaderWaitsForWriterAndReadersShare) {
  g_bEngineLoaded = true;
  ASSERT_EQ(PatternLock(kPatternLockWrite), 0u);
  std::atomic<int> got{0};
  std::thread reader([&] {
    got = PatternLock(kPatternLockRead) == 0 ? 1 : 2;
    PatternLock(kPatternUnlockRead);
  });
  // The reader stays blocked while the writer holds the lock.
  EXPECT_FALSE(testkit::WaitUntil([&] { return got.load() != 0; }, std::chrono::milliseconds(200)));
  PatternLock(kPatternUnlockWrite);
  reader.join();
  EXPECT_EQ(got.load(), 1);

  // Two readers at once.
  ASSERT_EQ(PatternLock(kPatternLockRead), 0u);
  std::thread second([&] {
    got = PatternLock(kPatternLockRead) == 0 ? 3 : 4;
    PatternLock(kPatternUnlockRead);
  });
  second.join();
  EXPECT_EQ(got.load(), 3);
  PatternLock(kPatternUnlockRead);
}

TEST_F(PatternLockTest, ReaderWaitingThroughEngineStopGetsNothing) {
  g_bEngineLoaded = true;
  ASSERT_EQ(PatternLock(kPatternLockWrite), 0u);
  std::atomic<int> got{0};
  std::thread reader([&] { got = PatternLock(kPatternLockRead) == 1 ? 1 : 2; });
  EXPECT_FALSE(testkit::WaitUntil([&] { return got.load() != 0; }, std::chrono::milliseconds(100)));
  g_bEngineLoaded = false;  // the engine stop, under the writer lock
  PatternLock(kPatternUnlockWrite);
  reader.join();
  EXPECT_EQ(got.load(), 1);
  // The reader released what it took: the writer is not blocked.
  EXPECT_EQ(PatternLock(kPatternLockWrite), 0u);
  PatternLock(kPatternUnlockWrite);
}

}  // namespace
