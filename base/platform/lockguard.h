// The scoped guard every waitable object, the thread table and the sleep
// take their POSIX locks through, and the millisecond-to-deadline rule.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

// Splits milliseconds into seconds and nanoseconds. With `absolute`, the
// current time of day is added (nanoseconds carried into the seconds), giving
// a deadline on the real-time clock that default condition variables use.
void MillisecondsToTimespec(uint32_t milliseconds, struct timespec* out, bool absolute);

class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex, pthread_cond_t* condition = nullptr)
      : mutex_(mutex), condition_(condition) {
    pthread_mutex_lock(mutex_);
  }
  ~MutexLock() {
    if (mutex_) pthread_mutex_unlock(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Unlocks before the end of the scope; the destructor then does nothing.
  int Unlock() {
    pthread_mutex_t* m = mutex_;
    mutex_ = nullptr;
    return m ? pthread_mutex_unlock(m) : 0;
  }

  int Signal() { return pthread_cond_signal(condition_); }
  int Broadcast() { return pthread_cond_broadcast(condition_); }
  int Wait() { return pthread_cond_wait(condition_, mutex_); }
  // Waits until signalled or `milliseconds` have passed (ETIMEDOUT then).
  int TimedWait(uint32_t milliseconds);

 private:
  pthread_mutex_t* mutex_;
  pthread_cond_t* condition_;
};
