// Windows-style threads on POSIX threads: waitable thread handles that keep
// an exit code, and the per-thread last error. Every thread the layer starts
// is detached; its end is observed through its handle, never by joining.
//
// Thread ids are the full-width pthread_t values of the platform, also what
// GetCurrentThreadId returns, so its result can be handed straight to the
// thread table calls (base/threadtable.h). Code that stores a thread id in a
// 32-bit field or derives a 32-bit number from it truncates explicitly at
// that point.
#pragma once

#include <pthread.h>

#include <map>
#include <vector>

#include "base/threads/synch.h"
#include "base/platform/wintypes.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(void* argument);

// A thread's waitable object: not signalled while the thread runs, signalled
// for good when it ends.
class Thread : public Synch {
 public:
  Thread(LPTHREAD_START_ROUTINE routine, void* argument);
  ~Thread() override;

  pthread_t ownId = 0;                         // written by the thread itself
  pthread_t creationId = static_cast<pthread_t>(-1);
  LPTHREAD_START_ROUTINE startRoutine = nullptr;
  void (*plainRoutine)(void*) = nullptr;       // the routine of _beginthread
  void* argument = nullptr;
  DWORD lastError = 0;
  DWORD exitCode = STILL_ACTIVE;
  // The handle was closed while the thread ran: the thread deletes the
  // object when it ends.
  bool closed = false;
  // The creator still waits for the thread to start; the object must not be
  // deleted before it is done (a _beginthread routine may end at once).
  bool creatorWaiting = false;
  bool finisherWaiting = false;
};

// The Thread objects of the running threads that CreateThread and
// _beginthread started, by their own id. A thread enters itself when it
// starts and leaves when it ends, so a recycled pthread id never finds the
// object of an earlier thread.
class ThreadRegistry {
 public:
  static ThreadRegistry& Instance();
  void Add(pthread_t id, Thread* thread);
  // Removes the entry of `id` when it names `thread`.
  void Remove(pthread_t id, Thread* thread);
  Thread* Find(pthread_t id);
  bool Empty();
  std::vector<pthread_t> Ids();
  std::vector<Thread*> Objects();

 private:
  ThreadRegistry() = default;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::map<pthread_t, Thread*> threads_;
};

HANDLE CreateThread(void* securityAttributes, DWORD stackSize, LPTHREAD_START_ROUTINE routine,
                    void* argument, DWORD creationFlags, pthread_t* threadId);
// The same creation; the object is deleted when the routine returns.
// Returns the HANDLE as a number, or -1 on failure.
uintptr_t _beginthread(void (*routine)(void*), unsigned stackSize, void* argument);
[[noreturn]] void ExitThread(DWORD exitCode);
[[noreturn]] void _endthread();
BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode);
BOOL TerminateThread(HANDLE handle, DWORD exitCode);

pthread_t GetCurrentThreadId();
DWORD GetCurrentProcessId();
Thread* GetMainThread();

// The calling thread's last error: in its thread table entry when it has
// one, else in its Thread object, else in errno.
void SetLastError(DWORD error);
DWORD GetLastError();

// For CloseHandle, with the object's lock held: true when the thread still
// runs, in which case it is marked to be deleted at its end.
bool DeferThreadClose(Thread* thread);
