// The thread table: the daemons' registered worker threads by pthread id,
// with a name, a per-thread value, a last error and a self-suspension that
// another thread ends. It holds an entry for the main thread from program
// start and one for each thread started by StartRegisteredThread or
// StartRegisteredThreadId; a thread's entry leaves when its routine returns.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"

using TableThreadRoutine = void (*)(void* argument);

// Created by the starting thread, freed when the thread leaves the table.
struct TableStartRecord {
  TableThreadRoutine routine;
  void* argument;
  std::atomic<pid_t> processId{0};  // written by the thread when it starts
};

struct ThreadEntry {
  TableStartRecord* startRecord = nullptr;  // null for the main thread
  std::string name;                         // empty by default
  int32_t value = 0;       // sequence number from StartRegisteredThread, or set by SetThreadValue
  uint8_t suspended = 0;   // 1 while the thread sleeps in SuspendThread
  int32_t suspendCount = 0;
  DWORD lastError = 0;
};

// Starts a detached thread running `routine`; `reserved` is not read. The
// result is the thread's sequence number (1, 2, ...), also its value, or -1.
int StartRegisteredThread(TableThreadRoutine routine, void* reserved, uint32_t stackSize,
                          void* argument);
// As above with the value left 0; the result is the new thread's id, or
// (pthread_t)-1.
pthread_t StartRegisteredThreadId(TableThreadRoutine routine, void* argument, uint32_t stackSize);
// Removes the caller's entry and ends the calling thread.
[[noreturn]] void ExitRegisteredThread();

// 0, or 22 when `id` has no entry. A null name gives the empty default.
int SetThreadName(pthread_t id, const char* name);
// 0 and the name copied into `buffer` (cut to `size` - 1 characters), or 22
// when `id` has no entry.
int GetThreadName(pthread_t id, char* buffer, size_t size);
// The caller's previous value with the new one stored; -1 without an entry.
int32_t SetThreadValue(int32_t value);
int32_t GetThreadValue();
ThreadEntry* GetThreadEntry();
int GetThreadCount();

// Only the calling thread may suspend itself: it sleeps until ResumeThread
// brings its count back to 0 and returns the previous count. Suspending
// another thread ends the process.
int SuspendThread(pthread_t id);
int ResumeThread(pthread_t id);

// One line per entry through the host program's debug print routine.
void DumpThreadList();

// Hooks around the body of the daemon's named threads; they do nothing.
int ThreadStartStub();
int ThreadCallStub();
int ThreadEndStub();

namespace kor {
// The calling thread's last error in its table entry; false without an entry.
bool StoreTableLastError(DWORD error);
bool LoadTableLastError(DWORD* error);
}  // namespace kor
