// Windows-style waitable objects on POSIX threads: events, mutexes and
// semaphores behind a HANDLE, waits on one object or on several with a
// time-out in milliseconds, detection of a mutex whose owner thread has
// ended, and critical sections. Thread handles (base/thread.h) are waitable
// objects of the same family.
//
// A HANDLE is a pointer to a heap object of a class derived from Synch; it
// lives from its create call until CloseHandle. Failures store a Windows
// error number as the calling thread's last error (GetLastError).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/threads/threadlife.h"
#include "base/platform/wintypes.h"

// One object's share of a WaitForMultipleObjects call. The waiting thread
// owns it for the length of the call; while it is linked into an object's
// waiter list, a thread that signals the object may hand the object over to
// the waiter through it.
struct WaiterRecord {
  WaiterRecord* prev = nullptr;  // links of the object's waiter list
  WaiterRecord* next = nullptr;
  pthread_mutex_t* mutex = nullptr;     // the waiting thread's private mutex
  pthread_cond_t* condition = nullptr;  // bound to that mutex
  uint8_t woken = 0;                    // set by the first signaller that visits
  HANDLE* slot = nullptr;  // wait for any: the shared result cell; null for a wait for all
  pthread_t waiter = 0;    // made the owner when a mutex is handed over
  uint64_t waiterSerial = 0;
};

// Base of every waitable object. Every field is guarded by `lock`.
class Synch {
 public:
  virtual ~Synch();
  virtual void Hook() {}

  Synch(const Synch&) = delete;
  Synch& operator=(const Synch&) = delete;

  pthread_mutex_t lock;       // normal (non-recursive) kind
  pthread_cond_t condition;   // WaitForSingleObject callers sleep on it
  WaiterRecord* firstWaiter = nullptr;  // multi-object waits, in registration order
  WaiterRecord* lastWaiter = nullptr;
  uint8_t isThread = 0;
  uint8_t isEvent = 0;
  uint8_t isMutex = 0;
  uint8_t isSemaphore = 0;
  uint8_t manualReset = 0;
  uint8_t signalled = 0;
  // Threads sleeping on `condition`; an object with sleepers or with waiter
  // records is busy and cannot be closed.
  uint32_t sleepers = 0;
  // Sleepers woken that have not run yet: a wake-up is sent only when some
  // sleeper has none coming, which keeps a busy object from waking a crowd.
  uint32_t wakesPending = 0;
  // Wake-ups decided under the lock and sent once it is released (so that a
  // woken thread does not run into the lock its waker still holds): a count
  // of single wake-ups, or kWakeAll.
  static constexpr uint32_t kWakeAll = UINT32_MAX;
  uint32_t wakesToSend = 0;
  // Wakers between releasing the lock and sending; the object is not deleted
  // before they are done.
  std::atomic<uint32_t> wakesInFlight{0};

  // The following run with `lock` held.
  void AppendWaiter(WaiterRecord* record);
  void UnlinkWaiter(WaiterRecord* record);
  // Visits every multi-object waiter record without taking anything (a
  // manual-reset event, a thread that has ended).
  void HandOverToAll();
  // Takes the object for `taker`: clears an auto-reset event, takes one unit
  // of a semaphore, makes `taker` a mutex's owner; leaves manual-reset events
  // and threads as they are.
  void Take(pthread_t taker, uint64_t takerSerial);
  void WakeOne() {
    if (sleepers > wakesPending) {
      ++wakesPending;
      if (wakesToSend != kWakeAll) ++wakesToSend;
    }
  }
  void WakeAll() {
    if (sleepers > wakesPending) {
      wakesPending = sleepers;
      wakesToSend = kWakeAll;
    }
  }
  // A sleeper has returned from its condition wait (woken, timed out or not).
  void WokeUp() {
    if (wakesPending) --wakesPending;
  }
  // Sends the wake-ups decided so far while still holding the lock, for a
  // holder that is about to wait on the condition itself.
  void SendWakesLocked();
  // Releases the lock, then sends the wake-ups decided under it.
  void UnlockAndWake();
  // Before deleting: waits out wakers that are still sending.
  void AwaitWakers();

 protected:
  Synch();
};

class Event : public Synch {
 public:
  Event(bool manual, bool initialState);
};

// A mutex owned by a thread, recursively. Its state lives in the word
// `state` while it is held at most once and no multi-object wait involves
// it: 0 when free, else the owner's serial, plus kSleepers while threads
// sleep on the condition for it. Taking a free mutex and releasing it with
// nobody asleep are then one compare-and-swap each, without the lock; a
// contender spins a little on the word before it sleeps, and a release that
// finds kSleepers frees the word and wakes one sleeper outside the lock.
// A second hold or a multi-object wait first moves the state into the fields
// below under the lock (Normalize), and the mutex returns to the word once
// that is over (Settle).
class Mutex : public Synch {
 public:
  explicit Mutex(bool initialOwner);

  static constexpr uint64_t kLocked = uint64_t{1} << 63;    // the fields hold the state
  static constexpr uint64_t kSleepers = uint64_t{1} << 62;  // threads sleep on the word
  static constexpr uint64_t kOwnerMask = kSleepers - 1;
  static_assert(kor::kSerialBits <= 62);
  std::atomic<uint64_t> state{0};
  // Valid after Normalize, with the lock held.
  uint32_t count = 0;        // recursion count
  uint64_t ownerSerial = 0;  // the owner's never-reused serial (base/threads/threadlife.h), 0 when free
  // The owner's id, 0 when free; kept current in both forms, read for reports.
  std::atomic<pthread_t> owner{0};

  // For the thread of `serial` (the caller, base/threads/threadlife.h).
  bool TryFastAcquire(uint64_t serial) {
    uint64_t word = state.load(std::memory_order_relaxed);
    // Free, with or without sleepers; a sleeper woken later finds it taken
    // and sleeps again.
    while ((word & ~kSleepers) == 0) {
      if (state.compare_exchange_weak(word, word | serial, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        owner.store(kor::CurrentThreadSelf(), std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }
  bool TryFastRelease(uint64_t serial) {
    // Only the owner holding it once finds its own serial in the word; while
    // it does, nobody else writes `owner`.
    if (state.load(std::memory_order_relaxed) != serial) return false;
    owner.store(0, std::memory_order_relaxed);
    uint64_t expected = serial;
    if (state.compare_exchange_strong(expected, 0, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      return true;
    }
    // Sleepers came, or the state moved to the fields meanwhile.
    owner.store(kor::CurrentThreadSelf(), std::memory_order_relaxed);
    return false;
  }
  // With the lock held: moves the state from the word into the fields.
  void Normalize();
  // With the lock held, as the last act before unlocking: hands the state
  // back to the word when no multi-object wait involves the mutex and it is
  // held at most once.
  void Settle();
};

class Semaphore : public Synch {
 public:
  Semaphore(uint32_t initialCount, uint32_t maximumCount);
  uint32_t count;
  uint32_t maximum;
};

HANDLE CreateEvent(void* securityAttributes, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE handle);
BOOL ResetEvent(HANDLE handle);

HANDLE CreateMutex(void* securityAttributes, BOOL initialOwner, const char* name);
BOOL ReleaseMutex(HANDLE handle);
// The turns a contended wait spins on a held mutex before it sleeps,
// measured once on this processor to last about the same time everywhere.
int MutexSpinTurns();

HANDLE CreateSemaphore(void* securityAttributes, DWORD initialCount, DWORD maximumCount,
                       const char* name);
BOOL ReleaseSemaphore(HANDLE handle, DWORD releaseCount, DWORD* previousCount);
LONG GetSemaphoreCount(HANDLE handle);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for any or all of `count` distinct objects. Objects are locked in
// address order, so concurrent multi-object waits never block each other; an
// array that names one object twice fails with last error 87.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Deletes the object. A busy object (its lock held, threads sleeping on it,
// or multi-object waiters registered on it) is left intact: FALSE, last
// error 170. A thread handle closed while its thread runs is deleted when
// the thread ends.
BOOL CloseHandle(HANDLE handle);

// Deletes the object unless it is busy; true when deleted.
bool DeleteSynchIfIdle(Synch* object);

using CRITICAL_SECTION = pthread_mutex_t;  // recursive kind

void InitializeCriticalSection(CRITICAL_SECTION* section);
int DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// Enters the critical section for the guard's lifetime.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION* section) : section_(section) {
    EnterCriticalSection(section_);
  }
  ~CriticalSectionLock() { LeaveCriticalSection(section_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION* section_;
};
