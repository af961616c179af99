#include "daemon/core/regsession.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/platform/waitclock.h"
#include "base/registry/regkeymaster.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/pending.h"
#include "daemon/core/startup.h"

namespace {

// Pauses between attempts to reach korcfgd again (each twice the last), and
// before a watcher waits again after a failure that was not the session's.
constexpr uint32_t kFirstRenewPause = 250;
constexpr uint32_t kLastRenewPause = 4000;
constexpr uint32_t kSessionLivesPause = 1000;
constexpr DWORD kMsgSettingsBack = 1498;
constexpr DWORD kServiceEventType = 14;

std::mutex gSessionMutex;
uint64_t gSession = 0;  // under gSessionMutex
std::atomic<uint64_t> gGeneration{0};
std::atomic<SettingsReopener> gReopener{nullptr};

// Sleeps in short steps while the daemon runs; false when it stops.
bool PauseWhileRunning(uint32_t milliseconds) {
  constexpr uint32_t kStep = 50;
  for (uint32_t slept = 0; slept < milliseconds; slept += kStep) {
    if (!SystemRunning.load()) return false;
    usleep(std::min(kStep, milliseconds - slept) * 1000);
  }
  return SystemRunning.load();
}

}  // namespace

void SetSettingsReopener(SettingsReopener reopen) { gReopener = reopen; }

void NoteSettingsSession() {
  std::lock_guard lock(gSessionMutex);
  gSession = kor::reg::KeyMaster::Instance().LiveSession();
}

uint64_t SettingsGeneration() { return gGeneration.load(); }

bool RenewSettingsSession(uint64_t seen) {
  std::unique_lock lock(gSessionMutex);
  if (gGeneration.load() > seen) return true;
  const uint64_t live = kor::reg::KeyMaster::Instance().LiveSession();
  if (live != 0 && live == gSession) {
    // The session lives: the wait failed for a reason of its own. Waiting
    // again at once would turn a lasting failure into a busy loop.
    lock.unlock();
    return PauseWhileRunning(kor::ScaledMilliseconds(kSessionLivesPause));
  }
  Real_dprintf("The configuration service's session ended: opening the settings keys anew\n");
  uint32_t pause = kFirstRenewPause;
  while (SystemRunning.load()) {
    SettingsReopener reopen = gReopener.load();
    if (reopen && reopen()) {
      gSession = kor::reg::KeyMaster::Instance().LiveSession();
      gGeneration.fetch_add(1);
      LogServiceEvent(kServiceEventType, GetMessageString(kMsgSettingsBack));
      return true;
    }
    if (!PauseWhileRunning(kor::ScaledMilliseconds(pause))) return false;
    pause = std::min(pause * 2, kLastRenewPause);
  }
  return false;
}
