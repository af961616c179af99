/*
 * Wraps one process-wide pthread readers/writer lock together with the engine-loaded flag, so that
 * a reader gets in only while the engine runs and a writer can wait with or without a time limit.
 */
#include "daemon/patterns/patternlock.h"

#include <pthread.h>
#include <time.h>

#include "base/platform/lockguard.h"

std::atomic<bool> g_bEngineLoaded{false};

namespace {

pthread_rwlock_t g_patternLock = PTHREAD_RWLOCK_INITIALIZER;

}  // namespace

bool PatternLockWriteWithin(uint32_t milliseconds) {
  timespec until{};
  MillisecondsToTimespec(milliseconds, &until, true);
  // The deadline is an absolute time on the monotonic clock, so setting the system time neither
  // shortens nor prolongs the wait.
  return pthread_rwlock_clockwrlock(&g_patternLock, CLOCK_MONOTONIC, &until) == 0;
}

void InitPatternLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_READER_NP);
  pthread_rwlock_init(&g_patternLock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

DWORD PatternLock(int operation) {
  switch (operation) {
    case kPatternLockWrite:
      pthread_rwlock_wrlock(&g_patternLock);
      break;
    case kPatternUnlockWrite:
    case kPatternUnlockRead:
      pthread_rwlock_unlock(&g_patternLock);
      break;
    case kPatternLockRead:
      // A return of 1 means that nothing is held, so the caller must not unlock afterwards.
      if (!g_bEngineLoaded.load()) return 1;
      pthread_rwlock_rdlock(&g_patternLock);
      // The engine may have been stopped while this reader waited behind
      // the writer: a scan must not reach an engine that is gone.
      if (!g_bEngineLoaded.load()) {
        pthread_rwlock_unlock(&g_patternLock);
        return 1;
      }
      break;
    default:
      break;
  }
  return 0;
}
