/*
 * Owns the one named mutex that serialises definitions loading. VeCreateLoadMutex makes it,
 * MERVLock takes and releases it, and VeCloseLoadMutex closes it. The handle is a plain global, so
 * creating and closing must not overlap with MERVLock calls.
 */
#include "daemon/engine/velock.h"

#include "base/threads/synch.h"
#include "base/threads/thread.h"
#include "daemon/engine/enginetrace.h"

namespace {

// Made and closed on the daemon's start and stop paths only.
HANDLE g_loadMutex = nullptr;

}  // namespace

bool VeCreateLoadMutex() {
  if (g_loadMutex) {
    VeTrace(kTraceError, "mutex already exists!");
    CloseHandle(g_loadMutex);
    g_loadMutex = nullptr;
  }
  // FALSE leaves the new mutex unowned, so the creating thread has to lock it like any other.
  g_loadMutex = CreateMutex(nullptr, FALSE, "I1_MERV Load VDB");
  if (!g_loadMutex) {
    VeTrace(kTraceError, "cannot create mutex!, %d", static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

void VeCloseLoadMutex() {
  if (!g_loadMutex) return;
  BOOL ok = CloseHandle(g_loadMutex);
  if (!ok) VeTrace(kTraceError, "CloseHandle(%ld) returned %d!", reinterpret_cast<long>(g_loadMutex), ok);
  g_loadMutex = nullptr;
}

bool MERVLock(bool lock) {
  VeTrace(kTraceEngineCall, "MERVLock(%s), mutex = %d", lock ? "True" : "False", g_loadMutex ? 1 : 0);
  if (lock) {
    if (!g_loadMutex) {
      VeTrace(kTraceError, "cannot create mutex!");
      return false;
    }
    // The wait has no time limit, so a lock held elsewhere blocks the caller instead of returning
    // false.
    switch (WaitForSingleObject(g_loadMutex, INFINITE)) {
      case WAIT_OBJECT_0: VeTrace(kTraceEngineCall, "locked"); return true;
      // The previous owner ended without releasing. Ownership has passed to this thread, so it
      // counts as locked and needs an unlock.
      case WAIT_ABANDONED_0: VeTrace(kTraceEngineCall, "abandoned, which means it belongs to me now"); return true;
      case WAIT_TIMEOUT: VeTrace(kTraceError, "timedout"); return false;
      default: VeTrace(kTraceError, "unknown"); return false;
    }
  }
  if (!g_loadMutex) {
    VeTrace(kTraceError, "no mutex to unlock!");
    return true;
  }
  // A mutex belongs to the thread that locked it, so the unlock must come from that same thread; a
  // refused release is only traced.
  if (!ReleaseMutex(g_loadMutex)) VeTrace(kTraceError, "mutex not locked! at least not by me.");
  return true;
}
