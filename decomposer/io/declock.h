// A recursive lock for the memory-file table and budget: every memory-file
// call of a walk takes one of them (several for every member of an
// archive), nearly always without another thread waiting. Taking and
// giving it back free costs one atomic operation each, where the C
// library's recursive mutex costs several times that.
#pragma once

#include <atomic>
#include <cstdint>

namespace decomposer {

class CDecRecursiveLock {
 public:
  CDecRecursiveLock() = default;
  CDecRecursiveLock(const CDecRecursiveLock&) = delete;
  CDecRecursiveLock& operator=(const CDecRecursiveLock&) = delete;

  void lock() {
    const uintptr_t me = Self();
    // Only this thread ever stores its own mark here: reading it back
    // means it holds the lock.
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    // 0 free, 1 held, 2 held with a thread (maybe) asleep on it.
    int state = 0;
    if (!state_.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
      if (state != 2) state = state_.exchange(2, std::memory_order_acquire);
      while (state != 0) {
        state_.wait(2, std::memory_order_relaxed);
        state = state_.exchange(2, std::memory_order_acquire);
      }
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }

  void unlock() {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  // The address of a per-thread variable: distinct among live threads,
  // never 0, and read without a call.
  static uintptr_t Self() {
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
  }

  std::atomic<int> state_{0};
  std::atomic<uintptr_t> owner_{0};
  uint32_t depth_ = 0;  // only the holder touches it
};

}  // namespace decomposer
