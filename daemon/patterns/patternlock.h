// The pattern lock: the readers/writer lock that keeps scans away from the
// engine while its definitions change. Every engine scan holds it as a
// reader; every change of the loaded definitions (load, reload, engine stop)
// holds it as the writer. It prefers readers, as the scanning threads must
// never queue behind one another.
#pragma once

#include <atomic>

#include "base/platform/wintypes.h"

// Operations of PatternLock.
inline constexpr int kPatternLockWrite = 1;
inline constexpr int kPatternUnlockWrite = 2;
inline constexpr int kPatternLockRead = 3;
inline constexpr int kPatternUnlockRead = 4;

// Set while the engine is started (LoadVirusEngine succeeded), cleared by
// the engine stop under the writer lock.
extern std::atomic<bool> g_bEngineLoaded;

// Creates the lock; called once at service start before any thread scans.
void InitPatternLock();
// 1 takes the writer lock; 2 and 4 release the lock; 3 takes a reader lock,
// or returns 1 and takes nothing while no engine is loaded. 0 otherwise.
DWORD PatternLock(int operation);
// Takes the writer lock unless the readers hold it past `milliseconds`:
// true when taken (release it with PatternLock(kPatternUnlockWrite)).
bool PatternLockWriteWithin(uint32_t milliseconds);
