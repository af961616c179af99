#include "base/threads/synch.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// Sleeps on a futex while it holds `expected`, until the absolute
// CLOCK_MONOTONIC `deadline` when there is one. 0 when woken by a wake-up,
// else the errno (EAGAIN: the word had changed, EINTR, ETIMEDOUT).
int FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                    expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 ? 0 : errno;
}

// Unlocks an object, handing a mutex's state back to its word when it can,
// and sends the wake-ups decided under the lock.
void Unlock(Synch* object) {
  if (!object->isMutex) {
    object->UnlockAndWake();
    return;
  }
  Mutex* mutex = static_cast<Mutex*>(object);
  mutex->Settle();
  if (!mutex->wakeWordSleeper) {
    mutex->UnlockAndWake();
    return;
  }
  mutex->wakeWordSleeper = false;
  mutex->wakesInFlight.fetch_add(1, std::memory_order_relaxed);
  mutex->UnlockAndWake();
  mutex->WakeWordSleeper();
  mutex->wakesInFlight.fetch_sub(1, std::memory_order_release);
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

// How long a multi-object wait looks at a held mutex's word before it
// registers (single waits no longer spin, see WaitMutex): long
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

bool ReleaseToSleeper(Mutex* mutex, uint64_t me) __attribute__((noinline));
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
  const bool wordAsleep = wordSleepers.load(std::memory_order_seq_cst) != 0;
  const uint64_t sleeping = wordAsleep || sleepers ? kSleepers : 0;
  if (signalled && count == 0) {
    state.store(sleeping, std::memory_order_seq_cst);
    if (wordAsleep) wakeWordSleeper = true;
  } else if (!signalled && count == 1) {
    state.store(ownerSerial | sleeping, std::memory_order_seq_cst);
  } else {
    return;
  }
  // Those asleep on the condition wait on the word from now on.
  WakeAll();
}

void Mutex::WakeWordSleeper() {
  wakeSeq.fetch_add(1, std::memory_order_seq_cst);
  // A sleeper counts itself before it reads `wakeSeq`: when none is
  // counted after the bump, any later one reads the bumped value and sees
  // the word as this release left it, so no system call is needed.
  if (wordSleepers.load(std::memory_order_seq_cst) == 0) return;
  // A woken sleeper yet to run looks at the word for the others.
  if (wordWakesPending.load(std::memory_order_seq_cst) != 0) return;
  wordWakesPending.fetch_add(1, std::memory_order_seq_cst);
  if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wakeSeq), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
              nullptr, 0) <= 0) {
    wordWakesPending.fetch_sub(1, std::memory_order_seq_cst);  // nobody was asleep yet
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
  if (ReleaseToSleeper(mutex, me)) return TRUE;
  return ReleaseMutexSlow(mutex, me);
}

namespace {

// A mutex held once by the caller, in its word, with sleepers: frees the
// word and wakes one of them, without the lock.
bool ReleaseToSleeper(Mutex* mutex, uint64_t me) {
  uint64_t word = me | Mutex::kSleepers;
  if (mutex->state.load(std::memory_order_relaxed) != word) return false;
  // Once the word is free, another thread may take the mutex, release it
  // and close it: the wake-up still in flight keeps the object alive.
  mutex->wakesInFlight.fetch_add(1, std::memory_order_seq_cst);
  mutex->owner.store(0, std::memory_order_relaxed);
  bool released = mutex->state.compare_exchange_strong(word, 0, std::memory_order_seq_cst, std::memory_order_relaxed);
  if (released) {
    mutex->WakeWordSleeper();
  } else {
    // The state moved to the fields meanwhile.
    mutex->owner.store(kor::CurrentThreadSelf(), std::memory_order_relaxed);
  }
  mutex->wakesInFlight.fetch_sub(1, std::memory_order_release);
  return released;
}

BOOL ReleaseMutexSlow(Mutex* mutex, uint64_t me) {
  pthread_t owner;
  {
    ObjectLock lock(mutex);
    uint64_t word = mutex->state.load(std::memory_order_acquire);
    bool owned;
    if (word != Mutex::kLocked) {
      // Held once, with sleepers (or by another thread). While the lock is
      // held, only a sleeper's flag may still change a word the caller holds.
      owned = (word & Mutex::kOwnerMask) == me;
      if (owned) {
        mutex->owner.store(0, std::memory_order_relaxed);
        while (!mutex->state.compare_exchange_weak(word, 0, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        if (word & Mutex::kSleepers) mutex->wakeWordSleeper = true;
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

// What a contended mutex wait carries between its two roads: sleeping on
// the word (the futex, without the lock) while the state is there, and on
// the condition under the lock while it is in the fields.
struct MutexWait {
  Mutex* mutex;
  DWORD milliseconds;
  uint64_t me;
  pthread_t self;
  struct timespec deadline;
  bool checked = false;  // the abandonment check has run
  bool abandoned = false;
  bool timedOut = false;
  pthread_t deadOwner = 0;
};

// The word's road. True with `*result` when the wait is over; false when
// the state is in the fields or the caller holds the mutex already (a
// second hold is kept in the fields): the lock's road goes on.
bool WaitOnWord(MutexWait& wait, DWORD* result) {
  Mutex* mutex = wait.mutex;
  bool counted = false;  // in wordSleepers
  auto leave = [&] {
    if (counted) mutex->wordSleepers.fetch_sub(1, std::memory_order_seq_cst);
  };
  for (;;) {
    // Read before the word: a release after this look bumps it, so the
    // sleep below does not miss it.
    const uint32_t seq = mutex->wakeSeq.load(std::memory_order_seq_cst);
    uint64_t word = mutex->state.load(std::memory_order_seq_cst);
    const uint64_t holder = word & Mutex::kOwnerMask;
    if (word == Mutex::kLocked || holder == wait.me) {
      leave();
      return false;
    }
    if (holder == 0) {
      // The flag stays while others sleep: this thread's release wakes one.
      const uint32_t others = mutex->wordSleepers.load(std::memory_order_seq_cst) - (counted ? 1 : 0);
      const uint64_t taken = word | wait.me | (others ? Mutex::kSleepers : 0);
      if (!mutex->state.compare_exchange_weak(word, taken, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        continue;
      }
      mutex->owner.store(wait.self, std::memory_order_relaxed);
      leave();
      *result = WAIT_OBJECT_0;
      return true;
    }
    if (!wait.checked) {
      wait.checked = true;
      if (!kor::IsThreadAlive(holder)) {
        // The owner has ended: the caller takes the mutex over, unless
        // another waiter did first.
        const pthread_t dead = mutex->owner.load(std::memory_order_relaxed);
        while ((word & Mutex::kOwnerMask) == holder) {
          if (mutex->state.compare_exchange_weak(word, (word & Mutex::kSleepers) | wait.me, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            mutex->owner.store(wait.self, std::memory_order_relaxed);
            wait.abandoned = true;
            wait.deadOwner = dead;
            leave();
            *result = WAIT_ABANDONED_0;
            return true;
          }
        }
        continue;
      }
    }
    // Held by another thread: give up, or sleep until a release or the
    // deadline (one more look after a time-out).
    if (wait.milliseconds == 0 || wait.timedOut) {
      leave();
      *result = WAIT_TIMEOUT;
      return true;
    }
    if (!counted) {
      // Counted before the flag is set, so that a thread taking the mutex
      // keeps the flag for this one.
      mutex->wordSleepers.fetch_add(1, std::memory_order_seq_cst);
      counted = true;
      continue;
    }
    if (!(word & Mutex::kSleepers) &&
        !mutex->state.compare_exchange_weak(word, word | Mutex::kSleepers, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
      continue;  // the word changed: look again
    }
    int rc = FutexWait(&mutex->wakeSeq, seq, wait.milliseconds == INFINITE ? nullptr : &wait.deadline);
    if (rc == 0) {
      mutex->wordWakesPending.fetch_sub(1, std::memory_order_seq_cst);
    } else if (rc == ETIMEDOUT) {
      wait.timedOut = true;
    } else if (rc != EAGAIN && rc != EINTR) {
      leave();
      *result = WAIT_FAILED;
      return true;
    }
  }
}

// The lock's road, while the state is in the fields or for a second hold.
// True with `*result` when the wait is over; false when the state is in the
// word and held by another thread: the word's road goes on.
bool WaitUnderLock(MutexWait& wait, DWORD* result) {
  Mutex* mutex = wait.mutex;
  const uint64_t me = wait.me;
  bool done = false, failed = false;
  pthread_mutex_lock(&mutex->lock);
  for (;;) {
    uint64_t word = mutex->state.load(std::memory_order_acquire);
    if (word != Mutex::kLocked) {
      if ((word & Mutex::kOwnerMask) == me) {
        // A second hold keeps the state in the fields.
        mutex->Normalize();
        ++mutex->count;
        *result = WAIT_OBJECT_0;
        done = true;
      }
      break;
    }
    if (mutex->ownerSerial == me && mutex->count > 0) {
      ++mutex->count;
      *result = WAIT_OBJECT_0;
      done = true;
      break;
    }
    if (!wait.checked) {
      wait.checked = true;
      wait.abandoned = CheckAbandoned(mutex, &wait.deadOwner);
    }
    if (mutex->signalled) {
      mutex->Take(wait.self, me);
      *result = wait.abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      done = true;
      break;
    }
    if (wait.milliseconds == 0 || wait.timedOut || failed) {
      *result = failed ? WAIT_FAILED : WAIT_TIMEOUT;
      done = true;
      break;
    }
    ++mutex->sleepers;
    int rc = wait.milliseconds == INFINITE
                 ? pthread_cond_wait(&mutex->condition, &mutex->lock)
                 : pthread_cond_clockwait(&mutex->condition, &mutex->lock, CLOCK_MONOTONIC, &wait.deadline);
    mutex->WokeUp();
    --mutex->sleepers;
    // One more look after a time-out: a mutex free at that moment is taken.
    if (rc == ETIMEDOUT) {
      wait.timedOut = true;
    } else if (rc != 0) {
      failed = true;
    }
  }
  Unlock(mutex);
  return done;
}

// A contended mutex: sleeps on the word, or under the lock while a
// multi-object wait or a second hold keeps the state in the fields. The
// abandonment check runs once, when the mutex is first found held by
// another thread.
//
// A single wait does not spin first (a multi-object wait does, see
// SpinForAMutex): spinning contenders take the mutex from one another and
// move its line between processors at every hand-over, while a holder that
// runs on takes it back from its own cache. On an AMD EPYC, four threads
// contending took 0.6 to 1.1 times std::mutex's time without a spin and 0.6
// to 1.8 times with one of 0.8 µs, sixteen 0.4-0.6 and 0.6-1.0 times
// (medians of five, runs taking turns).
DWORD WaitMutex(Mutex* mutex, DWORD milliseconds, uint64_t me) {
  MutexWait wait{mutex, milliseconds, me, pthread_self(), {}};
  if (milliseconds != INFINITE && milliseconds != 0) MillisecondsToTimespec(milliseconds, &wait.deadline, true);
  DWORD result;
  while (!WaitOnWord(wait, &result) && !WaitUnderLock(wait, &result)) {
  }
  if (wait.abandoned) ReportZombieOwner(mutex, wait.deadOwner);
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

// With the object's lock held: threads sleep on it (a mutex's on its word
// too) or waiters registered.
bool InUse(const Synch* object) {
  return object->sleepers > 0 || object->firstWaiter != nullptr ||
         (object->isMutex && static_cast<const Mutex*>(object)->wordSleepers.load(std::memory_order_seq_cst) > 0);
}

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
