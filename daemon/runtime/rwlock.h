// A readers/writer lock built from two critical sections and one
// auto-reset event, writer-preferring at the door: a writer waiting for the
// lock holds the entry lock, so readers that come after it wait behind it.
// Not recursive for writers; a reader must not ask for writing.
#pragma once

#include <cstdint>

#include "base/threads/synch.h"
#include "base/platform/wintypes.h"

struct RWLock {
  CRITICAL_SECTION entryLock;  // serialises every reader and writer acquiring
  CRITICAL_SECTION countLock;  // guards readers
  HANDLE freeEvent;            // signalled while nobody holds the lock
  int32_t readers;             // readers holding the lock
};

void RWLockInit(RWLock* lock);
void RWLockReadLock(RWLock* lock);
void RWLockReadUnlock(RWLock* lock);
void RWLockWriteLock(RWLock* lock);
void RWLockWriteUnlock(RWLock* lock);
void RWLockDestroy(RWLock* lock);

// Holds one side of the lock for a scope.
class RWLockReading {
 public:
  explicit RWLockReading(RWLock* lock) : lock_(lock) { RWLockReadLock(lock_); }
  ~RWLockReading() { RWLockReadUnlock(lock_); }
  RWLockReading(const RWLockReading&) = delete;
  RWLockReading& operator=(const RWLockReading&) = delete;

 private:
  RWLock* lock_;
};

class RWLockWriting {
 public:
  explicit RWLockWriting(RWLock* lock) : lock_(lock) { RWLockWriteLock(lock_); }
  ~RWLockWriting() { RWLockWriteUnlock(lock_); }
  RWLockWriting(const RWLockWriting&) = delete;
  RWLockWriting& operator=(const RWLockWriting&) = delete;

 private:
  RWLock* lock_;
};
