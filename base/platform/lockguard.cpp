#include "base/platform/lockguard.h"

#include <sys/time.h>

void MillisecondsToTimespec(uint32_t milliseconds, struct timespec* out, bool absolute) {
  time_t seconds = milliseconds / 1000;
  long nanoseconds = static_cast<long>(milliseconds % 1000) * 1000000L;
  if (absolute) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    seconds += now.tv_sec;
    nanoseconds += now.tv_usec * 1000L;
    seconds += nanoseconds / 1000000000L;
    nanoseconds %= 1000000000L;
  }
  out->tv_sec = seconds;
  out->tv_nsec = nanoseconds;
}

int MutexLock::TimedWait(uint32_t milliseconds) {
  struct timespec deadline;
  MillisecondsToTimespec(milliseconds, &deadline, true);
  return pthread_cond_timedwait(condition_, mutex_, &deadline);
}
