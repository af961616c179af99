#include "daemon/runtime/namedthreads.h"

#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/text/strings.h"
#include "base/threads/thread.h"
#include "base/threads/threadtable.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"

std::atomic<int32_t> ThreadsInUse{0};
std::atomic<pthread_t> CheckerThreads[kMaxCheckerThreads];
std::atomic<uint32_t> CheckerThreadCount{0};

namespace {

constexpr char kCheckerPrefix[] = "WDN Checker";

// The calling checker thread's entry of CheckerThreads, -1 for others.
thread_local int tCheckerSlot = -1;

// A checker thread takes the first free entry for its life, so the one that
// replaces an ended checker takes that checker's entry (and its work area)
// again: there are never more than kMaxCheckerThreads at once, however many
// start in one run.
void TakeCheckerSlot() {
  const pthread_t self = pthread_self();
  for (size_t i = 0; i < kMaxCheckerThreads; ++i) {
    pthread_t free{};
    if (CheckerThreads[i].compare_exchange_strong(free, self)) {
      tCheckerSlot = static_cast<int>(i);
      CheckerThreadCount.fetch_add(1);
      return;
    }
  }
}

void GiveCheckerSlotBack() {
  if (tCheckerSlot < 0) return;
  CheckerThreads[tCheckerSlot].store(pthread_t{});
  CheckerThreadCount.fetch_sub(1);
  tCheckerSlot = -1;
}

// Wakes the shutdown drain when the last named thread ends. Never
// destroyed: that thread may still be waking the drain, or about to, when a
// waiter that saw the count reach 0 lets the process end.
std::mutex& LastThreadMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& LastThreadGone() {
  static std::condition_variable* condition = new std::condition_variable;
  return *condition;
}

struct StartRecord {
  NamedThreadRoutine routine;
  void* argument;
  char name[kThreadNameSize];
};

void* Self() { return reinterpret_cast<void*>(pthread_self()); }

void NamedThreadBody(void* argument) {
  char name[kThreadNameSize];
  NamedThreadRoutine routine;
  void* routineArgument;
  {
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
    SafeStrCopy(name, record->name, sizeof(name));
    routine = record->routine;
    routineArgument = record->argument;
  }
  SetThreadName(GetCurrentThreadId(), name);
  if (strncmp(name, kCheckerPrefix, sizeof(kCheckerPrefix) - 1) == 0) TakeCheckerSlot();
  if (DebugPrint()) Real_dprintf("%p: Thread %s starting\n", Self(), name);
  routine(routineArgument);
  if (DebugPrint()) Real_dprintf("%p: Thread %s terminating\n", Self(), name);
  GiveCheckerSlotBack();
  if (ThreadsInUse.fetch_sub(1) == 1) {
    // Taking the lock orders this wake-up after a waiter's check of the count.
    std::lock_guard lock(LastThreadMutex());
    LastThreadGone().notify_all();
  }
}

}  // namespace

pthread_t StartNamedThread(NamedThreadRoutine routine, void* argument, const char* name) {
  const char* shown = name ? name : "";
  std::unique_ptr<StartRecord> record(new (std::nothrow) StartRecord);
  if (!record) {
    if (DebugPrint()) Real_dprintf("Thread %s was not created (malloc fail)\n", shown);
    errno = ENOMEM;
    return kNoThread;
  }
  record->routine = routine;
  record->argument = argument;
  SafeStrCopy(record->name, shown, sizeof(record->name));
  ThreadsInUse.fetch_add(1);
  pthread_t id = StartRegisteredThreadId(NamedThreadBody, record.get(), kNamedThreadStackSize);
  if (id == kNoThread) {
    ThreadsInUse.fetch_sub(1);
    if (DebugPrint()) Real_dprintf("Thread %s was not created (create fail)\n", shown);
    return kNoThread;
  }
  record.release();  // the new thread owns it now
  if (DebugPrint()) Real_dprintf("%p: Thread %s created\n", Self(), shown);
  return id;
}

int CurrentCheckerSlot() { return tCheckerSlot; }

bool WaitForNamedThreads(uint32_t milliseconds) {
  std::unique_lock lock(LastThreadMutex());
  return LastThreadGone().wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [] { return ThreadsInUse.load() == 0; });
}

const char* VEDebugTag(const char* vendorName, const char* currentName, char* buffer) {
  if (!DebugPrint()) return vendorName;
  const char* name = currentName ? currentName : "";
  const char* blank = strchr(name, ' ');
  SafeSnprintf(buffer, kThreadNameSize, "VE:%s", blank ? blank : name);
  return buffer;
}

EngineCallName::EngineCallName(const char* vendorName) : self_(GetCurrentThreadId()) {
  named_ = GetThreadName(self_, saved_, sizeof(saved_)) == 0;
  if (named_) {
    char buffer[kThreadNameSize];
    SetThreadName(self_, VEDebugTag(vendorName, saved_, buffer));
  }
}

EngineCallName::~EngineCallName() {
  if (named_) SetThreadName(self_, saved_);
}
