// The daemon's worker threads: each is started with a name in the thread
// table, a 512000-byte stack, and is counted in ThreadsInUse so that
// shutdown can wait for it. Threads end by themselves when SystemRunning
// drops; none is cancelled from outside.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

using NamedThreadRoutine = void (*)(void* argument);

inline constexpr uint32_t kNamedThreadStackSize = 512000;
inline constexpr size_t kThreadNameSize = 64;
inline constexpr pthread_t kNoThread = static_cast<pthread_t>(-1);

// Named threads started and not yet ended. A thread is counted from the
// moment StartNamedThread creates it, so a thread that has not run yet is
// never missed by the shutdown drain.
extern std::atomic<int32_t> ThreadsInUse;

// Waits at most `milliseconds` for every named thread to have ended and
// returns at once when the last one ends; true when none is left.
bool WaitForNamedThreads(uint32_t milliseconds);

// The real-time checker threads ("WDN Checker ..."): each takes the first
// free entry when it starts and gives it back when it ends (a zero
// pthread_t is a free entry), so a checker that replaces an ended one takes
// its entry again; the engine's decomposer host gives each entry its own
// work area. CheckerThreadCount is the number of entries taken.
inline constexpr size_t kMaxCheckerThreads = 32;
extern std::atomic<pthread_t> CheckerThreads[kMaxCheckerThreads];
extern std::atomic<uint32_t> CheckerThreadCount;
// The calling thread's entry, -1 when it is no checker thread.
int CurrentCheckerSlot();

// The new thread's id, or kNoThread (errno ENOMEM when the start record
// could not be allocated). Names longer than 63 characters are cut.
pthread_t StartNamedThread(NamedThreadRoutine routine, void* argument, const char* name);

// The name a thread carries while it calls into the scanning engine: with
// Print off the engine vendor's name; with Print on "VE:" and the current
// name from its first blank on (or the whole name), formed in `buffer`
// (kThreadNameSize bytes).
const char* VEDebugTag(const char* vendorName, const char* currentName, char* buffer);

// Gives the calling thread the engine's debug name while it calls into the
// engine, and restores its own name when it goes out of scope.
class EngineCallName {
 public:
  explicit EngineCallName(const char* vendorName);
  ~EngineCallName();
  EngineCallName(const EngineCallName&) = delete;
  EngineCallName& operator=(const EngineCallName&) = delete;

 private:
  pthread_t self_;
  bool named_ = false;
  char saved_[kThreadNameSize] = "";
};
