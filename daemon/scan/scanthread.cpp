/*
 * Carries a scan from its registry key to its end record, with a ScanBlock shared between the
 * starting thread and the scan's own. StartServerScan supplies a key and a new block; StartScan
 * takes over both, lists the block and starts ScanThread, which calls DoScan and then FinishScan.
 * Stop requests travel through the block's status, which DoScan reads between phases.
 * StartServerCheck and StopServerCheck sit on top and remember their scans in a ring of block
 * pointers guarded by RingMutex. FinishScan must run on the scan's own thread, because that thread
 * owns the Async Scan Mutex it releases.
 */
#include "daemon/scan/scanthread.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "base/platform/clock.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/threads/synch.h"
#include "base/threads/thread.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/startup.h"
#include "daemon/runtime/vtime.h"
#include "daemon/decomp/containerscan.h"
#include "daemon/engine/vebind.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scanwalk.h"
#include "daemon/threats/virusevent.h"

namespace {

constexpr DWORD kScanBusy = 0x20000006u;
constexpr DWORD kScanNoMemory = 0x20000002u;
constexpr DWORD kWaitAbandoned = 128;
constexpr DWORD kWaitFailed = static_cast<DWORD>(-1);
constexpr char kManualScanKey[] = "LocalScans\\ManualScan";
constexpr uint32_t kRepeatPauseMilliseconds = 1000;

std::recursive_mutex& RingMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
// Bare pointers without a reference of their own: StartServerCheck drops its reference once the
// slot is filled. A block has to leave the ring, through ForgetServerCheckHandle or a clearing of
// all slots, before it is freed.
ScanBlock* g_ring[kServerCheckRingSize] = {};
int g_lastSlot = 0;
// The slot of the latest check, or -1 when its block could not be found after the start. The slot
// it names may also be empty, so readers test both.
int g_recordedSlot = 0;
int g_startedChecks = 0;

// Decides for the ring whether the recorded check is over: StartServerCheck refuses a new scan,
// and StopServerCheck sends a stop, only while the status is none of these.
bool IsScanIdle(int32_t status) {
  return status == 0 || status == 4 || status == 9 || status == 10 || status == 12 || status == -1;
}

void LogScanEvent(ScanBlock* block, DWORD type, const std::string& description, const char* statistics) {
  CEventBlockWrapper wrapper;
  EventBlock& event = wrapper.Block();
  event.event = type;
  event.category = kCategoryScan;
  event.source = block->logger;
  wrapper.SetKey0(block->optionsKey, true);
  wrapper.SetDescription(description.c_str());
  // The statistics text of an end event travels in the log line's own
  // column for it.
  if (statistics) wrapper.SetLogText17(statistics);
  EventScanId(event) = block->scanId;
  EventGroupId(event) = block->groupId;
  LogEvent(&event);
}

// A stop of this one scan shows in its status, a stop of all scans in StopAllRequested(); either
// makes DoScan skip its remaining phases and end as aborted.
bool Stopped(ScanBlock* block) {
  return block->status.load() == kScanStopRequested || StopAllRequested();
}

// 1: the mutex is held (or none is used); 0: the scan must not run.
bool WaitAsyncScanMutex(ScanBlock* block) {
  const DWORD result = WaitForSingleObject(hAsyncScanMutex, INFINITE);
  // An abandoned mutex counts as held: its last owner ended without releasing it, and ownership
  // has passed to this thread, which must release it in turn.
  if (result == 0 || result == kWaitAbandoned) {
    if (result == kWaitAbandoned) Real_dprintf("Abandoned Async Scan Mutex.\n");
    Real_dprintf("The scan thread %08X locked the Async Scan Mutex.\n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetCurrentThreadId())));
    return true;
  }
  if (result == kWaitFailed) {
    char handle[16];
    snprintf(handle, sizeof handle, "%08X", block->handle);
    std::string text = GetMessageString(kMsgScanSyncFailed) ? GetMessageString(kMsgScanSyncFailed) : "";
    // The handle is put in as text, so the message is never used as a format string. Handle 0x1F
    // turns the field into 0000001F; a message without the field stays as it is.
    const size_t at = text.find("%08X");
    if (at != std::string::npos) text.replace(at, 4, handle);
    Real_dprintf("%s", text.c_str());
    LogScanEvent(block, kEventScanStopped, text, nullptr);
    block->status.store(kScanStopRequested);
  }
  return false;
}

void ScanThread(void* argument) {
  auto* block = static_cast<ScanBlock*>(argument);
  try {
    bool run = true;
    if (hAsyncScanMutex && GetRegDword(hMainKey, "MultipleAsynchScansOK", 0) == 0) {
      // The scan may have been stopped while it queued, so its status is read again once the mutex
      // is held. If it no longer runs, DoScan is skipped, but FinishScan below still gives the
      // mutex back.
      run = WaitAsyncScanMutex(block) && (!hAsyncScanMutex || ScanStatusRunning(block->status.load()));
      if (!run)
        Real_dprintf("The asynchronous scan thread %08X was stopped/aborted before actually scanning.\n",
                     block->handle);
    }
    if (run) DoScan(block);
    FinishScan(block);
  } catch (const std::bad_alloc&) {
    UpdateScanStatus(block, kScanAborted);
    Real_dprintf("Memory allocation exception during scan with handle %08X.\n", block->handle);
    FinishScan(block);
  } catch (...) {
    UpdateScanStatus(block, kScanAborted);
    Real_dprintf("Unhandled exception during scan with handle %08X.\n", block->handle);
    FinishScan(block);
    // With glibc, thread cancellation and pthread_exit also unwind through catch (...), and the
    // process is aborted if that unwind is not rethrown.
    throw;
  }
  DropScanRef(block);
}

// "AutoRepeatForever": the scan starts itself again under a new handle and
// ScanID; the new thread waits its turn on the Async Scan Mutex, which this
// scan holds until it finishes.
void RepeatScan(ScanBlock* block) {
  // The next scan gets a key opened for it here, because this scan's own optionsKey is still
  // needed by FinishScan, which runs after this returns.
  HKEY again = 0;
  if (RegOpenKey(block->optionsKey, "", &again) != ERROR_SUCCESS || !again) {
    again = 0;
    if (RegOpenKey(hMainKey, kManualScanKey, &again) != ERROR_SUCCESS) return;
    if (ScanStatusRunning(static_cast<int32_t>(GetRegDword(again, "Status", 9))) &&
        CheckScanIDInUse(GetRegDword(again, "ScanID", 0)) == kScanBusy) {
      RegCloseKey(again);
      return;
    }
  }
  ScanBlock* next = NewScanBlock();
  if (!next) {
    RegCloseKey(again);
    Real_dprintf("StartServerScan() ERROR_MEMORY\n");
    return;
  }
  const DWORD result = StartScan(again, nullptr, next);
  Real_dprintf("Start Scan returned: 0x%x (%d).\n", result, static_cast<int>(result));
}

}  // namespace

// Takes over `key` and `block` whatever the result, so a caller must not close or free them
// afterwards. Until AddScanToList the block is freed directly; from then on it is given up by
// dropping references.
DWORD StartScan(HKEY key, DWORD* handle, ScanBlock* block) {
  Real_dprintf("Trying to Start Scan.\n");
  if (ScanStatusRunning(static_cast<int32_t>(GetRegDword(key, "Status", 9)))) {
    const DWORD scanId = GetRegDword(key, "ScanID", 0);
    // A Status that reads as running is not enough to refuse: its ScanID must be in use too, so a
    // value left behind by a scan that is gone does not block this one.
    if (CheckScanIDInUse(scanId) == kScanBusy) {
      RegCloseKey(key);
      FreeScanBlock(block);
      Real_dprintf("Scan in progress.\n");
      return kScanBusy;
    }
  }
  block->optionsKey = key;
  block->handle = NextScanHandle();
  block->lastTouch = time(nullptr);
  block->delayCount = GetRegDword(key, "Schedule\\DelayCount", 0);
  block->foundCount = GetRegDword(key, "Schedule\\FoundCount", 0);
  // A delayed scan that goes on keeps its stored ScanID. A fresh one gets the time plus the handle
  // plus 1, so at time 1700000000 handle 5 gives 1700000006, and scans started in the same second
  // differ by their handles.
  if (block->delayCount != 0) {
    block->scanId = GetRegDword(key, "ScanID", block->handle + 1);
  } else {
    block->scanId = static_cast<DWORD>(time(nullptr)) + block->handle + 1;
    SetRegDword(key, "ScanID", block->scanId);
  }
  block->logger = GetRegDword(key, "Logger", 1);
  // The parentheses zero the buffer, and nothrow turns a failed allocation into a null pointer, so
  // the key and block can be released below instead of being lost to an exception.
  block->fileState.reset(new (std::nothrow) unsigned char[kFileStateSize]());
  if (!block->fileState) {
    RegCloseKey(key);
    FreeScanBlock(block);
    Real_dprintf("Mem allocation error for FileState.\n");
    return kScanNoMemory;
  }
  AddScanToList(block);
  UpdateScanStatus(block, kScanStarting);
  char name[128];
  snprintf(name, sizeof name, "WDN Scan %08X", block->handle);
  RegDeleteValue(key, "DelWhenDone");
  Real_dprintf("Starting Async Scan: %s.\n", name);
  // The thread holds its own reference until it ends.
  AddScanRef(block);
  const pthread_t thread = StartNamedThread(ScanThread, block, name);
  if (thread == kNoThread) {
    // Copied at once, since the calls below may change errno before it is logged.
    const int error = errno;
    UpdateScanStatus(block, kScanAborted);
    block->lastTouch = 0;
    DropScanRef(block);
    DropScanRef(block);
    RegCloseKey(block->optionsKey);
    block->optionsKey = 0;
    Real_dprintf("Couldn't begin Scan Thread Group: %d.\n", error);
    return kScanNoMemory;
  }
  Real_dprintf("Scan Thread Group Started: %p.\n", reinterpret_cast<void*>(thread));
  if (handle) *handle = block->handle;
  return 0;
}

DWORD StartServerScan(HKEY key, DWORD* handle) {
  if (!key) {
    LONG opened = RegOpenKey(hMainKey, kManualScanKey, &key);
    if (opened != ERROR_SUCCESS) return static_cast<DWORD>(opened);
    // Tests only the default key, before a block is made for it. A key passed by the caller is
    // tested in StartScan, which also repeats the test for this one.
    if (ScanStatusRunning(static_cast<int32_t>(GetRegDword(key, "Status", 9))) &&
        CheckScanIDInUse(GetRegDword(key, "ScanID", 0)) == kScanBusy) {
      RegCloseKey(key);
      return kScanBusy;
    }
  }
  ScanBlock* block = NewScanBlock();
  if (!block) {
    RegCloseKey(key);
    Real_dprintf("StartServerScan() ERROR_MEMORY\n");
    return kScanNoMemory;
  }
  const DWORD result = StartScan(key, handle, block);
  Real_dprintf("Start Scan returned: 0x%x (%d).\n", result, static_cast<int>(result));
  return result;
}

DWORD DoMemoryScan(ScanBlock* block) {
  DWORD result = 0;
  // A block without an options key counts as asking for the memory scan; with a key, ScanMemory
  // must be set, as its default is 0.
  if (!block->optionsKey || GetRegDword(block->optionsKey, "ScanMemory", 0) != 0) {
    Real_dprintf("Scanning Memory.\n");
    UpdateScanStatus(block, kScanMemory);
    // The engine adapter's memory scan returns at once without scanning.
    if (VEScanMemory && VEhan) {
      VEMEMINFO info{};
      info.wSize = kVeMemInfoSize;
      // Only bits 2 and 3 of the options are passed on: 0x1E becomes 0xC.
      info.dwScanFlags = block->optionBits & 0xC;
      result = VEScanMemory(VEhan, &info);
    }
  }
  Real_dprintf("Scanning Memory: ret = %08X.\n", result);
  return result;
}

void DoScan(ScanBlock* block) {
  const auto startedAt = std::chrono::steady_clock::now();
  // The engine's working directory is made sure of once for the scan.
  ScanWorkDirectoryScope workDirectory;
  // Has to come before the phases: DoMemoryScan takes its flags from optionBits, and the walk its
  // extensions and exclusions from the block.
  ReadScanOptions(block);
  srand(static_cast<unsigned>(time(nullptr)));
  VTIME now = GetVTimeUTC();
  SetRegBinary(hMainKey, "TimeOfLastScan", &now, sizeof now);
  SetRegDword(hMainKey, "WorstInfectionType", 9999);
  block->groupId = GetRegDword(block->optionsKey, "GroupID", 0);
  block->lastTouch = time(nullptr);
  const time_t started = block->lastTouch.load();
  Real_dprintf("Scan started at %s", ctime(&started));

  const std::string drives =
      GetMessageString(GetRegDword(block->optionsKey, "ScanAllDrives", 0) ? kMsgAllDrives : kMsgSelectedDrives);
  const std::string extensions =
      GetMessageString(GetRegDword(block->optionsKey, "FileType", 0) ? kMsgSelectedExtensions : kMsgAllExtensions);
  std::string start = FillScanMessage(kMsgScanStarted, {drives, extensions});
  if (start.size() > 255) start.resize(255);
  LogScanEvent(block, block->delayCount ? kEventScanResumed : kEventScanStarted, start, nullptr);
  BeginSyslogBatch(reinterpret_cast<SyslogBatch**>(&block->syslogBatch));

  bool completed = false;
  if (!Stopped(block)) {
    UpdateScanStatus(block, kScanStarted);
    Real_dprintf("Scanning Directories.\n");
    // Under this status DoDirs only goes through the listed directories and files without scanning
    // them. The real walk is the second call, and it needs kScanFiles set first, because DoDir
    // returns at once under any other status.
    UpdateScanStatus(block, kScanPreparing);
    DoDirs(block);
    if (!Stopped(block)) {
      DoMemoryScan(block);
      if (!Stopped(block)) {
        Real_dprintf("Scanning files.\n");
        UpdateScanStatus(block, kScanFiles);
        DoDirs(block);
        // Asked once more after the walk, since a stop during it, including one that ScanIt sets
        // when a file's scan breaks off, makes DoDirs return early without saying so.
        completed = !Stopped(block);
      }
    }
  }
  LogWalkSummary(block);
  UpdateScanStatus(block, completed ? kScanCompleted : kScanAborted);
  Real_dprintf("Done Status: %s.\n", completed ? "completed" : "aborted");

  // With DelayCount back at 0, the next start from this key, including RepeatScan below, draws a
  // new ScanID and logs a started event, not a resumed one.
  SetRegDword(block->optionsKey, "Schedule\\ScanDelay", 0);
  SetRegDword(block->optionsKey, "Schedule\\DelayCount", 0);
  SetRegDword(block->optionsKey, "Schedule\\FoundCount", 0);
  HKEY schedule = 0;
  if (RegOpenKey(block->optionsKey, "Schedule", &schedule) == ERROR_SUCCESS) {
    RegDeleteValue(schedule, "LastDelayedTime");
    RegCloseKey(schedule);
  }
  // Adds what was found before a delay, as read by StartScan: 2 earlier and 3 now give 5 in the
  // summary. The statistics below count this run's 3 only.
  const DWORD threats = static_cast<DWORD>(block->infected.load()) + block->foundCount;
  const DWORD scanned = static_cast<DWORD>(block->filesScanned.load());
  const DWORD omitted = static_cast<DWORD>(block->omitted.load());
  std::string summary = FillScanMessage(kMsgScanSummary, {GetMessageString(completed ? kMsgComplete : kMsgCanceled),
                                                          std::to_string(threats), std::to_string(scanned),
                                                          std::to_string(omitted)});
  if (summary.size() > 255) summary.resize(255);
  SetRegDword(block->optionsKey, "RunningTime", static_cast<DWORD>(time(nullptr) - block->lastTouch.load()));
  // Ended before the end event is logged, so that event, like the start event, falls outside the
  // batch.
  EndSyslogBatch(static_cast<SyslogBatch*>(block->syslogBatch));
  block->syslogBatch = nullptr;
  char statistics[64];
  // The order is threats, infected, scanned, omitted, for example 4:3:1200:7. Four 32-bit numbers
  // with their colons need at most 44 bytes.
  snprintf(statistics, sizeof statistics, "%u:%u:%u:%u", static_cast<unsigned>(block->threats.load()),
           static_cast<unsigned>(block->infected.load()), scanned, omitted);
  LogScanEvent(block, completed ? kEventScanCompleted : kEventScanStopped, summary, statistics);
  // The scan's own end record, in its key, after its log lines: the client
  // that watches the scan learns its end and counts from here whatever
  // the day's log holds (a setting may stop its lines, a full disk lose
  // them).
  SetKeyDword(block->optionsKey, "EndCompleted", completed ? 1 : 0);
  SetKeyString(block->optionsKey, "EndStatistics", statistics);
  SetRegDword(block->optionsKey, "SendReport", 0);
  block->fileState.reset();
  if (GetRegDword(block->optionsKey, "AutoRepeatForever", 0) != 0 && !StopAllRequested()) {
    // A scan ends as soon as its walk does; one that repeats itself starts
    // its next round no sooner than a second after this one started, so
    // that a small tree is not walked over and over without pause.
    const auto left = std::chrono::milliseconds(kRepeatPauseMilliseconds) -
                      (std::chrono::steady_clock::now() - startedAt);
    // A round of 300 ms leaves about 700 ms to sleep; one of 1500 ms leaves a negative rest and
    // repeats at once. If this thread holds the Async Scan Mutex, it keeps it during the sleep.
    if (left > std::chrono::milliseconds(0))
      Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    RepeatScan(block);
  }
}

void FinishScan(ScanBlock* block) {
  // Tried even when the thread never waited for the mutex; the line is logged only if the release
  // succeeds.
  if (hAsyncScanMutex && ReleaseMutex(hAsyncScanMutex))
    Real_dprintf("Releasing the Async Scan Mutex for Scan %08X.\n", block->handle);
  FinishScanOptionsKey(block);
  // Catches a scan that ended without a final status, such as one whose DoScan was skipped, so it
  // does not go on looking as if it ran.
  if (ScanStatusRunning(block->status.load())) UpdateScanStatus(block, kScanAborted);
}

int StartServerCheck() {
  Real_dprintf("Start Server Check\n");
  {
    std::lock_guard<std::recursive_mutex> hold(RingMutex());
    if (g_recordedSlot != -1 && g_ring[g_recordedSlot]) {
      ScanBlock* block = g_ring[g_recordedSlot];
      if (block->handle != 0 && !IsScanIdle(block->status.load())) return 0;
    }
  }
  DWORD handle = 0;
  const DWORD result = StartServerScan(0, &handle);
  if (result != 0) {
    Real_dprintf("Error Starting Scan: %d\n", static_cast<int>(result));
    return 0;
  }
  Real_dprintf("New Scan started with handle: %d\n", static_cast<int>(handle));
  ++g_startedChecks;
  ScanBlock* block = nullptr;
  // The scan may already be over and gone from the list, which leaves `block` null. The check
  // still counts as started, but nothing is recorded for StopServerCheck to stop. A block that is
  // found comes with a reference, dropped below.
  FindScanByHandle(handle, &block);
  {
    std::lock_guard<std::recursive_mutex> hold(RingMutex());
    if (block) {
      // The slot advances before it is used, so after a clear the first check lands in slot 1 and
      // the sixteenth wraps to slot 0, where the oldest entry is overwritten.
      g_lastSlot = (g_lastSlot + 1) % kServerCheckRingSize;
      g_ring[g_lastSlot] = block;
      g_recordedSlot = g_lastSlot;
    } else {
      g_recordedSlot = -1;
    }
  }
  if (block) DropScanRef(block);
  return 1;
}

void StopServerCheck() {
  if (g_startedChecks == 0) return;
  Real_dprintf("Stop Server Check\n");
  DWORD handle = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(RingMutex());
    if (g_recordedSlot == -1 || !g_ring[g_recordedSlot]) return;
    ScanBlock* block = g_ring[g_recordedSlot];
    if (IsScanIdle(block->status.load())) return;
    // Only the handle leaves the locked section, so StopScan runs without RingMutex and without a
    // block pointer that could go stale.
    handle = block->handle;
  }
  StopScan(handle, true);
}

void ClearServerCheckRing() {
  std::lock_guard<std::recursive_mutex> hold(RingMutex());
  for (ScanBlock*& slot : g_ring) slot = nullptr;
  g_lastSlot = 0;
  g_recordedSlot = 0;
}

// Empties the slot but leaves g_recordedSlot alone; if it was the latest check, the null slot then
// reads as no check running. Returns 1 when the handle was in the ring, else 0.
int ForgetServerCheckHandle(DWORD handle) {
  std::lock_guard<std::recursive_mutex> hold(RingMutex());
  for (ScanBlock*& slot : g_ring)
    if (slot && slot->handle == handle) {
      slot = nullptr;
      return 1;
    }
  return 0;
}

// Unlike ClearServerCheckRing, keeps both slot numbers, so the next check goes on from the slot
// after the last one used.
void ReleaseServerCheckRing() {
  std::lock_guard<std::recursive_mutex> hold(RingMutex());
  for (ScanBlock*& slot : g_ring) slot = nullptr;
}
