// A recursive POSIX mutex that reports failures as statuses, and the scoped
// guard that holds it.
#pragma once

#include <pthread.h>

#include "decomposer/foundation/status.h"

namespace foundation {

class Mutex {
 public:
  Mutex();
  explicit Mutex(Status& status);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Status& Initialize(Status& status);
  Status& Lock(Status& status);
  void Unlock();

 private:
  pthread_mutex_t mutex_;
};

class Lock {
 public:
  Lock() = default;
  // Never throws: the caller tests `status` before relying on the lock.
  Lock(Mutex& mutex, Status& status);
  Lock(Lock& other);
  Lock& operator=(Lock& other);
  ~Lock();

  bool Holds() const { return held_ != nullptr; }

 private:
  Mutex* held_ = nullptr;
};

}  // namespace foundation
