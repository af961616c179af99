/*
 * Runs the daemon's recurring work from a single loop. TimerThread counts ticks and picks a tick's
 * tasks by the remainder of that count, then waits out the minute in short rounds that also drive
 * alerts and the client directory. A due scan passes from StartDueScans to
 * StartScheduledScanIfDue, which asks IsItTime and gives the open options key to StartServerScan.
 * Pattern activation goes to named threads. Settings and counters live in the registry under
 * hMainKey, and the loops over ticks, rounds and subkeys end once SystemRunning drops.
 */
#include "daemon/timer/timer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/platform/clock.h"
#include "base/platform/sysinfo.h"
#include "base/platform/waitclock.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/threads/thread.h"
#include "daemon/alerts/alerts.h"
#include "daemon/alerts/clientdir.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/pending.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
#include "daemon/core/workdir.h"
#include "daemon/grc/grcimport.h"
#include "daemon/logs/eventlog.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scanthread.h"
#include "daemon/timer/schedule.h"

namespace {

constexpr uint32_t kFirstTickDelay = 5000;  // ms before the first tick
constexpr uint32_t kRoundMilliseconds = 500;
// 120 rounds of 500 ms make the 60,000 ms of a tick; the time its tasks take comes on top.
constexpr uint32_t kRoundsPerTick = 120;
constexpr uint32_t kTicksBeforeRunning = 3;
constexpr uint32_t kTicksPerDay = 24 * 60;  // one tick a minute
constexpr size_t kTaskNameSize = 385;  // 384 characters
// Holds a 384-character name, the 9 characters of "\Schedule" and the NUL: 394 bytes.
constexpr size_t kSchedulePathSize = 395;
constexpr size_t kParentSize = 4096;
constexpr DWORD kChildAbsent = 1234;
constexpr char kCustomTasksKey[] = "\\Korvalis Bexguard\\AV\\Custom Tasks";
constexpr char kLocalScansKey[] = "\\Korvalis Bexguard\\AV\\LocalScans";

std::atomic_flag makeActiveRunning = ATOMIC_FLAG_INIT;

void TaskTrace(const char* task) {
  if (DebugOn(kDebugVerbose | kDebugPrint)) Real_dprintf("%s:%s", task, NowText().c_str());
}

void RetryMakeActivePatternThread(void* argument) { RetryMakeActivePattern(argument); }

// Asks every scan under the key whether it is due.
void StartDueScans(const char* keyPath) {
  HKEY parent = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &parent) != ERROR_SUCCESS) return;
  char name[kTaskNameSize];
  for (DWORD index = 0; SystemRunning.load() && RegEnumKeyUtf8(parent, index, name, sizeof name) == ERROR_SUCCESS;
       ++index) {
    StartScheduledScanIfDue(parent, name);
  }
  RegCloseKey(parent);
}

}  // namespace

DWORD StartScheduledScanIfDue(HKEY parent, char* name) {
  _mbsupr(name);
  char schedulePath[kSchedulePathSize];
  if (SafeSnprintf(schedulePath, sizeof schedulePath, "%s\\%s", name, "Schedule") < 0) return 0;
  HKEY schedule = 0;
  // Opened only to learn that the subkey exists; IsItTime is given the options key instead.
  if (RegOpenKeyExUtf8(parent, schedulePath, 0, 0, &schedule) != ERROR_SUCCESS) return 0;
  HKEY options = 0;
  if (RegOpenKeyExUtf8(parent, name, 0, 0, &options) == ERROR_SUCCESS) {
    if (IsItTime(options)) {
      // Has to precede StartServerScan, which takes over the key.
      SetRegDwordUtf8(options, "Logger", 0);
      if (DebugPrint()) Real_dprintf("Starting Scheduled Scan %s \n", schedulePath);
      StartServerScan(options, nullptr);  // keeps the key
    } else {
      RegCloseKey(options);
    }
  }
  RegCloseKey(schedule);
  return 0;
}

DWORD UpdateParentAndChildren() {
  char parent[kParentSize];
  GetRegStringUtf8(hMainKey, "Parent", parent, sizeof parent, "");
  char self[kNetbiosNameSize] = "";
  GetNetbiosName(self, nullptr);
  // An empty own name would equal an empty Parent, so it is ruled out first.
  if (self[0] && strcasecmp(parent, self) == 0) {
    if (DebugPrint()) Real_dprintf("I am My Parent\n");
    SetRegStringUtf8(hMainKey, "Parent", "");
  }
  HKEY children = 0;
  if (RegOpenKeyExUtf8(hMainKey, "Children", 0, 0, &children) != ERROR_SUCCESS) return 0;
  if (self[0]) {
    DWORD value = kChildAbsent;
    DWORD type = 0;
    // The query replaces this with the size it needs. A 10-byte string under the name does not fit
    // the 4-byte buffer, yet leaves size at 10, so it still counts as present.
    DWORD size = sizeof value;
    // Any value type counts: only the presence of the name matters.
    if (RegQueryValueExUtf8(children, self, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS ||
        size > sizeof value) {
      if (DebugPrint()) Real_dprintf("I am My Child\n");
      RegDeleteValueUtf8(children, self);
    }
  }
  RegCloseKey(children);
  return 0;
}

void MakeActivePatternThread(void*) {
  if (makeActiveRunning.test_and_set()) return;
  const DWORD parentCounter = GetRegDwordUtf8(hMainKey, "ParentBackRevCounter", 0);
  // The own counter is stored only after MakeActivePattern returned 0. With a parent counter of 7
  // and an own one of 6, a failure leaves 6 in place, and the next run tries again.
  if (parentCounter != GetRegDwordUtf8(hMainKey, "BackRevCounter", 0) &&
      MakeActivePattern(GetRegDwordUtf8(hMainKey, "ParentPattern", 0)) == 0) {
    SetRegDwordUtf8(hMainKey, "BackRevCounter", parentCounter);
  }
  makeActiveRunning.clear();
}

void CheckAllClients() {
  GetRegDwordUtf8(hMainKey, "ClientExpirationTimeout", 720);
  HKEY clients = 0;
  if (RegOpenKeyExUtf8(hMainKey, "Clients", 0, 0, &clients) != ERROR_SUCCESS) return;
  char name[kTaskNameSize];
  for (DWORD index = 0; SystemRunning.load() && RegEnumKeyUtf8(clients, index, name, sizeof name) == ERROR_SUCCESS;
       ++index) {
    std::string path = std::string(name) + "\\LastCheckinTime";
    GetRegDwordUtf8(clients, path.c_str(), 0);
  }
  RegCloseKey(clients);
}

void TimerThread(void*) {
  Sleep(kor::ScaledMilliseconds(kFirstTickDelay));
  const uint32_t round = kor::ScaledMilliseconds(kRoundMilliseconds);
  for (uint32_t tick = 0; SystemRunning.load(); ++tick) {
    // Ticks 1, 6, 11 start the first check and ticks 2, 7, 12 the second, so one tick never starts
    // both.
    if (tick % 5 == 1) {
      TaskTrace("WDN Pattern Rollback Check");
      StartNamedThread(RetryMakeActivePatternThread, nullptr, "WDN Pattern Check");
    } else if (tick % 5 == 2) {
      TaskTrace("WDN Pattern Rollback Check 2");
      StartNamedThread(MakeActivePatternThread, nullptr, "WDN Pattern Check 2");
    }
    if (tick % 3 == 0) {
      TaskTrace("CheckPattern");
      CheckPattern(FALSE);
    }
    if (StorageManagerActive && GetRegDwordUtf8(hMainKey, "RunUserScans", 0) != 0) {
      TaskTrace("RunUserScans");
      StartDueScans(kCustomTasksKey);
    }
    if (StorageManagerActive) {
      TaskTrace("RunAdminScans");
      StartDueScans(kLocalScansKey);
    }
    if (tick % 360 == 0) CleanUpLogFiles();
    // Said at start, and again once a day while it lasts.
    if (tick > 0 && tick % kTicksPerDay == 0) RemindMissingEngineWorkDirectory();
    if (tick % 60 == 0) CheckAllClients();
    if (tick % 5 == 0) {
      TaskTrace("CheckScans");
      PurgeScanList();
      UpdateParentAndChildren();
    }
    // Read once per tick, so CheckGRC and the rounds below act on the same value: nonzero allows
    // CheckGRC, 0 allows ProcessClientDir.
    const DWORD type = GetRegDwordUtf8(hMainKey, "Type", 0);
    if (tick % 10 == 0 && type != 0) {
      TaskTrace("CheckGRC");
      CheckGRC();
    }
    // With unscaled waits, the alert thread is kicked every 5 seconds and the client directory
    // processed every 15. SystemRunning is tested each round, so a shutdown need not wait for the
    // full minute.
    for (uint32_t j = 0; j < kRoundsPerTick && SystemRunning.load(); ++j) {
      Sleep(round);
      if (j % 10 == 0) KickAlertThread();
      if (j % 30 == 0 && type == 0) ProcessClientDir();
    }
    // Equality makes this a one-time write, at the end of the tick counted as 2.
    if (tick + 1 == kTicksBeforeRunning) SetMainStatus(kStatusRunning);
  }
}
