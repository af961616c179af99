#include "base/threads/thread.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <new>

#include "base/platform/lockguard.h"
#include "base/platform/sharedobject.h"
#include "base/threads/threadlife.h"
#include "base/threads/threadtable.h"

namespace {

struct StartRecord {
  Thread* thread;
  bool keep;  // false: the object is deleted when the thread ends
};

// The end of a thread started by the layer (`thread` may be null for other
// threads): the object is signalled for good with its exit code, handed to
// every multi-object waiter and, without `keep`, deleted unless busy.
void FinishThread(Thread* thread, DWORD exitCode, bool keep) {
  kor::RetireCurrentThread();
  if (!thread) return;
  ThreadRegistry::Instance().Remove(thread->ownId, thread);
  bool remove;
  {
    MutexLock lock(&thread->lock, &thread->condition);
    thread->signalled = 1;
    if (thread->exitCode == STILL_ACTIVE) thread->exitCode = exitCode;
    thread->HandOverToAll();
    thread->WakeAll();
    thread->SendWakesLocked();  // the lock is held on through the waits below
    remove = !keep || thread->closed;
    while (remove && thread->creatorWaiting) {
      thread->finisherWaiting = true;
      lock.Wait();
    }
  }
  if (remove && !DeleteSynchIfIdle(thread)) SetLastError(ERROR_BUSY);
}

void* ThreadBody(void* raw) {
  StartRecord* record = static_cast<StartRecord*>(raw);
  Thread* thread = record->thread;
  const bool keep = record->keep;
  delete record;
  {
    MutexLock lock(&thread->lock, &thread->condition);
    thread->ownId = pthread_self();
    ThreadRegistry::Instance().Add(thread->ownId, thread);
    lock.Broadcast();
  }
  DWORD code = 0;
  if (thread->startRoutine) {
    code = thread->startRoutine(thread->argument);
  } else {
    thread->plainRoutine(thread->argument);
  }
  {
    MutexLock lock(&thread->lock);
    thread->exitCode = code;
  }
  FinishThread(thread, keep ? code : 0, keep);
  return nullptr;
}

// Creates the object and its thread; returns once the thread runs and has
// registered itself. Null with the last error set on failure.
Thread* StartThread(DWORD stackSize, LPTHREAD_START_ROUTINE routine, void (*plain)(void*),
                    void* argument, bool keep, pthread_t* threadId) {
  Thread* thread = new (std::nothrow) Thread(routine, argument);
  StartRecord* record = thread ? new (std::nothrow) StartRecord{thread, keep} : nullptr;
  if (!record) {
    delete thread;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->plainRoutine = plain;
  int rc;
  {
    MutexLock lock(&thread->lock, &thread->condition);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    pthread_t id;
    thread->creatorWaiting = true;
    rc = pthread_create(&id, &attr, ThreadBody, record);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      thread->creationId = id;
      while (thread->ownId == 0) lock.Wait();
      if (threadId) *threadId = thread->ownId;
      thread->creatorWaiting = false;
      if (thread->finisherWaiting) lock.Broadcast();
    }
  }
  if (rc != 0) {
    delete record;
    delete thread;
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return thread;
}

// The main thread's object: never registered, never signalled, never
// deleted by the program (CloseHandle leaves it alone).
Thread*& MainThreadPointer() {
  static Thread* main = [] {
    Thread* thread = new Thread(nullptr, nullptr);
    thread->ownId = thread->creationId = pthread_self();
    return thread;
  }();
  return main;
}

Thread* MainThread() { return MainThreadPointer(); }

// Built before main runs, on the main thread.
[[maybe_unused]] const bool g_mainThreadBuilt = (MainThread(), true);

}  // namespace

// ---- Thread ----

Thread::Thread(LPTHREAD_START_ROUTINE routine, void* arg) : startRoutine(routine), argument(arg) {
  isThread = 1;
  manualReset = 1;
}

Thread::~Thread() {
  if (ownId) ThreadRegistry::Instance().Remove(ownId, this);
}

bool DeferThreadClose(Thread* thread) {
  if (thread->signalled) return false;
  thread->closed = true;
  return true;
}

// ---- ThreadRegistry ----

namespace {

// The registry once made (null before): read by FreeThreadObjectsAtUnload.
std::atomic<ThreadRegistry*> g_registryMade{nullptr};

}  // namespace

// Never destroyed in the program: detached threads may still end after main
// has returned (see FreeThreadObjectsAtUnload for a shared object opened
// later).
ThreadRegistry& ThreadRegistry::Instance() {
  static ThreadRegistry* registry = [] {
    ThreadRegistry* made = new ThreadRegistry;
    g_registryMade.store(made, std::memory_order_release);
    return made;
  }();
  return *registry;
}

void ThreadRegistry::Add(pthread_t id, Thread* thread) {
  MutexLock lock(&mutex_);
  threads_[id] = thread;
}

void ThreadRegistry::Remove(pthread_t id, Thread* thread) {
  MutexLock lock(&mutex_);
  auto it = threads_.find(id);
  if (it != threads_.end() && it->second == thread) threads_.erase(it);
}

Thread* ThreadRegistry::Find(pthread_t id) {
  MutexLock lock(&mutex_);
  auto it = threads_.find(id);
  return it == threads_.end() ? nullptr : it->second;
}

bool ThreadRegistry::Empty() {
  MutexLock lock(&mutex_);
  return threads_.empty();
}

std::vector<pthread_t> ThreadRegistry::Ids() {
  MutexLock lock(&mutex_);
  std::vector<pthread_t> ids;
  for (const auto& [id, thread] : threads_) ids.push_back(id);
  return ids;
}

std::vector<Thread*> ThreadRegistry::Objects() {
  MutexLock lock(&mutex_);
  std::vector<Thread*> objects;
  for (const auto& [id, thread] : threads_) objects.push_back(thread);
  return objects;
}

namespace {

// In a copy of this library inside a shared object opened after start, the
// main thread's object and the registry go when the shared object is
// unloaded (or the process ends), after its statics, as the thread table
// does (see FreeTableAtUnload), unless a thread of the layer still runs and
// may still use them. The main thread's object was never entered in the
// registry.
__attribute__((destructor(kor::kUnloadFreePriority))) void FreeThreadObjectsAtUnload() {
  if (!kor::LoadedAfterStart()) return;
  ThreadRegistry* registry = g_registryMade.load(std::memory_order_acquire);
  if (registry && !registry->Empty()) return;
  delete registry;
  Thread*& main = MainThreadPointer();
  main->ownId = 0;
  delete main;
  main = nullptr;
}

}  // namespace

// ---- Thread calls ----

HANDLE CreateThread(void*, DWORD stackSize, LPTHREAD_START_ROUTINE routine, void* argument, DWORD,
                    pthread_t* threadId) {
  return StartThread(stackSize, routine, nullptr, argument, true, threadId);
}

uintptr_t _beginthread(void (*routine)(void*), unsigned stackSize, void* argument) {
  Thread* thread = StartThread(stackSize, nullptr, routine, argument, false, nullptr);
  return thread ? reinterpret_cast<uintptr_t>(static_cast<HANDLE>(thread))
                : static_cast<uintptr_t>(-1);
}

void ExitThread(DWORD exitCode) {
  FinishThread(ThreadRegistry::Instance().Find(pthread_self()), exitCode, true);
  pthread_exit(nullptr);
}

void _endthread() {
  FinishThread(ThreadRegistry::Instance().Find(pthread_self()), 0, false);
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  if (!handle || !handle->isThread || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  MutexLock lock(&handle->lock);
  *exitCode = static_cast<Thread*>(handle)->exitCode;
  return TRUE;
}

BOOL TerminateThread(HANDLE handle, DWORD exitCode) {
  if (!handle || !handle->isThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Thread* thread = static_cast<Thread*>(handle);
  MutexLock lock(&thread->lock);
  thread->exitCode = exitCode;
  // An ended detached thread's id may already name another thread.
  if (!thread->signalled) pthread_kill(thread->creationId, SIGTERM);
  return TRUE;
}

pthread_t GetCurrentThreadId() { return pthread_self(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

Thread* GetMainThread() { return MainThread(); }

// ---- Last error ----

void SetLastError(DWORD error) {
  if (kor::StoreTableLastError(error)) return;
  if (Thread* thread = ThreadRegistry::Instance().Find(pthread_self())) {
    MutexLock lock(&thread->lock);
    thread->lastError = error;
    return;
  }
  errno = static_cast<int>(error);
}

DWORD GetLastError() {
  DWORD error;
  if (kor::LoadTableLastError(&error)) return error;
  if (Thread* thread = ThreadRegistry::Instance().Find(pthread_self())) {
    MutexLock lock(&thread->lock);
    return thread->lastError;
  }
  return static_cast<DWORD>(errno);
}
