/*
 * Wraps a recursive pthread mutex and the guard that releases it. A Lock records the mutex only
 * once locking has succeeded, so its destructor never unlocks a mutex it failed to take. Copying
 * or assigning a Lock hands the hold over and leaves the source empty.
 */
#include "decomposer/foundation/mutex.h"

namespace foundation {

Mutex::Mutex() {
  Status ignored;
  Initialize(ignored);
}

Mutex::Mutex(Status& status) { Initialize(status); }

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

Status& Mutex::Initialize(Status& status) {
  static const char kWhere[] = "foundation::Status& foundation::Mutex::Initialize(foundation::Status&)";
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return AddSystemStatus(SYSTEM_STATUS_SYSTEM_CALL_FAILED, status, kWhere);
  // Recursive, so a thread that holds the mutex may lock it again; each lock then needs its own
  // unlock.
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&mutex_, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) AddSystemStatus(SYSTEM_STATUS_SYSTEM_CALL_FAILED, status, kWhere);
  return status;
}

Status& Mutex::Lock(Status& status) {
  if (pthread_mutex_lock(&mutex_) != 0)
    AddSystemStatus(SYSTEM_STATUS_SYSTEM_CALL_FAILED, status,
                    "foundation::Status& foundation::Mutex::Lock(foundation::Status&)");
  return status;
}

void Mutex::Unlock() { pthread_mutex_unlock(&mutex_); }

Lock::Lock(Mutex& mutex, Status& status) {
  // A fresh status, since `status` may carry an earlier failure that would make a successful lock
  // look failed.
  Status own;
  mutex.Lock(own);
  if (own.IsOK()) {
    held_ = &mutex;
  } else {
    AddSystemStatus(SYSTEM_STATUS_SYSTEM_CALL_FAILED, status, "foundation::Lock::Lock(foundation::Mutex&, foundation::Status&)");
  }
}

Lock::Lock(Lock& other) : held_(other.held_) { other.held_ = nullptr; }

Lock& Lock::operator=(Lock& other) {
  if (this == &other) return *this;
  if (held_) held_->Unlock();
  held_ = other.held_;
  other.held_ = nullptr;
  return *this;
}

Lock::~Lock() {
  if (held_) held_->Unlock();
}

}  // namespace foundation
