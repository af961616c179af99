#include "base/platform/lockguard.h"

#include <time.h>

// Absolute deadlines are on the monotonic clock, which no change of the
// wall clock moves: a wait is never cut short or stretched by one.
void MillisecondsToTimespec(uint32_t milliseconds, struct timespec* out, bool absolute) {
  time_t seconds = milliseconds / 1000;
  long nanoseconds = static_cast<long>(milliseconds % 1000) * 1000000L;
  if (absolute) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    seconds += now.tv_sec;
    nanoseconds += now.tv_nsec;
    seconds += nanoseconds / 1000000000L;
    nanoseconds %= 1000000000L;
  }
  out->tv_sec = seconds;
  out->tv_nsec = nanoseconds;
}

int MutexLock::TimedWait(uint32_t milliseconds) {
  struct timespec deadline;
  MillisecondsToTimespec(milliseconds, &deadline, true);
  return pthread_cond_clockwait(condition_, mutex_, CLOCK_MONOTONIC, &deadline);
}
