/*
 * A recursive pthread mutex that notes the source location of its outermost Lock and forgets it at
 * the matching Unlock; those two change depth and owner only while holding the mutex.
 */
#include "eventlog/kologlock.h"

namespace kor::kolog {

KoLogLock::KoLogLock(const char* file, int line) : creatorFile_(file), creatorLine_(line) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

KoLogLock::~KoLogLock() {
  while (depth_ > 0) {
    --depth_;
    pthread_mutex_unlock(&mutex_);
  }
  ownerFile_ = nullptr;
  ownerLine_ = -1;
  pthread_mutex_destroy(&mutex_);
}

void KoLogLock::SetCreator(const char* file, int line) {
  creatorFile_ = file;
  creatorLine_ = line;
}

void KoLogLock::Lock(const char* file, int line) {
  pthread_mutex_lock(&mutex_);
  // Nested calls keep the outermost location: Lock at A, then at B, gives depth 2 with A still as
  // owner.
  if (depth_++ == 0) {
    ownerFile_ = file;
    ownerLine_ = line;
  }
}

void KoLogLock::Unlock() {
  // Cleared before the mutex is released, since afterwards another thread may already have
  // recorded itself.
  if (--depth_ == 0) {
    ownerFile_ = nullptr;
    ownerLine_ = -1;
  }
  pthread_mutex_unlock(&mutex_);
}

}  // namespace kor::kolog
