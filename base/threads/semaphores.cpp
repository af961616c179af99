/*
 * Wraps two unrelated kinds of semaphore. The POSIX half keeps each semaphore in a heap object,
 * and the holder functions build on its wait, post and destroy calls, clearing their pointer on
 * release so that later calls do nothing. The System V half passes around kernel identifiers found
 * through a key, with 0 meaning none. Waits in both halves resume after a signal, and timed ones
 * keep to a deadline on the monotonic clock, so neither interruptions nor changes of the wall
 * clock stretch them.
 */
#include "base/threads/semaphores.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "base/platform/lockguard.h"

// A sem_t must be used at the address where it was initialised, so it lives in a heap object that
// is passed by pointer and not copied.
struct PosixSemaphore {
  sem_t semaphore;
};

PosixSemaphore* CreatePosixSemaphore(unsigned int initialValue) {
  auto* object = new (std::nothrow) PosixSemaphore;
  if (!object) return nullptr;
  if (sem_init(&object->semaphore, 0, initialValue) != 0) {
    // Nothing was initialised, so the memory is freed without sem_destroy.
    delete object;
    return nullptr;
  }
  return object;
}

int WaitPosixSemaphore(PosixSemaphore* semaphore, DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    if (!semaphore) return -1;
    // A signal handler interrupting the wait is no reason to give up.
    while (sem_wait(&semaphore->semaphore) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  if (!semaphore) return static_cast<int>(WAIT_TIMEOUT);
  struct timespec deadline;
  // sem_clockwait takes an absolute time. Computing it once, before the loop, keeps the total wait
  // the same however often a signal interrupts it.
  MillisecondsToTimespec(milliseconds, &deadline, true);
  while (sem_clockwait(&semaphore->semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return static_cast<int>(WAIT_TIMEOUT);
  }
  return 0;
}

BOOL PostPosixSemaphore(PosixSemaphore* semaphore) {
  return semaphore && sem_post(&semaphore->semaphore) == 0 ? TRUE : FALSE;
}

int GetPosixSemaphoreValue(PosixSemaphore* semaphore) {
  int value = -1;
  if (!semaphore || sem_getvalue(&semaphore->semaphore, &value) != 0) return -1;
  return value;
}

// The memory is freed even when the result is FALSE, so the pointer is dead after the call either
// way. No thread may still be waiting on the semaphore.
BOOL DestroyPosixSemaphore(PosixSemaphore* semaphore) {
  if (!semaphore) return FALSE;
  BOOL destroyed = sem_destroy(&semaphore->semaphore) == 0 ? TRUE : FALSE;
  delete semaphore;
  return destroyed;
}

PosixSemaphore* PostHeldSemaphore(SemaphoreHolder* holder) {
  if (!holder || !holder->semaphore) return nullptr;
  PostPosixSemaphore(holder->semaphore);
  return holder->semaphore;
}

void WaitHeldSemaphore(SemaphoreHolder* holder, DWORD milliseconds) {
  if (!holder || !holder->semaphore) return;
  WaitPosixSemaphore(holder->semaphore, milliseconds);
}

void ReleaseHeldSemaphore(SemaphoreHolder* holder) {
  if (!holder || !holder->semaphore) return;
  DestroyPosixSemaphore(holder->semaphore);
  holder->semaphore = nullptr;
}

void WaitAndReleaseHeldSemaphore(SemaphoreHolder* holder, bool keep) {
  if (!holder || !holder->semaphore) return;
  if (WaitPosixSemaphore(holder->semaphore, kHeldSemaphoreWaitMilliseconds) != 0) {
    ReleaseHeldSemaphore(holder);
    return;
  }
  if (!keep) ReleaseHeldSemaphore(holder);
}

PosixSemaphore* WaitHeldSemaphoreOrRelease(SemaphoreHolder* holder) {
  if (!holder || !holder->semaphore) return nullptr;
  if (WaitPosixSemaphore(holder->semaphore, INFINITE) != 0) ReleaseHeldSemaphore(holder);
  // Read again after a possible release, so null tells the caller that the wait failed.
  return holder->semaphore;
}

// ---- System V ---------------------------------------------------------------

namespace {

// On Linux the program has to define this union for semctl itself; SETVAL reads the `value`
// member.
union SemaphoreArgument {
  int value;
  struct semid_ds* status;
  unsigned short* values;
};

// Guards the key counter and keeps creating a set and setting its value together among this
// process's threads. Other processes are not held back by it.
pthread_mutex_t g_createMutex = PTHREAD_MUTEX_INITIALIZER;
int g_keyCounter = 0;

int64_t MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

namespace kor::semaphore_detail {

// ftok uses only the low 8 bits of the number, so 1 and 257 give the same key. It returns -1 when
// the file cannot be examined.
key_t SysVKey(int keyNumber) { return ftok(kSysVKeyFile, keyNumber); }

int CreateSysVSemaphoreForKey(key_t key, int initialValue) {
  // Without IPC_EXCL an existing set is opened too, and SETVAL below then resets its value for
  // every process that uses it.
  int id = semget(key, 1, IPC_CREAT | 0600);
  if (id == 0) {
    // 0 stands for "no semaphore" to every caller, yet it is the identifier
    // the kernel gives the first set of a fresh IPC namespace. Replace that
    // set: the kernel never hands out the same identifier twice in a row.
    semctl(id, 0, IPC_RMID);
    id = semget(key, 1, IPC_CREAT | 0600);
  }
  if (id < 1) return 0;
  SemaphoreArgument argument;
  argument.value = initialValue;
  if (semctl(id, 0, SETVAL, argument) != 0) {
    semctl(id, 0, IPC_RMID);
    return 0;
  }
  return id;
}

}  // namespace kor::semaphore_detail

int CreateSysVSemaphore(int keyNumber, int initialValue) {
  MutexLock lock(&g_createMutex);
  if (keyNumber == 0) keyNumber = ++g_keyCounter;
  key_t key = kor::semaphore_detail::SysVKey(keyNumber);
  if (key == -1) return 0;
  return kor::semaphore_detail::CreateSysVSemaphoreForKey(key, initialValue);
}

int OpenSysVSemaphore(int keyNumber) {
  key_t key = kor::semaphore_detail::SysVKey(keyNumber);
  if (key == -1) return 0;
  // With no create flag and a size of 0, this only looks up a set that exists.
  int id = semget(key, 0, 0);
  return id < 1 ? 0 : id;
}

BOOL ReleaseSysVSemaphore(int id) {
  // SEM_UNDO makes the kernel record the opposite change and apply it when the process exits. One
  // wait and one release in the same process cancel out; a release without a wait is taken back at
  // exit.
  struct sembuf operation = {0, 1, SEM_UNDO};
  return semop(id, &operation, 1) == 0 ? TRUE : FALSE;
}

int WaitSysVSemaphore(int id, DWORD milliseconds) {
  struct sembuf operation = {0, -1, SEM_UNDO};
  if (milliseconds == INFINITE) {
    while (semop(id, &operation, 1) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  int64_t deadline = MonotonicMilliseconds() + milliseconds;
  for (;;) {
    // semtimedop takes a relative time-out, so the rest is worked out anew on each turn. If a 1500
    // ms wait is interrupted after 400 ms, 1100 ms remain, passed as 1 s and 100000000 ns.
    int64_t left = deadline - MonotonicMilliseconds();
    // A negative time-out would be rejected as invalid and end in -1; zero gives one last attempt
    // without blocking.
    if (left < 0) left = 0;
    struct timespec timeout = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    if (semtimedop(id, &operation, 1, &timeout) == 0) return 0;
    if (errno == EAGAIN) return static_cast<int>(WAIT_TIMEOUT);
    if (errno != EINTR) return -1;
  }
}

int GetSysVSemaphoreValue(int id) { return semctl(id, 0, GETVAL); }

// Removal takes effect at once for all processes. Those blocked in WaitSysVSemaphore wake with an
// error and get -1.
BOOL CloseSysVSemaphore(int id) { return semctl(id, 0, IPC_RMID) == 0 ? TRUE : FALSE; }
