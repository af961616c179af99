#include "daemon/onaccess/storagemgr.h"

#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <cerrno>

#include "base/registry/reglocale.h"
#include "base/registry/regnotify.h"
#include "base/registry/regutil.h"
#include "base/platform/waitclock.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/sched/spares.h"
#include "daemon/runtime/memgiveback.h"
#include "daemon/core/regsession.h"
#include "daemon/core/startup.h"
#include "daemon/core/storagereg.h"
#include "daemon/onaccess/rtloop.h"

StorageItem* FileStorageItem = nullptr;
int StorageManagerActive = 0;

namespace {

StorageManagerHooks DaemonManagerHooks() {
  StorageManagerHooks hooks;
  hooks.startNamedThread = [](void (*routine)(void*), void* argument, const char* name) {
    return StartNamedThread(routine, argument, name) == kNoThread ? -1 : 0;
  };
  hooks.systemRunning = [] { return SystemRunning.load(); };
  hooks.currentUserName = [] { return static_cast<const char*>(CurrentUserName); };
  return hooks;
}

}  // namespace

StorageManagerHooks gStorageManagerHooks = DaemonManagerHooks();

const QvRegBaseEntry QvRegBase[kQvRegBaseEntries] = {
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Storages\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\IntegrityShield\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\LocalScans\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Custom Tasks\\%s"},
    // Entries 5 and 9 name keys outside the product that nothing opens.
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\Shared\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ClientConfig\\Storages\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Storages\\%s\\RealTimeScan"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ClientConfig\\Storages\\%s\\RealTimeScan"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\Shared\\ClientConfig\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\%s\\BBSConfig"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\%s\\FTPConfig"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ClientConfig\\LocalScans\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ClientConfig\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ClientConfig\\PatternManager\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\PatternManager\\%s"},
    {HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Custom Tasks\\%s"},
};

namespace {

constexpr DWORD kTableRoot = 0xC0000000u;
constexpr DWORD kNotifyFilter = 100;
constexpr const char* kFileSystem = "FileSystem";
constexpr DWORD kNoServiceDllName = 0x20000053u;
constexpr DWORD kLoadFailed = 0x20000054u;
constexpr DWORD kMaxCheckers = 32;
// The device guard: pauses between attempts to attach a lost device (each
// twice the last, scaled for tests) and the pace of checker restarts. How
// often it looks round when nothing woke it is the scheduler's
// (sched::kGuardIdle): it is the deadline guard's round too.
constexpr uint32_t kFirstAttachPause = 250;
constexpr uint32_t kLastAttachPause = 4000;
constexpr uint32_t kMinAttachPause = 10;  // however much the clock is scaled
constexpr uint32_t kRestartSpacingMs = 200;
// Restart rounds after which checkers that all leave at once count as a
// lost device.
constexpr int kIdleRoundsForLoss = 5;

// Guards the storage list and the two counters of every item.
std::mutex gStorageMutex;
StorageItem* gStorageList = nullptr;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  if (!gStorageHooks.trace) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gStorageHooks.trace(TraceCategory::Print, text);
}

bool SystemRunningNow() { return !gStorageManagerHooks.systemRunning || gStorageManagerHooks.systemRunning(); }
bool ImportingNow() { return gStorageManagerHooks.importingGRC && gStorageManagerHooks.importingGRC(); }

struct PlainThread {
  void (*routine)(void*);
  void* argument;
};

void* RunPlainThread(void* raw) {
  std::unique_ptr<PlainThread> start(static_cast<PlainThread*>(raw));
  start->routine(start->argument);
  return nullptr;
}

int StartThread(void (*routine)(void*), void* argument, const char* name) {
  if (gStorageManagerHooks.startNamedThread) return gStorageManagerHooks.startNamedThread(routine, argument, name);
  auto start = std::make_unique<PlainThread>(PlainThread{routine, argument});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 512000);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, RunPlainThread, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return -1;
  start.release();
  return 0;
}

bool ItemComplete(const StorageItem* item) { return item && item->record && item->record->operations; }

LONG StorageKey(DWORD root, const char* name, HKEY* key, bool create) {
  if (!key) return ERROR_INVALID_PARAMETER;
  const DWORD index = root - kTableRoot;
  if (index < 256) {
    const QvRegBaseEntry& entry = QvRegBase[(root & 0xFF) % kQvRegBaseEntries];
    if (!entry.pattern) return ERROR_BAD_PATHNAME;
    char path[4096];
    // The pattern is ours; the name only fills its "%s".
    const char* percent = strstr(entry.pattern, "%s");
    snprintf(path, sizeof path, "%.*s%s%s", static_cast<int>(percent - entry.pattern), entry.pattern,
             name ? name : "", percent + 2);
    return create ? RegCreateKey(entry.root, path, key) : RegOpenKey(entry.root, path, key);
  }
  return create ? RegCreateKey(root, name, key) : RegOpenKey(root, name, key);
}

const StorageServices kServices = [] {
  StorageServices s;
  s.setRegDword = SetRegDword;
  s.getRegDword = GetRegDword;
  s.setRegString = SetRegString;
  s.getRegString = GetRegString;
  s.openStorageKey = OpenStorageKey;
  s.createStorageKey = CreateStorageKey;
  s.closeKey = StorageRegCloseKey;
  s.setRegBinary = SetRegBinary;
  s.getRegValue = GetRegValue;
  s.dprintf = Print;
  s.enumKey = StorageRegEnumKey;
  s.enumValue = StorageRegEnumValue;
  s.openKey = StorageRegOpenKey;
  return s;
}();

// Reloads run on the key watcher while the storage manager may be stopping
// the storage: a reload and the storage's deinit never overlap, and once the
// manager has stopped nothing is reloaded. The device guard's attachments
// and the stop of the checker threads hold it too.
std::mutex gReloadMutex;
bool gStopping = false;  // under gStorageMutex
std::condition_variable gStoppingWake;

// The device guard of each storage with checker threads: woken (under
// gStorageMutex) when a checker thread left its loop while the manager runs,
// or when a checker took an event that falls due for the deadline guard
// sooner than the guard's idle round.
struct GuardState {
  bool kicked = false;
  bool due = false;
  int lastError = 0;  // errno the last checker left with (0: none said)
};
std::condition_variable gGuardWake;
GuardState gGuard;

struct CheckerStart {
  StorageItem* item;
  uint32_t index;
};

// The checker threads' item (under gStorageMutex).
StorageItem* gCheckerItem = nullptr;

uint32_t CheckerCount(const StorageItem* item) {
  return std::min<DWORD>(item->record->realTimeThreadCount, kMaxCheckers);
}

bool StartChecker(StorageItem* item, uint32_t index);

// The checkers' threads as the scheduler's spare pool asks them.
class StorageThreads final : public CheckerRunner {
 public:
  bool StartChecker(uint32_t index) override {
    StorageItem* item;
    {
      std::lock_guard lock(gStorageMutex);
      item = gCheckerItem;
      if (!item || gStopping) return false;
    }
    return ::StartChecker(item, index);
  }
  // A checker took an event due for the deadline guard within its idle
  // round.
  void WakeGuard() override {
    std::lock_guard lock(gStorageMutex);
    gGuard.due = true;
    gGuardWake.notify_all();
  }
};
StorageThreads gCheckerThreads;
// The storage's checkers ask it: spares while checkers wait for a long
// lane or are held, their leave, the wake of the guard.
SparePool gCheckerPool(gCheckerThreads);

void CheckerThread(void* raw) {
  std::unique_ptr<CheckerStart> start(static_cast<CheckerStart*>(raw));
  StorageItem* item = start->item;
  const uint32_t bit = 1u << start->index;
  gCheckerPool.CheckerStarts(start->index);
  auto node = std::make_unique<unsigned char[]>(gStorageManagerHooks.scanNodeSize);
  // The thread's loop and its scans ask the storage's pool.
  const CheckerPoolScope poolScope(&gCheckerPool);
  const DWORD ended =
      item->record->operations->ProcessRealTimeEvents(gStorageManagerHooks.processRTSNode, node.get(), item);
  const bool unwanted = gCheckerPool.CheckerEnds(start->index);
  {
    std::lock_guard lock(gStorageMutex);
    --item->users;
    --item->active;
    item->checkers &= ~bit;
    // A spare that was no longer wanted is not replaced.
    if (unwanted && !ended) return;
    // Left while the manager runs: a failure of its own or of the device;
    // the guard tells which and replaces it or attaches the device again.
    if (gStopping || !SystemRunningNow()) return;
    gGuard.kicked = true;
    if (ended) gGuard.lastError = static_cast<int>(ended);
    // Woken under the lock: once the stop has seen this checker gone, the
    // thread touches no shared state, not even the guard's condition.
    gGuardWake.notify_all();
  }
}

// Starts checker thread `index` of the item unless it runs or the manager
// stops: true when the thread started.
bool StartChecker(StorageItem* item, uint32_t index) {
  const uint32_t bit = 1u << index;
  {
    std::lock_guard lock(gStorageMutex);
    if (gStopping || (item->checkers & bit)) return false;
    item->checkers |= bit;
    ++item->users;
    ++item->active;
  }
  char name[64];
  snprintf(name, sizeof name, "WDN Checker %u for %s", index, item->name);
  auto start = std::make_unique<CheckerStart>(CheckerStart{item, index});
  if (StartThread(CheckerThread, start.get(), name) == 0) {
    start.release();
    return true;
  }
  std::lock_guard lock(gStorageMutex);
  item->checkers &= ~bit;
  --item->users;
  --item->active;
  return false;
}


// Starts every checker thread of the item's count that does not run.
void StartMissingCheckers(StorageItem* item) {
  const uint32_t count = CheckerCount(item);
  {
    std::lock_guard lock(gStorageMutex);
    gCheckerItem = item;
  }
  gCheckerPool.SetCheckers(count);
  SetOnAccessWaitingRoom(kMaxCheckers - count);
  for (DWORD i = 0; i < count; ++i) StartChecker(item, i);
}

bool ManagerActive() {
  std::lock_guard lock(gStorageMutex);
  return !gStopping;
}

// The key watcher's pauses end as soon as the manager stops, so that the
// shutdown never waits for a pause the watcher would not act on anyway.
// False when the manager is stopping.
bool PauseWhileActive(DWORD milliseconds) {
  std::unique_lock lock(gStorageMutex);
  return !gStoppingWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return gStopping; });
}

// Reads the options anew. `noteFirst` starts this thread's count of the
// options key's changes before the read (its first read, and the first on
// a handle opened anew): a change made while it reads then wakes the next
// wait rather than waiting for the key's next change.
void ReloadStorage(StorageItem* item, bool noteFirst = false) {
  std::lock_guard reloading(gReloadMutex);
  if (!ManagerActive()) return;
  if (noteFirst && item->record->optionsKey) RegNoteKeyChanges(item->record->optionsKey, TRUE, kNotifyFilter);
  item->record->operations->ReloadOptions();
  if ((item->record->flags & kStorageKeepsFolderLists) && gStorageManagerHooks.loadNoScanDirs)
    gStorageManagerHooks.loadNoScanDirs(item->record->optionsKey, &item->folderList, 1);
}

void WatchStorageKey(void* raw) {
  auto* item = static_cast<StorageItem*>(raw);
  if (SystemRunningNow() && item->record->optionsKey) ReloadStorage(item, true);
  uint64_t generation = SettingsGeneration();
  while (SystemRunningNow() && ManagerActive()) {
    const HKEY key = item->record->optionsKey;
    if (!key) break;
    LONG rc = RegNotifyChangeKeyValue(key, TRUE, kNotifyFilter, nullptr, FALSE);
    // The daemon is stopping (the storage closes its key): nothing is left
    // to reload, and shutdown waits for this thread.
    if (!SystemRunningNow() || !ManagerActive()) break;
    if (rc != 0) {
      // A failed wait: the configuration service went away with every
      // handle. Once the keys are open again (the options key among them)
      // the options are read anew and the watcher waits again.
      if (!RenewSettingsSession(generation)) break;
      if (SettingsGeneration() == generation) continue;
      generation = SettingsGeneration();
      if (!SystemRunningNow()) break;
      ReloadStorage(item, true);
      Print("%s watched again, re-reading.\n", item->name);
      continue;
    }
    if (!PauseWhileActive(kor::ScaledMilliseconds(1000))) break;
    StorageTrace(TraceCategory::EGCFGOptions, "FileSystem key has been modified\n");
    if (!SystemRunningNow()) continue;
    while (ImportingNow()) usleep(100 * 1000);
    if (!SystemRunningNow()) break;
    ReloadStorage(item);
    Print("%s Reg change noted, re-reading.\n", item->name);
  }
}

// Waits up to `milliseconds` for a kick of the guard; false when the
// manager stops (or the daemon no longer runs).
bool AwaitGuardKick(uint32_t milliseconds) {
  std::unique_lock lock(gStorageMutex);
  gGuardWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [] { return gGuard.kicked || gGuard.due || gStopping || !SystemRunningNow(); });
  return !gStopping && SystemRunningNow();
}

// The device guard: keeps the storage's checker threads at their count and
// the device attached. A checker that left its loop is replaced, unless the
// device itself is gone (its main handle no longer answers, or it was
// unloaded): then protection is recorded as lost once, and the device is
// opened, set up and enabled again as soon as it can be had, with a growing
// pause between attempts, after which every checker starts anew.
void GuardDevice(void* raw) {
  auto* item = static_cast<StorageItem*>(raw);
  uint32_t pause = kFirstAttachPause;
  int idleRounds = 0;  // rounds whose checkers all left before the next one
  auto lastRound = sched::Clock::time_point();
  while (AwaitGuardKick(FileStorageDeviceLost() ? std::max(kMinAttachPause, kor::ScaledMilliseconds(pause))
                                                : DeadlineGuardWaitMs())) {
    int error;
    bool kicked;
    {
      std::lock_guard lock(gStorageMutex);
      kicked = gGuard.kicked;
      error = gGuard.lastError;
      gGuard.kicked = false;
      gGuard.due = false;
      gGuard.lastError = 0;
    }
    // The scheduler's round: the deadline guard and the held checkers.
    gCheckerPool.GuardRound();
    WatchDeviceBounds();
    // A quiet while after walks: what they left in the heaps goes back.
    if (!kicked) GiveBackWhenIdle(GiveBackClockMs());
    std::unique_lock reloading(gReloadMutex);
    if (!ManagerActive()) break;
    if (kicked && !FileStorageDeviceLost() && (error == ESHUTDOWN || !FileStorageDeviceAnswers()))
      ReportDeviceLost(RtsLossReason(error).c_str());
    // A quiet while: the pauses between attachments start small again.
    if (!kicked && !FileStorageDeviceLost()) pause = kFirstAttachPause;
    bool attached = false;
    if (FileStorageDeviceLost()) {
      if (ReattachDevice() != 0) {
        pause = std::min(pause * 2, kLastAttachPause);
        continue;
      }
      Print("Real-time protection device attached again for %s\n", item->name);
      attached = true;
      idleRounds = 0;
      // Until checkers are seen to stay, a device that takes the attachment
      // but keeps no reader is not attached again at full speed.
      pause = std::min(pause * 2, kLastAttachPause);
    }
    reloading.unlock();
    if (!kicked && !attached) continue;
    // Checkers that keep failing at once are restarted at a bounded pace.
    const auto now = sched::Clock::now();
    if (now - lastRound < std::chrono::milliseconds(kRestartSpacingMs))
      std::this_thread::sleep_for(std::chrono::milliseconds(kRestartSpacingMs) - (now - lastRound));
    // None of the last round's checkers stayed in its loop, round after
    // round, while the device still answers its main handle: nobody would
    // answer its events, so it counts as lost too (interception off until
    // it is attached anew).
    if (!attached && ActiveCheckers(item) == 0) {
      if (++idleRounds >= kIdleRoundsForLoss) {
        idleRounds = 0;
        std::lock_guard again(gReloadMutex);
        if (!ManagerActive()) break;
        ReportDeviceLost(RtsLossReason().c_str());
        continue;
      }
    } else if (!attached) {
      idleRounds = 0;
      pause = kFirstAttachPause;
    }
    lastRound = sched::Clock::now();
    StartMissingCheckers(item);
  }
}

void NotifyNewUser(void* raw) {
  auto* item = static_cast<StorageItem*>(raw);
  const char* user = gStorageManagerHooks.currentUserName ? gStorageManagerHooks.currentUserName() : "";
  item->record->operations->NewUser(user, gStorageManagerHooks.accessToken);
}

void StartThreads(StorageItem* item) {
  StorageInfo* record = item->record;
  char name[64];
  if (record->flags & kStorageWantsRealTime) {
    // Without the device at start there are no checkers yet: the guard
    // attaches the device when it comes, and starts them then.
    if (item->context != -1) StartMissingCheckers(item);
    snprintf(name, sizeof name, "WDN WC %.31s", item->name);
    StartThread(WatchStorageKey, item, name);
    snprintf(name, sizeof name, "WDN Guard %.31s", item->name);
    StartThread(GuardDevice, item, name);
  }
  snprintf(name, sizeof name, "New User Notify for %s", item->name);
  StartThread(NotifyNewUser, item, name);
}

DWORD LoadFileSystem(DWORD options, HKEY storagesKey) {
  HKEY fsKey = 0;
  RegCreateKey(storagesKey, kFileSystem, &fsKey);
  Print("Loading storage %s\n", kFileSystem);
  StorageInfo* record = nullptr;
  int context = -1;
  DWORD result = FileStorageInit(options | 1, &record, &context, &kServices);
  if (result != 0) {
    Print("Init failed with [%08X]\n", result);
  } else if (!record || record->size != kStorageInfoSize || strcasecmp(record->name, kFileSystem) != 0) {
    if (record && record->operations) record->operations->StorageDeinit(context);
    Print("Stroage %s is wrong version\n", kFileSystem);
  } else {
    auto* item = new (std::nothrow) StorageItem;
    if (!item) {
      Print("Memory fail\n");
      record->operations->StorageDeinit(context);
    } else {
      FileStorageItem = item;
      Print("Successful load of Storage %s\n", kFileSystem);
      item->context = context;
      item->record = record;
      snprintf(item->name, sizeof item->name, "%s", record->name);
      {
        std::lock_guard lock(gStorageMutex);
        item->next = gStorageList;
        gStorageList = item;
      }
      if (fsKey) {
        SetRegDword(fsKey, "ServiceStatus", 1);
        DWORD installed = GetRegDword(hMainKey, "InstalledProducts", 1) | GetRegDword(fsKey, "Type", 0);
        SetRegDword(hMainKey, "InstalledProducts", installed);
      }
      StartThreads(item);
      Print("All tasks complete for load of storage %s\n", kFileSystem);
    }
  }
  if (fsKey) {
    SetRegDword(fsKey, "ServiceStorageStartCode", result);
    RegCloseKey(fsKey);
  }
  return result;
}

bool IsMailStorage(const char* name) {
  static const char* const kNames[] = {"LotusNotes", "CCMail", "MicrosoftExchangeClient", "InternetMail",
                                       "KorProtect"};
  for (const char* known : kNames)
    if (strcmp(name, known) == 0) return true;
  return false;
}

void MarkOtherStorages(HKEY storagesKey) {
  std::string name(4096, '\0');
  for (DWORD index = 0; RegEnumKey(storagesKey, index, name.data(), 4096) == 0; ++index) {
    const char* subName = name.c_str();
    HKEY sub = 0;
    if (RegOpenKey(storagesKey, subName, &sub) != 0) continue;
    Print("Evaluating storage %s\n", subName);
    if (strcmp(subName, kFileSystem) != 0 && IsMailStorage(subName)) {
      Print("checking storage reg value for %s\n", subName);
      SetRegDword(sub, "ServiceStatus", 0);
      SetRegDword(sub, "ServiceStorageStartCode", static_cast<DWORD>(-1));
      std::string dllName(4096, '\0');
      GetRegString(sub, "ServiceDllName", dllName.data(), 4096, "");
      DWORD code;
      if (dllName[0] == '\0') {
        code = kNoServiceDllName;
        Print("No ServiceDLLName\n");
      } else {
        std::string dllPath(4096, '\0');
        GetRegString(sub, "ServiceDllPath", dllPath.data(), 4096, HomeDir);
        std::string full = std::string(dllPath.c_str()) + "/" + dllName.c_str();
        Print("Load failed [%s]\n", full.c_str());
        code = kLoadFailed;
      }
      SetRegDword(sub, "ServiceStorageStartCode", code);
    }
    RegCloseKey(sub);
  }
}

}  // namespace

int ActiveCheckers(const StorageItem* item) {
  std::lock_guard lock(gStorageMutex);
  return item ? item->active : -1;
}

const StorageServices* StorageServiceTable() { return &kServices; }

LONG OpenStorageKey(DWORD root, const char* name, HKEY* key) { return StorageKey(root, name, key, false); }
LONG CreateStorageKey(DWORD root, const char* name, HKEY* key) { return StorageKey(root, name, key, true); }

void StartStorageManager(DWORD options) {
  {
    std::lock_guard lock(gStorageMutex);
    gStopping = false;
    gGuard = GuardState{};
  }
  HKEY storagesKey = 0;
  if (!hMainKey || RegCreateKey(hMainKey, "Storages", &storagesKey) != 0) {
    StorageManagerActive = 1;
    Print("Storage Manager now active\n");
    return;
  }
  LoadFileSystem(options, storagesKey);
  MarkOtherStorages(storagesKey);
  RegCloseKey(storagesKey);
  StorageManagerActive = 1;
  Print("Storage Manager now active\n");
}

DWORD StopStorageManager(DWORD* state) {
  StorageItem* list;
  {
    std::lock_guard lock(gStorageMutex);
    if (!StorageManagerActive) {
      if (state) *state = 2;
      return 0;
    }
    list = gStorageList;
    gStorageList = nullptr;
    StorageManagerActive = 0;
    gStopping = true;
  }
  gCheckerPool.Stop();
  gStoppingWake.notify_all();
  gGuardWake.notify_all();
  if (state) *state = 1;
  auto count = [](const int& counter) {
    std::lock_guard lock(gStorageMutex);
    return counter;
  };
  for (StorageItem* item = list; item;) {
    StorageItem* next = item->next;
    const StorageOps* ops = item->record->operations;
    Print("Stop RTS threads for %s\n", item->name);
    {
      // Not while the guard attaches the device or starts checkers.
      std::lock_guard reloading(gReloadMutex);
      ops->ReleaseRTSThreads();
    }
    for (int round = 0; round < 18 && count(item->active) != 0; ++round) usleep(55 * 1000);
    if ((item->record->flags & kStorageKeepsFolderLists) && gStorageManagerHooks.loadNoScanDirs)
      gStorageManagerHooks.loadNoScanDirs(0, &item->folderList, 0);
    for (int round = 0; round < 20 && count(item->users) != 0; ++round) {
      Print("~");
      usleep(250 * 1000);
    }
    if (count(item->users) != 0) {
      Print("storage %s Failed to release RTS threads\n", item->name);
    } else {
      Print("Calling Deinit for storage %s\n", item->name);
      DWORD rc;
      {
        std::lock_guard reloading(gReloadMutex);
        rc = ops->StorageDeinit(item->context);
      }
      if (rc != 0)
        Print("Deinit of storage %s failed with %08X\n", item->name, rc);
      else
        Print("Released storage %s\n", item->name);
    }
    item = next;
  }
  if (state) *state = 2;
  return 0;
}

StorageItem* GetStorageForPath(char** cursor, DWORD* volume) {
  if (volume) *volume = 0;
  if (!StorageManagerActive) {
    Print("Storage Manager Not Active: Exclusions will not function until NWC Realtime Protection Option dialog is "
          "refreshed.\n");
    return nullptr;
  }
  StorageItem* fs = FileStorageItem;
  if (!ItemComplete(fs))
    Print("FileStorageItem was not initialized properly: Exclusions may not function properly.\n");
  if (!cursor || !*cursor) return nullptr;
  char* path = *cursor;
  if (path[0] == '/') {
    if (!ItemComplete(fs)) return nullptr;
    fs->record->operations->RefreshVolumes();
    if (volume) *volume = FSGetVolumeId(path);
    return fs;
  }
  if (path[0] != '[') return nullptr;
  char* close = strchr(path, ']');
  if (!close) return nullptr;
  *close = '\0';
  *cursor = close + 1;
  char* comma = strchr(path + 1, ',');
  if (!comma) return nullptr;
  *comma = '\0';
  for (StorageItem* item = gStorageList; item; item = item->next) {
    if (ItemComplete(item)) item->record->operations->RefreshVolumes();
    if (strcasecmp(item->name, path + 1) == 0) {
      if (volume) *volume = static_cast<DWORD>(strtoul(comma + 1, nullptr, 10));
      return item;
    }
  }
  return nullptr;
}
