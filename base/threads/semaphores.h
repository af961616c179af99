// Thin counting semaphores without handles or waiter lists: process-private
// POSIX semaphores for threads of one process, and System V semaphore sets
// found by a small key number for sharing between processes.
#pragma once

#include <sys/types.h>

#include "base/platform/wintypes.h"

// ---- POSIX semaphores -------------------------------------------------------

// A heap object holding one unnamed, process-private semaphore.
struct PosixSemaphore;

// The new semaphore, or null when it cannot be initialised.
PosixSemaphore* CreatePosixSemaphore(unsigned int initialValue);

// Takes a unit: 0 when taken; WAIT_TIMEOUT (258) when a timed wait fails
// (deadline passed or error); -1 when a wait without deadline (INFINITE)
// fails.
int WaitPosixSemaphore(PosixSemaphore* semaphore, DWORD milliseconds);

// TRUE when a unit was added.
BOOL PostPosixSemaphore(PosixSemaphore* semaphore);

// The current value (-1 for no semaphore).
int GetPosixSemaphoreValue(PosixSemaphore* semaphore);

// Destroys and frees the semaphore; TRUE when the platform destroyed it.
BOOL DestroyPosixSemaphore(PosixSemaphore* semaphore);

// One pointer to a POSIX semaphore, null when none. Every holder operation
// does nothing when it holds none.
struct SemaphoreHolder {
  PosixSemaphore* semaphore = nullptr;
};

// The wait of WaitAndReleaseHeldSemaphore.
inline constexpr DWORD kHeldSemaphoreWaitMilliseconds = 7000;

// Adds a unit to the held semaphore; returns it (null when none).
PosixSemaphore* PostHeldSemaphore(SemaphoreHolder* holder);
// Waits for a unit (without deadline for INFINITE); the outcome is not reported.
void WaitHeldSemaphore(SemaphoreHolder* holder, DWORD milliseconds);
// Destroys and frees the held semaphore and clears the holder.
void ReleaseHeldSemaphore(SemaphoreHolder* holder);
// Waits up to 7000 ms for a unit; releases the semaphore when that wait
// fails, and afterwards unless `keep` is set.
void WaitAndReleaseHeldSemaphore(SemaphoreHolder* holder, bool keep);
// Waits without deadline; releases the semaphore when the wait fails.
// Returns what the holder then holds.
PosixSemaphore* WaitHeldSemaphoreOrRelease(SemaphoreHolder* holder);

// ---- System V semaphores ----------------------------------------------------

// The file the System V keys are derived from.
inline constexpr const char kSysVKeyFile[] = "/etc/hosts";

// The identifier of the one-semaphore set of the key number (0: the next
// number of this process's key counter), created with mode 0600 when missing;
// its value is set to `initialValue`. 0 on failure.
int CreateSysVSemaphore(int keyNumber, int initialValue);

// The identifier of the existing set of the key number; 0 when there is none.
int OpenSysVSemaphore(int keyNumber);

// TRUE when 1 was added (undone when this process ends).
BOOL ReleaseSysVSemaphore(int id);

// Takes 1 (undone when this process ends): 0 on success, -1 on failure. With
// a time-out other than INFINITE, WAIT_TIMEOUT (258) when it passed first.
int WaitSysVSemaphore(int id, DWORD milliseconds);

// The current value, -1 on failure.
int GetSysVSemaphoreValue(int id);

// TRUE when the set was removed.
BOOL CloseSysVSemaphore(int id);

namespace kor::semaphore_detail {

// CreateSysVSemaphore for a key already derived (IPC_PRIVATE in tests).
int CreateSysVSemaphoreForKey(key_t key, int initialValue);

// The key of a key number.
key_t SysVKey(int keyNumber);

}  // namespace kor::semaphore_detail
