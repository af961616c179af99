/*
 * Creates, finds, stops and frees scan blocks, kept on one linked list under a recursive mutex. A
 * block starts with one reference; a lookup adds another under the mutex, and the caller gives it
 * back with DropScanRef, which frees nothing. UpdateScanStatus keeps the block and, through
 * replaceable hooks, the registry in step, while the shutdown stop sets statuses directly. A stop
 * only sets a status that the scan has to notice; waiters poll until it no longer counts as
 * running. Locks nest in the order list mutex, statusLock, the block's lock.
 */
#include "daemon/scan/scanblock.h"

#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/platform/clock.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/utility.h"
#include "daemon/scan/scanthread.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"

namespace {


constexpr DWORD kPollMilliseconds = 128;
constexpr DWORD kShutdownPollMilliseconds = 50;
constexpr int kRoundsPerReport = 200;
constexpr time_t kPurgeAgeSeconds = 60;

// Recursive because StopScanByScanID and StopAllScans hold it while they call RequestStopScan,
// which locks it again on the same thread.
std::recursive_mutex& ListMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
ScanBlock* g_head = nullptr;  // under ListMutex
std::atomic<uint8_t> g_stopAll{0};
std::atomic<DWORD> g_nextHandle{1};

DWORD ReadGlobalStatus() {
  HKEY key = GetMainKey();
  return key ? GetRegDword(key, "GlobalScanStatus", 0) : 0;
}

void WriteGlobalStatus(DWORD status) {
  HKEY key = GetMainKey();
  if (key) SetKeyValueIfChanged(key, "GlobalScanStatus", &status, sizeof status, REG_DWORD);
}

void WriteOptionsStatus(ScanBlock* block, DWORD status, DWORD filesCount) {
  if (!block->optionsKey) return;
  SetKeyValueIfChanged(block->optionsKey, "Status", &status, sizeof status, REG_DWORD);
  SetKeyValueIfChanged(block->optionsKey, "FilesCount", &filesCount, sizeof filesCount, REG_DWORD);
}

// Splits the name at its last backslash, opens the parent and deletes the last part as a tree: a
// name ending in "LocalScans\Job7" opens "LocalScans" and deletes "Job7". "DelWhenDoneKey" only
// has to be nonzero; its value picks no root. The options key is closed whether or not anything
// was deleted, and the zeroed handle makes a second call do nothing.
void FinishOptionsKey(ScanBlock* block) {
  if (!block->optionsKey) return;
  char name[4096];
  GetRegString(block->optionsKey, "DelWhenDoneName", name, sizeof name, "");
  DWORD root = GetRegDword(block->optionsKey, "DelWhenDoneKey", 0);
  const char* backslash = strrchr(name, '\\');
  if (name[0] && backslash && root && !DeletableWhenDone(name)) {
    Real_dprintf("Not deleting %s when the scan is done: not a scan key.\n", name);
  } else if (name[0] && backslash && root) {
    // Every entry of the base-key table is rooted at HKEY_LOCAL_MACHINE.
    std::string parent(name, static_cast<size_t>(backslash - name));
    HKEY key = 0;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, parent.c_str(), &key) == 0) {
      RegDeleteTree(key, backslash + 1);
      RegCloseKey(key);
    }
  }
  Real_dprintf("Closing the subkey for the Scan %08X.", block->optionsKey);
  RegCloseKey(block->optionsKey);
  block->optionsKey = 0;
}


ScanListHooks& Hooks() {
  static ScanListHooks hooks = DefaultScanListHooks();
  return hooks;
}

bool IsRunning(const ScanBlock* block) { return ScanStatusRunning(block->status.load()); }

// There is no time limit, and the scan's own thread must not call this, as it would wait for
// itself. The caller needs a reference or an unlinked block, or the purge could free the block
// during a sleep.
void WaitWhileRunning(const ScanBlock* block) {
  while (IsRunning(block)) Sleep(kPollMilliseconds);
}

// The touch restarts the purge's minute, and the reference is taken before the mutex is released,
// so the block cannot vanish on its way to the caller. The newest block wins when several share a
// scan id.
DWORD FindScan(bool byHandle, DWORD value, ScanBlock** out) {
  std::lock_guard<std::recursive_mutex> hold(ListMutex());
  for (ScanBlock* block = g_head; block; block = block->next) {
    if ((byHandle ? block->handle : block->scanId) == value) {
      block->lastTouch = time(nullptr);
      AddScanRef(block);
      *out = block;
      return 0;
    }
  }
  *out = nullptr;
  return kScanNotFound;
}

}  // namespace

bool ScanStatusRunning(int32_t status) { return IsScanRunning(static_cast<DWORD>(status)); }

ScanBlock* NewScanBlock() {
  ScanBlock* block = new (std::nothrow) ScanBlock;
  if (block) InitScanBlock(block);
  return block;
}

void InitScanBlock(ScanBlock* block) {
  InitializeCriticalSection(&block->lock);
  // This first reference is the block's own: the purge takes only a count above 1 as a sign that
  // someone still uses it.
  block->refCount = 1;
  block->throttleTargetLoad = 40;
}

void FreeScanBlock(ScanBlock* block) {
  if (!block) return;
  Real_dprintf("Freeing Scan Block %08lX han = %u.", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)),
        block->handle);
  block->fileState.reset();
  DeleteCriticalSection(&block->lock);
  delete block;
}

int32_t AddScanRef(ScanBlock* block) { return block->refCount.fetch_add(1); }
int32_t DropScanRef(ScanBlock* block) { return block->refCount.fetch_sub(1); }

void SetCurrentFile(ScanBlock* block, const char* text) {
  CriticalSectionLock hold(&block->lock);
  block->currentFile[0] = '\0';
  if (text) SafeStrCopy(block->currentFile, text, sizeof block->currentFile);
}

void GetCurrentFile(ScanBlock* block, char* out, size_t size) {
  CriticalSectionLock hold(&block->lock);
  SafeStrCopy(out, block->currentFile, size);
}

void SetLastDetection(ScanBlock* block, const char* virusName, const char* infection) {
  CriticalSectionLock hold(&block->lock);
  SafeStrCopy(block->lastVirusName, virusName ? virusName : "", sizeof block->lastVirusName);
  SafeStrCopy(block->lastInfection, infection ? infection : "", sizeof block->lastInfection);
}

void GetLastDetection(ScanBlock* block, char* virusName, size_t virusSize, char* infection, size_t infectionSize) {
  CriticalSectionLock hold(&block->lock);
  if (virusName) SafeStrCopy(virusName, block->lastVirusName, virusSize);
  if (infection) SafeStrCopy(infection, block->lastInfection, infectionSize);
}

int32_t AddFilesScanned(ScanBlock* block, int32_t n) { return block->filesScanned.fetch_add(n) + n; }
int32_t AddThreats(ScanBlock* block, int32_t n) { return block->threats.fetch_add(n) + n; }
int32_t SetInfected(ScanBlock* block, int32_t value) { return block->infected.exchange(value); }
int32_t AddOmitted(ScanBlock* block, int32_t n) { return block->omitted.fetch_add(n) + n; }

DWORD NextScanHandle() { return g_nextHandle.fetch_add(1); }

ScanListHooks DefaultScanListHooks() {
  return {ReadGlobalStatus, WriteGlobalStatus, WriteOptionsStatus, FinishOptionsKey,
          [](DWORD handle) { ForgetServerCheckHandle(handle); }, ReleaseServerCheckRing};
}

void FinishScanOptionsKey(ScanBlock* block) { Hooks().finishOptionsKey(block); }

// A leading backslash is dropped and case is ignored. At least one character must follow the area,
// so the area's own key is refused, and ".." refuses the name even inside a key name such as
// "a..b".
bool DeletableWhenDone(const char* name) {
  std::string text = name ? name : "";
  if (!text.empty() && text[0] == '\\') text.erase(0, 1);
  for (const char* area : {"Korvalis Bexguard\\AV\\LocalScans\\", "Korvalis Bexguard\\AV\\Custom Tasks\\"}) {
    const size_t length = strlen(area);
    if (text.size() > length && strncasecmp(text.c_str(), area, length) == 0) {
      // No step out of the area.
      return text.find("..") == std::string::npos;
    }
  }
  return false;
}

void SetScanListHooks(const ScanListHooks& hooks) { Hooks() = hooks; }

// From here the list owns the block: PurgeScanList or FreeAllScans destroys it.
void AddScanToList(ScanBlock* block) {
  std::lock_guard<std::recursive_mutex> hold(ListMutex());
  block->next = g_head;
  g_head = block;
}

DWORD FindScanByHandle(DWORD handle, ScanBlock** out) { return FindScan(true, handle, out); }
DWORD FindScanByScanID(DWORD scanId, ScanBlock** out) { return FindScan(false, scanId, out); }

DWORD CheckScanIDInUse(DWORD scanId) {
  std::lock_guard<std::recursive_mutex> hold(ListMutex());
  for (ScanBlock* block = g_head; block; block = block->next) {
    if (block->scanId == scanId) return kScanIdInUse;
  }
  return 0;
}

DWORD UpdateScanStatus(ScanBlock* block, int32_t status) {
  const ScanListHooks& hooks = Hooks();
  // The scan thread and a stopper (settings watcher, tray, timer) update one
  // block at once. Unserialized, a stop request checked while the scan ran
  // could be stored or written after the scan's final status, leaving the
  // block, its options key or "GlobalScanStatus" at "stop requested" (which
  // counts as running: the purge would keep it and a stop would wait on it);
  // and the scan thread's next step (preparing, files) could overwrite a stop
  // request it had not yet seen, so the scan ran to its end. A stop request
  // lands only on a running scan, and only an end replaces it.
  std::lock_guard<std::mutex> hold(block->statusLock);
  if (status == kScanStopRequested && !IsRunning(block)) return 0;
  // With the status at 3, a late 8 (files) or a second stop request is dropped, while 4
  // (completed) or 10 (aborted) goes through.
  if (block->status.load() == kScanStopRequested && ScanStatusRunning(status)) return 0;
  // Comes before the test of the block's own status, so that a repeated status still corrects
  // "GlobalScanStatus" after another scan has changed it.
  if (hooks.readGlobalStatus() != static_cast<DWORD>(status)) hooks.writeGlobalStatus(static_cast<DWORD>(status));
  if (block->status.load() == status) return 0;
  block->status = status;
  hooks.writeOptionsStatus(block, static_cast<DWORD>(status), static_cast<DWORD>(block->filesScanned.load()));
  SetCurrentFile(block, nullptr);
  return 0;
}

// Returns 0 once a running scan was asked to stop, even when noWait leaves it still running. The
// lookup's hold on the list mutex ends before the wait, so the reference is what keeps the block
// alive.
DWORD StopScan(DWORD handle, bool noWait) {
  Real_dprintf("Stopping Scan: %d.", static_cast<int>(handle));
  DWORD result = kScanNotFound;
  ScanBlock* block = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(ListMutex());
    for (ScanBlock* b = g_head; b; b = b->next) {
      if (b->handle == handle) {
        block = b;
        break;
      }
    }
    if (block) {
      block->lastTouch = time(nullptr);
      AddScanRef(block);
    }
  }
  if (block) {
    if (IsRunning(block)) {
      UpdateScanStatus(block, kScanStopRequested);
      if (!noWait) WaitWhileRunning(block);
      result = 0;
    } else {
      result = kScanNotRunning;
    }
    DropScanRef(block);
  }
  Real_dprintf("\tStopped. returning: %d (0x%x).", static_cast<int>(result), result);
  return result;
}

DWORD RequestStopScan(DWORD handle) { return StopScan(handle, true); }

DWORD StopScanByScanID(DWORD scanId) {
  std::lock_guard<std::recursive_mutex> hold(ListMutex());
  for (ScanBlock* block = g_head; block; block = block->next) {
    if (block->scanId != scanId) continue;
    AddScanRef(block);
    if (IsRunning(block)) RequestStopScan(block->handle);
    DropScanRef(block);
    return 0;
  }
  Real_dprintf("ScanID 0x%x not found!", scanId);
  return 0;
}

// Leaves the stop-all flag alone, unlike StopAllScansAndWait, and may return while scans are still
// running: waiting here would keep other threads off the list.
DWORD StopAllScans() {
  std::lock_guard<std::recursive_mutex> hold(ListMutex());
  for (ScanBlock* block = g_head; block; block = block->next) {
    AddScanRef(block);
    if (IsRunning(block)) RequestStopScan(block->handle);
    DropScanRef(block);
  }
  return 0;
}

DWORD StopAllScansAndWait() { return StopAllScansAndWait(INFINITE); }

// One deadline covers the first sleep and all blocks together: with 1000 ms and three stuck scans
// the call takes about one second, not three. The caller must not already hold the list mutex,
// since the single unlock in the loop would then not release it to other threads.
DWORD StopAllScansAndWait(DWORD maxWaitMilliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWaitMilliseconds);
  auto timeUp = [&] {
    return maxWaitMilliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline;
  };
  std::unique_lock<std::recursive_mutex> hold(ListMutex());
  g_stopAll = 1;
  for (ScanBlock* block = g_head; block; block = block->next) {
    // Only over a status that still counts as running: a scan that ends
    // meanwhile keeps its final status.
    int32_t now = block->status.load();
    // A failed exchange reloads now: if the scan goes from 8 to 4 in between, the loop sees 4,
    // which is not running, and ends. statusLock is not taken and no registry value is written
    // here.
    while (ScanStatusRunning(now) && !block->status.compare_exchange_weak(now, kScanStopRequested)) {
    }
  }
  Sleep(kPollMilliseconds);
  for (ScanBlock* block = g_head; block; block = block->next) {
    // The reference keeps the purge from freeing the block (and its link)
    // while the mutex is released.
    AddScanRef(block);
    int rounds = 0;
    while (IsRunning(block) && !timeUp()) {
      hold.unlock();
      Sleep(kShutdownPollMilliseconds);
      hold.lock();
      // 200 rounds of 50 ms make one report about every ten seconds.
      if (++rounds % kRoundsPerReport == 0)
        Real_dprintf("Scan %08lX still locked.", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));
    }
    DropScanRef(block);
  }
  return 0;
}

bool StopAllRequested() { return g_stopAll.load() != 0; }

DWORD PurgeScanList() {
  std::lock_guard<std::recursive_mutex> hold(ListMutex());
  time_t now = time(nullptr);
  ScanBlock** link = &g_head;
  while (*link) {
    ScanBlock* block = *link;
    // A block last touched at second 1000 is kept through 1060 and can go from 1061. The count is
    // compared as unsigned, so a negative one reads as huge and keeps the block.
    bool keep = static_cast<uint32_t>(block->refCount.load()) > 1 || IsRunning(block) ||
                block->lastTouch.load() + kPurgeAgeSeconds >= now;
    if (keep) {
      link = &block->next;
      continue;
    }
    *link = block->next;
    block->next = nullptr;
    Hooks().forgetHandle(block->handle);
    DestroyScan(block);
  }
  return 0;
}

DWORD FreeAllScans() {
  Hooks().releaseRing();
  ScanBlock* list;
  {
    // Detaching the whole list first lets DestroyScan wait for running scans without holding the
    // mutex, and lookups find nothing meanwhile. Reference counts are not consulted, so nobody may
    // still be using a block.
    std::lock_guard<std::recursive_mutex> hold(ListMutex());
    list = g_head;
    g_head = nullptr;
  }
  while (list) {
    ScanBlock* next = list->next;
    DestroyScan(list);
    list = next;
  }
  return 0;
}

// The block must be off the list already. Exclusions, options key and memory go only after the
// scan has ended, since its final status update still writes to the options key.
DWORD DestroyScan(ScanBlock* block) {
  if (!block) return 0;
  if (IsRunning(block)) {
    UpdateScanStatus(block, kScanStopRequested);
    WaitWhileRunning(block);
  }
  block->exclusions.reset();
  if (block->optionsKey) Hooks().finishOptionsKey(block);
  FreeScanBlock(block);
  return 0;
}
