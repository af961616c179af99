// A recursive mutex that remembers where it was made and which source
// location holds it, so that a hung lock can be traced to its holder.
#pragma once

#include <pthread.h>

namespace kor::kolog {

class KoLogLock {
 public:
  explicit KoLogLock(const char* file = nullptr, int line = -1);
  // Releases every level the destroying thread still holds, then destroys.
  ~KoLogLock();
  KoLogLock(const KoLogLock&) = delete;
  KoLogLock& operator=(const KoLogLock&) = delete;

  void SetCreator(const char* file, int line);
  void Lock(const char* file, int line);
  void Unlock();

  const char* creatorFile() const { return creatorFile_; }
  int creatorLine() const { return creatorLine_; }
  // Read by the holder (or for diagnosis).
  int depth() const { return depth_; }
  const char* ownerFile() const { return ownerFile_; }
  int ownerLine() const { return ownerLine_; }

 private:
  pthread_mutex_t mutex_;
  const char* creatorFile_;
  int creatorLine_;
  int depth_ = 0;
  const char* ownerFile_ = nullptr;
  int ownerLine_ = -1;
};

// Holds a KoLogLock for a scope, recording the caller's location.
class KoLogLockHold {
 public:
  KoLogLockHold(KoLogLock& lock, const char* file, int line) : lock_(lock) { lock_.Lock(file, line); }
  ~KoLogLockHold() { lock_.Unlock(); }
  KoLogLockHold(const KoLogLockHold&) = delete;
  KoLogLockHold& operator=(const KoLogLockHold&) = delete;

 private:
  KoLogLock& lock_;
};

#define KOLOG_HOLD(lock) ::kor::kolog::KoLogLockHold kologHold_(lock, __FILE__, __LINE__)

}  // namespace kor::kolog
