/*
 * Readers share one hold on the event: the first one in consumes its signal and the last one out
 * sets it again, while a writer consumes it alone.
 */
#include "daemon/runtime/rwlock.h"

void RWLockInit(RWLock* lock) {
  InitializeCriticalSection(&lock->entryLock);
  InitializeCriticalSection(&lock->countLock);
  lock->freeEvent = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  lock->readers = 0;
}

void RWLockReadLock(RWLock* lock) {
  CriticalSectionLock entry(&lock->entryLock);
  CriticalSectionLock count(&lock->countLock);
  // The first reader takes the lock for all readers.
  if (lock->readers++ == 0) WaitForSingleObject(lock->freeEvent, INFINITE);
}

void RWLockReadUnlock(RWLock* lock) {
  CriticalSectionLock count(&lock->countLock);
  if (lock->readers-- == 1) SetEvent(lock->freeEvent);
}

void RWLockWriteLock(RWLock* lock) {
  CriticalSectionLock entry(&lock->entryLock);
  // The entry lock is dropped on return, so from here the unsignalled event alone carries the
  // write hold until RWLockWriteUnlock sets it.
  WaitForSingleObject(lock->freeEvent, INFINITE);
}

void RWLockWriteUnlock(RWLock* lock) { SetEvent(lock->freeEvent); }

void RWLockDestroy(RWLock* lock) {
  DeleteCriticalSection(&lock->entryLock);
  DeleteCriticalSection(&lock->countLock);
  if (lock->freeEvent) CloseHandle(lock->freeEvent);
  lock->freeEvent = nullptr;
}
