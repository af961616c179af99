#include "base/threads/synch.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

#include "base/platform/debugprint.h"
#include "base/platform/lockguard.h"
#include "base/threads/thread.h"
#include "base/threads/threadlife.h"

namespace {

unsigned long HandleValue(const void* handle) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
}

void ReportZombieOwner(const void* handle, pthread_t owner) {
  ReportError("<ERROR> Mutex %#lx is owned by a zombie thread _%lx.\n", HandleValue(handle),
              static_cast<unsigned long>(owner));
}

// Offers `object` to one multi-object waiter. The caller holds the object's
// lock. True when the record received the object, which the caller then
// takes on the waiter's behalf by the object's own rule.
bool Offer(Synch* object, WaiterRecord* record) {
  bool received = false;
  pthread_mutex_lock(record->mutex);
  if (!record->woken) {
    record->woken = 1;
    if (!(record->slot && *record->slot)) {
      if (record->slot) *record->slot = object;
      pthread_cond_signal(record->condition);
      received = true;
    }
  }
  pthread_mutex_unlock(record->mutex);
  return received;
}

// The signalling half of each kind, with the object's lock held: the first
// multi-object waiters that can receive the object get it, what is left
// wakes WaitForSingleObject callers.

void SetEventLocked(Synch* event) {
  event->signalled = 1;
  if (event->manualReset) {
    event->HandOverToAll();
    event->WakeAll();
    return;
  }
  for (WaiterRecord* r = event->firstWaiter; r; r = r->next) {
    if (Offer(event, r)) {
      event->signalled = 0;
      return;
    }
  }
  event->WakeOne();
}

// One level of the owner's hold, on a normalized mutex; the owner's check is
// the caller's.
void ReleaseMutexLocked(Mutex* mutex) {
  if (--mutex->count > 0) return;
  mutex->signalled = 1;
  mutex->owner.store(0, std::memory_order_relaxed);
  mutex->ownerSerial = 0;
  for (WaiterRecord* r = mutex->firstWaiter; r; r = r->next) {
    if (Offer(mutex, r)) {
      mutex->Take(r->waiter, r->waiterSerial);
      return;
    }
  }
  mutex->WakeOne();
}

void ReleaseSemaphoreLocked(Semaphore* semaphore, DWORD releaseCount) {
  semaphore->count += releaseCount;
  semaphore->signalled = 1;
  for (WaiterRecord* r = semaphore->firstWaiter; r; r = r->next) {
    if (Offer(semaphore, r) && --semaphore->count == 0) {
      semaphore->signalled = 0;
      return;
    }
  }
  if (semaphore->count <= 1) {
    semaphore->WakeOne();
  } else {
    semaphore->WakeAll();
  }
}

// Abandonment check, with the mutex's lock held, for a normalized mutex that
// is not signalled and not owned by the caller. When the owner has ended, the
// mutex is marked signalled (the caller takes it at once) and true is
// returned.
bool CheckAbandoned(Mutex* mutex, pthread_t* deadOwner) {
  if (mutex->signalled || kor::IsThreadAlive(mutex->ownerSerial)) return false;
  mutex->signalled = 1;
  *deadOwner = mutex->owner.load(std::memory_order_relaxed);
  return true;
}

// Unlocks an object, handing a mutex's state back to its word when it can,
// and sends the wake-ups decided under the lock.
void Unlock(Synch* object) {
  if (object->isMutex) static_cast<Mutex*>(object)->Settle();
  object->UnlockAndWake();
}

// Holds an object's lock for a scope; see Unlock.
class ObjectLock {
 public:
  explicit ObjectLock(Synch* object) : object_(object) { pthread_mutex_lock(&object_->lock); }
  ~ObjectLock() { Unlock(object_); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  Synch* object_;
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a contender looks at a held mutex's word before it sleeps: long
// enough to outlast a short critical section, short enough that spinners do
// not keep taking the mutex from one another (each taking moves its cache
// line to another processor) nor the processor from a preempted holder. It
// is a time, not a number of turns: one pause lasts a few cycles on older
// Intel processors, about 65 on AMD Zen and 140 on Intel since Skylake, so
// that 100 turns spun 2.6 µs on an AMD EPYC, where four contended threads
// then took 1.6 to 2.1 times as long as on a std::mutex (medians of five),
// and 0.7 to 1.5 times with 0.8 µs.
constexpr int64_t kSpinNanoseconds = 800;
constexpr int kMinSpins = 4, kMaxSpins = 400;

int64_t MonotonicNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The turns of kSpinNanoseconds on this processor, from the fastest of a
// few timed runs of pauses (a run that was preempted only lasts longer).
int MeasureSpins() {
  constexpr int kTurns = 128;
  int64_t best = 0;
  for (int round = 0; round < 4; ++round) {
    const int64_t start = MonotonicNanoseconds();
    for (int i = 0; i < kTurns; ++i) CpuRelax();
    const int64_t took = MonotonicNanoseconds() - start;
    if (took > 0 && (best == 0 || took < best)) best = took;
  }
  if (best == 0) return kMaxSpins;
  return static_cast<int>(std::clamp<int64_t>(kSpinNanoseconds * kTurns / best, kMinSpins, kMaxSpins));
}

int Spins() {
  static const int spins = MeasureSpins();
  return spins;
}

// Gives back what a wait for all took when the wait did not succeed, so a
// failed wait leaves no unit, event or mutex ownership behind that the
// caller does not know it holds.
void GiveBack(Synch* object, uint64_t serial) {
  ObjectLock lock(object);
  if (object->isEvent) {
    if (!object->manualReset) SetEventLocked(object);
  } else if (object->isMutex) {
    Mutex* mutex = static_cast<Mutex*>(object);
    mutex->Normalize();
    if (mutex->ownerSerial == serial && mutex->count > 0) ReleaseMutexLocked(mutex);
    mutex->Settle();
  } else if (object->isSemaphore) {
    Semaphore* semaphore = static_cast<Semaphore*>(object);
    if (semaphore->count < semaphore->maximum) ReleaseSemaphoreLocked(semaphore, 1);
  }
}

// A small array kept on the stack for the usual handful of objects.
template <class T, size_t N>
class WorkArray {
 public:
  bool Init(size_t n) {
    if (n <= N) {
      data_ = inline_;
      return true;
    }
    heap_.reset(new (std::nothrow) T[n]);
    data_ = heap_.get();
    return data_ != nullptr;
  }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = nullptr;
};

BOOL ReleaseMutexSlow(Mutex* mutex, uint64_t me) __attribute__((noinline));
DWORD WaitMutex(Mutex* mutex, DWORD milliseconds, uint64_t me) __attribute__((noinline));
DWORD WaitLocked(HANDLE handle, DWORD milliseconds) __attribute__((noinline));

struct WaitItem {
  Synch* object = nullptr;
  bool taken = false;      // taken by the first pass
  bool registered = false;
  bool checked = false;    // the abandonment check has run
  bool abandoned = false;
  pthread_t deadOwner = 0;
  WaiterRecord record;
};

// With the objects of a multi-object wait locked: some mutex it has not
// taken is held (by another thread, or the pass would have taken it).
template <class Items>
bool HeldByOthers(Items& items, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    if (!items[i].taken && items[i].object->isMutex && static_cast<Mutex*>(items[i].object)->count > 0) {
      return true;
    }
  }
  return false;
}

// Spins, with the objects unlocked, until one of the mutexes a multi-object
// wait has not taken shows a free word, or for as long as a single wait would.
template <class Items>
void SpinForAMutex(Items& items, DWORD count) {
  const int spins = Spins();
  for (int spin = 0; spin < spins; ++spin) {
    for (DWORD i = 0; i < count; ++i) {
      if (items[i].taken || !items[i].object->isMutex) continue;
      uint64_t word = static_cast<Mutex*>(items[i].object)->state.load(std::memory_order_relaxed);
      if (word != Mutex::kLocked && (word & Mutex::kOwnerMask) == 0) return;
    }
    CpuRelax();
  }
}

}  // namespace

int MutexSpinTurns() { return Spins(); }

// ---- Synch ----

Synch::Synch() {
  pthread_mutex_init(&lock, nullptr);
  pthread_cond_init(&condition, nullptr);
}

Synch::~Synch() {
  firstWaiter = lastWaiter = nullptr;
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&lock);
}

void Synch::AppendWaiter(WaiterRecord* record) {
  record->next = nullptr;
  record->prev = lastWaiter;
  if (lastWaiter) {
    lastWaiter->next = record;
  } else {
    firstWaiter = record;
  }
  lastWaiter = record;
}

void Synch::UnlinkWaiter(WaiterRecord* record) {
  if (record->prev) {
    record->prev->next = record->next;
  } else {
    firstWaiter = record->next;
  }
  if (record->next) {
    record->next->prev = record->prev;
  } else {
    lastWaiter = record->prev;
  }
  record->prev = record->next = nullptr;
}

void Synch::SendWakesLocked() {
  uint32_t n = wakesToSend;
  wakesToSend = 0;
  if (n == kWakeAll) {
    pthread_cond_broadcast(&condition);
  } else {
    while (n-- > 0) pthread_cond_signal(&condition);
  }
}

void Synch::UnlockAndWake() {
  uint32_t n = wakesToSend;
  if (n == 0) {
    pthread_mutex_unlock(&lock);
    return;
  }
  wakesToSend = 0;
  wakesInFlight.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&lock);
  if (n == kWakeAll) {
    pthread_cond_broadcast(&condition);
  } else {
    while (n-- > 0) pthread_cond_signal(&condition);
  }
  wakesInFlight.fetch_sub(1, std::memory_order_release);
}

void Synch::AwaitWakers() {
  while (wakesInFlight.load(std::memory_order_acquire) != 0) sched_yield();
}

void Synch::HandOverToAll() {
  for (WaiterRecord* r = firstWaiter; r; r = r->next) Offer(this, r);
}

void Synch::Take(pthread_t taker, uint64_t takerSerial) {
  if (isEvent) {
    if (!manualReset) signalled = 0;
  } else if (isSemaphore) {
    Semaphore* semaphore = static_cast<Semaphore*>(this);
    if (--semaphore->count == 0) signalled = 0;
  } else if (isMutex) {
    Mutex* mutex = static_cast<Mutex*>(this);
    signalled = 0;
    mutex->count = 1;
    mutex->owner.store(taker, std::memory_order_relaxed);
    mutex->ownerSerial = takerSerial;
  }
}

Event::Event(bool manual, bool initialState) {
  isEvent = 1;
  manualReset = manual ? 1 : 0;
  signalled = initialState ? 1 : 0;
}

Mutex::Mutex(bool initialOwner) {
  isMutex = 1;
  if (initialOwner) {
    owner.store(pthread_self(), std::memory_order_relaxed);
    state.store(kor::CurrentThreadSerial(), std::memory_order_relaxed);
  }
}

void Mutex::Normalize() {
  uint64_t word = state.exchange(kLocked, std::memory_order_acquire);
  if (word == kLocked) return;
  // The sleepers flag is not needed here: `sleepers` counts them.
  uint64_t holder = word & kOwnerMask;
  signalled = holder == 0 ? 1 : 0;
  count = holder == 0 ? 0 : 1;
  ownerSerial = holder;
}

void Mutex::Settle() {
  if (state.load(std::memory_order_relaxed) != kLocked || firstWaiter) return;
  uint64_t sleeping = sleepers ? kSleepers : 0;
  if (signalled && count == 0) {
    state.store(sleeping, std::memory_order_release);
  } else if (!signalled && count == 1) {
    state.store(ownerSerial | sleeping, std::memory_order_release);
  }
}

Semaphore::Semaphore(uint32_t initialCount, uint32_t maximumCount)
    : count(initialCount), maximum(maximumCount) {
  isSemaphore = 1;
  signalled = initialCount > 0 ? 1 : 0;
}

// ---- Events ----

HANDLE CreateEvent(void*, BOOL manualReset, BOOL initialState, const char*) {
  Event* event = new (std::nothrow) Event(manualReset != 0, initialState != 0);
  if (!event) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return event;
}

BOOL SetEvent(HANDLE handle) {
  if (!handle || !handle->isEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ObjectLock lock(handle);
  SetEventLocked(handle);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  if (!handle || !handle->isEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ObjectLock lock(handle);
  handle->signalled = 0;
  return TRUE;
}

// ---- Mutexes ----

HANDLE CreateMutex(void*, BOOL initialOwner, const char*) {
  Mutex* mutex = new (std::nothrow) Mutex(initialOwner != 0);
  if (!mutex) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return mutex;
}

BOOL ReleaseMutex(HANDLE handle) {
  if (!handle || !handle->isMutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Mutex* mutex = static_cast<Mutex*>(handle);
  uint64_t me = kor::CurrentThreadSerial();
  if (mutex->TryFastRelease(me)) return TRUE;
  return ReleaseMutexSlow(mutex, me);
}

namespace {

BOOL ReleaseMutexSlow(Mutex* mutex, uint64_t me) {
  pthread_t owner;
  {
    ObjectLock lock(mutex);
    uint64_t word = mutex->state.load(std::memory_order_acquire);
    bool owned;
    if (word != Mutex::kLocked) {
      // Held once, with sleepers (or by another thread). Nobody else changes
      // a word that the caller holds while the lock is held.
      owned = (word & Mutex::kOwnerMask) == me;
      if (owned) {
        mutex->owner.store(0, std::memory_order_relaxed);
        mutex->state.store(word & Mutex::kSleepers, std::memory_order_release);
        if (word & Mutex::kSleepers) mutex->WakeOne();
      }
    } else {
      owned = mutex->ownerSerial == me && mutex->count > 0;
      if (owned) ReleaseMutexLocked(mutex);
    }
    owner = mutex->owner.load(std::memory_order_relaxed);
    if (owned) return TRUE;
  }
  ReportError("<ERROR> Attempt to release mutex %#lx owned by thread _%lx.\n", HandleValue(mutex),
              static_cast<unsigned long>(owner));
  return FALSE;
}

}  // namespace

// ---- Semaphores ----

HANDLE CreateSemaphore(void*, DWORD initialCount, DWORD maximumCount, const char*) {
  if (maximumCount < initialCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Semaphore* semaphore = new (std::nothrow) Semaphore(initialCount, maximumCount);
  if (!semaphore) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return semaphore;
}

BOOL ReleaseSemaphore(HANDLE handle, DWORD releaseCount, DWORD* previousCount) {
  if (!handle || !handle->isSemaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Semaphore* semaphore = static_cast<Semaphore*>(handle);
  DWORD before;
  bool ok;
  {
    ObjectLock lock(semaphore);
    before = semaphore->count;
    ok = releaseCount != 0 && releaseCount <= semaphore->maximum - semaphore->count;
    if (ok) ReleaseSemaphoreLocked(semaphore, releaseCount);
  }
  if (previousCount) *previousCount = before;
  if (!ok) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

LONG GetSemaphoreCount(HANDLE handle) {
  if (!handle || !handle->isSemaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  ObjectLock lock(handle);
  return static_cast<LONG>(static_cast<Semaphore*>(handle)->count);
}

// ---- Waits ----

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (!handle->isMutex) return WaitLocked(handle, milliseconds);
  Mutex* mutex = static_cast<Mutex*>(handle);
  uint64_t me = kor::CurrentThreadSerial();
  if (mutex->TryFastAcquire(me)) return WAIT_OBJECT_0;
  return WaitMutex(mutex, milliseconds, me);
}

namespace {

// Clears a mutex word's sleepers flag once nobody sleeps, so that releases
// take the fast path again. With the lock held.
void ClearSleepers(Mutex* mutex) {
  uint64_t word = mutex->state.load(std::memory_order_relaxed);
  while (word != Mutex::kLocked && (word & Mutex::kSleepers) &&
         !mutex->state.compare_exchange_weak(word, word & ~Mutex::kSleepers,
                                             std::memory_order_relaxed)) {
  }
}

// A contended mutex: spins on the word a little, then waits under the lock
// for the word (or, while a multi-object wait involves the mutex, the
// fields) to show it free. The abandonment check runs once, when the mutex
// is first found held by another thread under the lock.
DWORD WaitMutex(Mutex* mutex, DWORD milliseconds, uint64_t me) {
  struct timespec deadline {};
  if (milliseconds != INFINITE && milliseconds != 0) MillisecondsToTimespec(milliseconds, &deadline, true);
  if (milliseconds != 0) {
    const int spins = Spins();
    for (int i = 0; i < spins; ++i) {
      uint64_t word = mutex->state.load(std::memory_order_relaxed);
      if (word == Mutex::kLocked || (word & Mutex::kOwnerMask) == me) break;
      if ((word & Mutex::kOwnerMask) == 0 && mutex->TryFastAcquire(me)) return WAIT_OBJECT_0;
      CpuRelax();
    }
  }
  const pthread_t self = pthread_self();
  bool checked = false, abandoned = false, timedOut = false, failed = false;
  pthread_t deadOwner = 0;
  DWORD result;
  pthread_mutex_lock(&mutex->lock);
  for (;;) {
    uint64_t word = mutex->state.load(std::memory_order_acquire);
    if (word == Mutex::kLocked) {
      if (mutex->ownerSerial == me && mutex->count > 0) {
        ++mutex->count;
        result = WAIT_OBJECT_0;
        break;
      }
      if (!checked) {
        checked = true;
        abandoned = CheckAbandoned(mutex, &deadOwner);
      }
      if (mutex->signalled) {
        mutex->Take(self, me);
        result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        break;
      }
    } else {
      uint64_t holder = word & Mutex::kOwnerMask;
      if (holder == 0) {
        if (!mutex->state.compare_exchange_strong(word, word | me, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
          continue;
        }
        mutex->owner.store(self, std::memory_order_relaxed);
        result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        break;
      }
      if (holder == me) {
        // A second hold keeps the state in the fields.
        mutex->Normalize();
        ++mutex->count;
        result = WAIT_OBJECT_0;
        break;
      }
      if (!checked) {
        checked = true;
        if (!kor::IsThreadAlive(holder)) {
          // The owner has ended: the caller takes the mutex over. Only
          // this thread changes a held word while the lock is held.
          deadOwner = mutex->owner.load(std::memory_order_relaxed);
          mutex->state.store((word & Mutex::kSleepers) | me, std::memory_order_release);
          mutex->owner.store(self, std::memory_order_relaxed);
          abandoned = true;
          result = WAIT_ABANDONED_0;
          break;
        }
      }
    }
    // Not available: give up, or sleep until a release or the deadline.
    if (milliseconds == 0 || timedOut || failed) {
      result = failed ? WAIT_FAILED : WAIT_TIMEOUT;
      break;
    }
    if (word != Mutex::kLocked && !(word & Mutex::kSleepers) &&
        !mutex->state.compare_exchange_strong(word, word | Mutex::kSleepers,
                                              std::memory_order_relaxed)) {
      continue;  // the word changed: look again
    }
    ++mutex->sleepers;
    int rc = milliseconds == INFINITE
                 ? pthread_cond_wait(&mutex->condition, &mutex->lock)
                 : pthread_cond_clockwait(&mutex->condition, &mutex->lock, CLOCK_MONOTONIC, &deadline);
    mutex->WokeUp();
    --mutex->sleepers;
    // One more look after a time-out: a mutex free at that moment is taken.
    if (rc == ETIMEDOUT) {
      timedOut = true;
    } else if (rc != 0) {
      failed = true;
    }
  }
  if (mutex->sleepers == 0) ClearSleepers(mutex);
  Unlock(mutex);
  if (abandoned) ReportZombieOwner(mutex, deadOwner);
  if (result == WAIT_FAILED) SetLastError(ERROR_FUNCTION_FAILED);
  return result;
}

// The wait of every other kind, under the object's lock.
DWORD WaitLocked(HANDLE handle, DWORD milliseconds) {
  DWORD result;
  pthread_mutex_lock(&handle->lock);
  bool failed = false;
  if (!handle->signalled && milliseconds != 0) {
    ++handle->sleepers;
    if (milliseconds == INFINITE) {
      while (!handle->signalled) {
        pthread_cond_wait(&handle->condition, &handle->lock);
        handle->WokeUp();
      }
    } else {
      struct timespec deadline;
      MillisecondsToTimespec(milliseconds, &deadline, true);
      while (!handle->signalled) {
        int rc = pthread_cond_clockwait(&handle->condition, &handle->lock, CLOCK_MONOTONIC, &deadline);
        handle->WokeUp();
        if (rc == ETIMEDOUT) break;
        if (rc != 0) {
          failed = true;
          break;
        }
      }
    }
    --handle->sleepers;
  }
  if (handle->signalled) {
    handle->Take(pthread_self(), 0);  // no mutex here: the serial is not needed
    result = WAIT_OBJECT_0;
  } else {
    result = failed ? WAIT_FAILED : WAIT_TIMEOUT;
  }
  Unlock(handle);
  if (result == WAIT_FAILED) SetLastError(ERROR_FUNCTION_FAILED);
  return result;
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (!handles[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  struct timespec deadline {};
  if (milliseconds != INFINITE) MillisecondsToTimespec(milliseconds, &deadline, true);

  WorkArray<WaitItem, 8> items;
  WorkArray<uint32_t, 8> order;  // positions in the order the objects are locked
  if (!items.Init(count) || !order.Init(count)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
  // One global lock order (by address) keeps concurrent multi-object waits
  // over shared objects from blocking each other, and shows an object named
  // twice, which would otherwise lock itself.
  for (DWORD i = 0; i < count; ++i) {
    items[i].object = handles[i];
    order[i] = i;
  }
  std::sort(&order[0], &order[0] + count, [&](uint32_t a, uint32_t b) {
    return std::less<const Synch*>()(handles[a], handles[b]);
  });
  for (DWORD k = 1; k < count; ++k) {
    if (handles[order[k]] == handles[order[k - 1]]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  auto lockAll = [&] {
    for (DWORD k = 0; k < count; ++k) pthread_mutex_lock(&items[order[k]].object->lock);
  };
  auto unlockAll = [&] {
    for (DWORD k = count; k-- > 0;) Unlock(items[order[k]].object);
  };
  auto reportAbandoned = [&] {
    for (DWORD i = 0; i < count; ++i) {
      if (items[i].abandoned) ReportZombieOwner(items[i].object, items[i].deadOwner);
    }
  };

  const pthread_t self = pthread_self();
  const uint64_t me = kor::CurrentThreadSerial();
  bool anyAbandoned = false;
  DWORD untaken = 0;

  // First pass: take what is available now, with every object locked. When
  // nothing (or not all) could be taken and a mutex of the set is held by
  // another thread, the objects are released for a short spin on that
  // mutex's word and the pass runs once more for what is left, as a single
  // wait spins before it sleeps: registering makes every release of the
  // mutex a hand-over to a thread that must first wake up.
  for (int round = 0;; ++round) {
    lockAll();
    for (DWORD i = 0; i < count; ++i) {
      WaitItem& item = items[i];
      if (item.taken) continue;
      Synch* object = item.object;
      if (object->isMutex) {
        Mutex* mutex = static_cast<Mutex*>(object);
        mutex->Normalize();
        if (mutex->ownerSerial == me && mutex->count > 0) {
          ++mutex->count;
          item.taken = true;
        } else if (!item.checked) {
          item.checked = true;
          item.abandoned = CheckAbandoned(mutex, &item.deadOwner);
          anyAbandoned |= item.abandoned;
        }
      }
      if (!item.taken && object->signalled) {
        object->Take(self, me);
        item.taken = true;
      }
      if (item.taken && !waitAll) {
        unlockAll();
        reportAbandoned();
        return (item.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      }
    }
    untaken = 0;
    for (DWORD i = 0; i < count; ++i) untaken += items[i].taken ? 0 : 1;
    if (untaken == 0) {
      unlockAll();
      reportAbandoned();
      return anyAbandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    }
    if (round > 0 || milliseconds == 0 || !HeldByOthers(items, count)) break;
    unlockAll();  // held mutexes go back to their words here
    SpinForAMutex(items, count);
  }

  // Register on every object not taken, then sleep on the private condition
  // until signallers have handed over enough.
  pthread_mutex_t privateMutex;
  pthread_cond_t privateCondition;
  pthread_mutex_init(&privateMutex, nullptr);
  pthread_cond_init(&privateCondition, nullptr);
  pthread_mutex_lock(&privateMutex);
  HANDLE resultCell = nullptr;
  for (DWORD i = 0; i < count; ++i) {
    WaitItem& item = items[i];
    if (item.taken) continue;
    item.record.mutex = &privateMutex;
    item.record.condition = &privateCondition;
    item.record.slot = waitAll ? nullptr : &resultCell;
    item.record.waiter = self;
    item.record.waiterSerial = me;
    item.object->AppendWaiter(&item.record);
    item.registered = true;
  }
  unlockAll();

  auto satisfied = [&] {
    if (!waitAll) return resultCell != nullptr;
    for (DWORD i = 0; i < count; ++i) {
      if (items[i].registered && !items[i].record.woken) return false;
    }
    return true;
  };
  bool failed = false;
  while (!satisfied()) {
    int rc = milliseconds == INFINITE
                 ? pthread_cond_wait(&privateCondition, &privateMutex)
                 : pthread_cond_clockwait(&privateCondition, &privateMutex, CLOCK_MONOTONIC, &deadline);
    if (rc == ETIMEDOUT) break;
    if (rc != 0) {
      failed = true;
      break;
    }
  }
  pthread_mutex_unlock(&privateMutex);

  // Unregister; no signaller reaches a record after this.
  for (DWORD i = count; i-- > 0;) {
    WaitItem& item = items[i];
    if (!item.registered) continue;
    pthread_mutex_lock(&item.object->lock);
    item.object->UnlinkWaiter(&item.record);
    Unlock(item.object);
  }
  // A hand-over may have come between the end of the sleep and the removal:
  // what was handed over counts.
  pthread_mutex_lock(&privateMutex);
  bool done = satisfied();
  pthread_mutex_unlock(&privateMutex);
  pthread_cond_destroy(&privateCondition);
  pthread_mutex_destroy(&privateMutex);

  DWORD result;
  if (done) {
    if (waitAll) {
      result = anyAbandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    } else {
      DWORD index = 0;
      while (handles[index] != resultCell) ++index;
      result = WAIT_OBJECT_0 + index;
    }
  } else {
    if (waitAll) {
      for (DWORD i = 0; i < count; ++i) {
        if (items[i].taken || (items[i].registered && items[i].record.woken)) {
          GiveBack(items[i].object, me);
        }
      }
    }
    result = failed ? WAIT_FAILED : WAIT_TIMEOUT;
  }
  reportAbandoned();
  if (result == WAIT_FAILED) SetLastError(ERROR_FUNCTION_FAILED);
  return result;
}

// ---- Closing ----

namespace {

// With the object's lock held: threads sleep on it or waiters registered.
bool InUse(const Synch* object) { return object->sleepers > 0 || object->firstWaiter != nullptr; }

}  // namespace

bool DeleteSynchIfIdle(Synch* object) {
  if (pthread_mutex_trylock(&object->lock) != 0) return false;
  bool busy = InUse(object);
  pthread_mutex_unlock(&object->lock);
  if (busy) return false;
  object->AwaitWakers();
  delete object;
  return true;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (pthread_mutex_trylock(&handle->lock) != 0) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  bool busy = InUse(handle);
  bool deferred = !busy && handle->isThread && DeferThreadClose(static_cast<Thread*>(handle));
  pthread_mutex_unlock(&handle->lock);
  if (busy) {
    SetLastError(ERROR_BUSY);
    return FALSE;
  }
  if (!deferred) {
    handle->AwaitWakers();
    delete handle;
  }
  return TRUE;
}

// ---- Critical sections ----

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(section, &attr);
  pthread_mutexattr_destroy(&attr);
}

int DeleteCriticalSection(CRITICAL_SECTION* section) { return pthread_mutex_destroy(section); }

void EnterCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_lock(section); }

void LeaveCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_unlock(section); }
