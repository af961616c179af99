// Memory given back: a thread that grew its heap by a walk's worth of small
// blocks and freed them (one still held at the top, so glibc cannot shrink
// the heap by itself) no longer keeps it resident once a walk's end finds
// the process past its bound, and the idle round gives back what is left.
#include "daemon/runtime/memgiveback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // the sanitizer's allocator keeps its own
#else
constexpr bool kOwnAllocator = true;
#endif

// Allocates `bytes` in blocks below the mapping threshold, touches them,
// and frees them, a small block held between each two (as a walk leaves a
// few lasting allocations among its passing ones): the heap keeps them,
// free, since none reaches its top.
using Pins = std::vector<std::unique_ptr<char[]>>;
Pins GrowAndFree(size_t bytes) {
  constexpr size_t kBlock = 32 << 10;
  Pins blocks, pins;
  blocks.reserve(bytes / kBlock + 1);
  pins.reserve(bytes / kBlock + 1);
  for (size_t done = 0; done < bytes; done += kBlock) {
    blocks.emplace_back(new char[kBlock]);
    memset(blocks.back().get(), 0x5a, kBlock);
    pins.emplace_back(new char[64]);
    // Kept: the allocations may not be elided.
    asm volatile("" : : "r"(blocks.back().get()), "r"(pins.back().get()) : "memory");
  }
  blocks.clear();
  return pins;
}

TEST(MemGiveBack, AWalksFreedHeapGoesBackPastTheBoundAndWhenIdle) {
  if (!kOwnAllocator) GTEST_SKIP() << "built with a sanitizer: glibc's heaps are not in use";
  ASSERT_GT(ResidentBytes(), 0u);
  GiveBackAfterWalk();  // sets the mark
  Pins pin;
  std::thread walker([&] { pin = GrowAndFree(size_t(96) << 20); });
  walker.join();
  const uint64_t grown = ResidentBytes();
  const uint64_t before = GiveBacks();
  GiveBackAfterWalk();
  EXPECT_EQ(GiveBacks(), before + 1);
  const uint64_t after = ResidentBytes();
  EXPECT_LT(after + (uint64_t(64) << 20), grown) << "grown " << grown << ", after " << after;

  // Under the bound a walk's end gives nothing back; the idle round does,
  // once, after its quiet while.
  std::thread small([&] { pin = GrowAndFree(size_t(4) << 20); });
  small.join();
  GiveBackAfterWalk();
  EXPECT_EQ(GiveBacks(), before + 1);
  const int64_t now = GiveBackClockMs();
  EXPECT_FALSE(GiveBackWhenIdle(now));  // a walk has just ended
  EXPECT_TRUE(GiveBackWhenIdle(now + kGiveBackIdleMillis));
  EXPECT_FALSE(GiveBackWhenIdle(now + 2 * kGiveBackIdleMillis));  // nothing walked since
  EXPECT_EQ(GiveBacks(), before + 2);
}

}  // namespace
