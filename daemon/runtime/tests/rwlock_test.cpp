/*
 * Checks the lock with real threads: one test stages a fixed sequence of reader, writer and late
 * reader, the other mixes both kinds at random timing and looks for overlap. The staged test
 * numbers each entry with a shared counter that is raised while the lock is held, so the numbers
 * give the order of admission. Flags tell when a thread is about to ask, and short sleeps give it
 * time to block.
 */
#include "daemon/runtime/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testkit/process.h"

namespace {

using namespace std::chrono_literals;
using testkit::WaitUntil;

TEST(RWLock, WriterWaitsForReadersAndGoesBeforeLaterReaders) {
  RWLock lock;
  RWLockInit(&lock);
  RWLockReadLock(&lock);
  std::atomic<int> order{0};
  std::atomic<int> writerTurn{0};
  std::atomic<int> lateReaderTurn{0};
  std::atomic<bool> secondReaderIn{false};
  std::atomic<bool> releaseSecond{false};

  std::thread secondReader([&] {
    RWLockReadLock(&lock);
    secondReaderIn = true;
    while (!releaseSecond) std::this_thread::sleep_for(1ms);
    RWLockReadUnlock(&lock);
  });
  // Getting in while the main thread still reads shows that readers share the lock; the reader
  // count is now 2.
  ASSERT_TRUE(WaitUntil([&] { return secondReaderIn.load(); }));

  std::atomic<bool> writerAsking{false};
  std::thread writer([&] {
    writerAsking = true;
    RWLockWriteLock(&lock);
    writerTurn = ++order;
    std::this_thread::sleep_for(20ms);
    RWLockWriteUnlock(&lock);
  });
  ASSERT_TRUE(WaitUntil([&] { return writerAsking.load(); }));
  // The writer has had time to reach the free event; the readers hold it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(writerTurn.load(), 0);

  std::atomic<bool> lateAsking{false};
  std::thread lateReader([&] {
    lateAsking = true;
    RWLockReadLock(&lock);
    lateReaderTurn = ++order;
    RWLockReadUnlock(&lock);
  });
  ASSERT_TRUE(WaitUntil([&] { return lateAsking.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lateReaderTurn.load(), 0) << "a reader after a waiting writer waits too";

  // This takes the count from 2 to 1, so the event stays unsignalled and the writer keeps waiting
  // for the second reader.
  RWLockReadUnlock(&lock);
  EXPECT_EQ(writerTurn.load(), 0) << "one reader still holds the lock";
  releaseSecond = true;
  secondReader.join();
  writer.join();
  lateReader.join();
  EXPECT_EQ(writerTurn.load(), 1);
  EXPECT_EQ(lateReaderTurn.load(), 2);
  RWLockDestroy(&lock);
}

TEST(RWLock, ManyThreadsKeepTheInvariant) {
  RWLock lock;
  RWLockInit(&lock);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread writes on every fourth round, 75 of its 300, and the offset t staggers those
        // rounds between threads.
        if ((i + t) % 4 == 0) {
          RWLockWriteLock(&lock);
          // The counters are atomic apart from the lock, so an overlap shows up as a wrong count
          // and not as a data race in the test itself.
          if (++writers != 1 || readers != 0) broken = true;
          --writers;
          RWLockWriteUnlock(&lock);
        } else {
          RWLockReadLock(&lock);
          ++readers;
          if (writers != 0) broken = true;
          --readers;
          RWLockReadUnlock(&lock);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  RWLockDestroy(&lock);
}

}  // namespace
