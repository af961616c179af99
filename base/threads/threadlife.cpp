#include "base/threads/threadlife.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/platform/lockguard.h"

namespace kor {

thread_local constinit uint64_t t_threadSerial = 0;
thread_local constinit pthread_t t_threadSelf = 0;

namespace {

// A serial is (sequence << kSlotBits) | slot: the sequence grows for every
// thread and is never reused, the slot is where the thread's liveness lives.
constexpr unsigned kSlotBits = 22;  // up to 4 million threads alive at once
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
constexpr size_t kChunkSlots = 1024;
constexpr size_t kChunks = (size_t{1} << kSlotBits) / kChunkSlots;

thread_local constinit bool t_retired = false;

struct LiveThreads {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // assigning and retiring only
  uint64_t sequence = 0;
  uint64_t slotsMade = 0;
  std::vector<uint32_t> freeSlots;
  // Each slot holds the serial of the thread that has it, 0 when free.
  std::atomic<std::atomic<uint64_t>*> chunks[kChunks] = {};
};

// Never destroyed: detached threads may still end after main has returned,
// and mutexes may ask about any serial at any time.
LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

std::atomic<uint64_t>& SlotOf(LiveThreads& live, uint64_t slot) {
  return live.chunks[slot / kChunkSlots].load(std::memory_order_acquire)[slot % kChunkSlots];
}

struct ExitHook {
  ~ExitHook() { RetireCurrentThread(); }
};

}  // namespace

uint64_t AssignThreadSerial() {
  if (t_threadSerial) return t_threadSerial;
  LiveThreads& live = Live();
  uint64_t serial;
  {
    MutexLock lock(&live.mutex);
    uint64_t slot;
    if (!live.freeSlots.empty()) {
      slot = live.freeSlots.back();
      live.freeSlots.pop_back();
    } else {
      slot = live.slotsMade++;
      if (slot > kSlotMask) {
        fputs("<ERROR> More threads alive at once than the layer can follow.\n", stderr);
        abort();
      }
      if (slot % kChunkSlots == 0) {
        auto* chunk = new std::atomic<uint64_t>[kChunkSlots];
        for (size_t i = 0; i < kChunkSlots; ++i) chunk[i].store(0, std::memory_order_relaxed);
        live.chunks[slot / kChunkSlots].store(chunk, std::memory_order_release);
      }
    }
    serial = ++live.sequence << kSlotBits | slot;
    // A retired thread (one whose exit hooks already ran) gets a serial
    // that never lives.
    if (!t_retired) {
      SlotOf(live, slot).store(serial, std::memory_order_release);
    } else {
      live.freeSlots.push_back(static_cast<uint32_t>(slot));
    }
  }
  t_threadSelf = pthread_self();
  t_threadSerial = serial;
  if (!t_retired) {
    static thread_local ExitHook hook;
    (void)&hook;
  }
  return serial;
}

bool IsThreadAlive(uint64_t serial) {
  LiveThreads& live = Live();
  uint64_t slot = serial & kSlotMask;
  if (slot >= kChunks * kChunkSlots) return false;
  std::atomic<uint64_t>* chunk = live.chunks[slot / kChunkSlots].load(std::memory_order_acquire);
  return chunk && chunk[slot % kChunkSlots].load(std::memory_order_acquire) == serial;
}

void RetireCurrentThread() {
  if (t_retired) return;
  t_retired = true;
  if (!t_threadSerial) return;
  LiveThreads& live = Live();
  uint64_t slot = t_threadSerial & kSlotMask;
  MutexLock lock(&live.mutex);
  SlotOf(live, slot).store(0, std::memory_order_release);
  live.freeSlots.push_back(static_cast<uint32_t>(slot));
}

}  // namespace kor
