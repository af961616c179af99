// The process-wide IO access manager: each thread's stack of IO objects
// (the top one is the thread's current IO object, which every dec_* call
// reaches), the process-wide list of IO filters, and an optional delegate
// that takes over all of its work.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "decomposer/core/fastarray.h"
#include "decomposer/io/idecio.h"
#include "decomposer/io/iofilter.h"

class IDecIOAccessManager {
 public:
  virtual ~IDecIOAccessManager() = default;
  virtual int32_t PushIO(IDecIO* io) = 0;
  virtual void PopIO(IDecIO* io) = 0;
  virtual void AddFilter(IIOFilter* filter) = 0;
  virtual void RemoveFilter(IIOFilter* filter) = 0;
  virtual IDecIO* GetCurrentIO() = 0;
  virtual uint32_t GetFilterCount() = 0;
  virtual void EnterDispatch(CFileSystemDispatcher* dispatcher) = 0;
  virtual void LeaveDispatch(CFileSystemDispatcher* dispatcher) = 0;
  virtual void SetDelegate(IDecIOAccessManager* other) = 0;
  virtual void LockDelegate() = 0;
};

// One thread's pushed IO objects, bottom first.
struct CDecIOStack {
  uint32_t depth = 0;
  decomposer::FastArray<IDecIO*, 20> items;
  DispatchNode* activeDispatches = nullptr;
};

// Every dec_* call asks for the current IO object (and the IO object for
// the filter count): the instance, the count and the cached answer are
// read inline, the rest is out of line.
class CDecIOAccessManager final : public IDecIOAccessManager {
 public:
  static CDecIOAccessManager* GetInstance() {
    static CDecIOAccessManager* const instance = MakeInstance();
    return instance;
  }
  // GetInstance()->GetCurrentIO() when the calling thread's cached answer
  // of the process's manager holds, else null (the caller then asks the
  // long way). No call and no lock: the dec_* calls take it in line and
  // keep the rest out of line.
  static IDecIO* PeekCurrentIO() {
    const FastEntry& entry = tFast_;
    return entry.generation == Generation().load(std::memory_order_acquire) ? entry.io : nullptr;
  }

  CDecIOAccessManager();
  ~CDecIOAccessManager() override;
  CDecIOAccessManager(const CDecIOAccessManager&) = delete;
  CDecIOAccessManager& operator=(const CDecIOAccessManager&) = delete;

  int32_t PushIO(IDecIO* io) override;
  void PopIO(IDecIO* io) override;
  void AddFilter(IIOFilter* filter) override;
  void RemoveFilter(IIOFilter* filter) override;
  IDecIO* GetCurrentIO() override {
    if (!delegate_.load(std::memory_order_relaxed)) {
      const ThreadCache& cache = tCache_;
      if (cache.owner == this && cache.io && cache.generation == Generation().load(std::memory_order_acquire))
        return cache.io;
    }
    return FindCurrentIO();
  }
  // True when there is no delegate and no filter installed (GetFilterCount
  // would answer 0 without a call); false means ask GetFilterCount.
  bool SurelyUnfiltered() const {
    return !delegate_.load(std::memory_order_relaxed) && filterCount_.load(std::memory_order_acquire) == 0;
  }
  uint32_t GetFilterCount() override {
    if (IDecIOAccessManager* d = delegate_.load(std::memory_order_relaxed)) return d->GetFilterCount();
    return filterCount_.load(std::memory_order_acquire);
  }
  void EnterDispatch(CFileSystemDispatcher* dispatcher) override;
  void LeaveDispatch(CFileSystemDispatcher* dispatcher) override;
  void SetDelegate(IDecIOAccessManager* other) override;
  void LockDelegate() override;

  // Index of the calling thread's entry, for tests of slot reuse; -1 when
  // it has none.
  int32_t ThreadIndexForTest();

 private:
  // A thread's entry: glibc may reuse a thread id only after the thread
  // ended, and the id is kept whole, so two live threads never share one.
  struct ThreadSlot {
    pthread_t thread;
    bool used;
  };

  int32_t FindThread(pthread_t self, bool tryLast, int32_t* firstFree);
  // GetCurrentIO past the cache (or through the delegate).
  IDecIO* FindCurrentIO();
  void InvalidateCache();
  // The process's manager, made once; known to PeekCurrentIO from then on.
  static CDecIOAccessManager* MakeInstance() {
    static CDecIOAccessManager instance;
    instance_.store(&instance, std::memory_order_relaxed);
    return &instance;
  }
  static inline std::atomic<const CDecIOAccessManager*> instance_{nullptr};

  decomposer::FastArray<ThreadSlot, 8> threads_;
  decomposer::FastArray<CDecIOStack*, 8> stacks_;
  std::atomic<uint32_t> filterCount_{0};
  int32_t lastIndex_ = 0;
  std::recursive_mutex lock_;
  // Each thread keeps the top of its own stack with the generation it was
  // read at; every push, pop or change of delegate (of any manager) moves
  // the generation on, so an answer is reused only while no stack changed
  // since. A thread's stack changes only by its own calls, and the cache
  // dies with the thread. One count for all managers: a manager made where
  // an earlier one was never matches that one's entries.
  struct ThreadCache {
    const CDecIOAccessManager* owner;
    uint64_t generation;
    IDecIO* io;
  };
  static inline thread_local ThreadCache tCache_{};
  // The same answer of the process's manager alone, for PeekCurrentIO,
  // with the generation read before its delegate was found unset: while
  // the generation stays, no delegate came and the thread's stack is as it
  // was, so the answer holds without looking at the manager.
  struct FastEntry {
    uint64_t generation;
    IDecIO* io;
  };
  static inline thread_local FastEntry tFast_{};
  static std::atomic<uint64_t>& Generation() {
    static std::atomic<uint64_t> generation{1};
    return generation;
  }
  std::atomic<IDecIOAccessManager*> delegate_{nullptr};
  std::atomic<bool> delegateLocked_{false};
};

// The C entries of the decomposer for the manager.
IDecIOAccessManager* DecGetIOAccessManager();
void DecSetIOAccessManager(IDecIOAccessManager* manager);
