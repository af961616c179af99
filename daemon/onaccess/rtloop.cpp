#include "daemon/onaccess/rtloop.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/sched/scanpriority.h"
#include "daemon/onaccess/sched/schedtrace.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/scan/exclusions.h"
#include "daemon/core/startup.h"

namespace {

constexpr size_t kMaxExtension = 15;
constexpr size_t kMaxExtensionList = 4095;

std::mutex servicesMutex;
std::shared_ptr<const RtsLoopServices> currentServices = std::make_shared<RtsLoopServices>();

std::atomic<int> activeThreads{0};

// errno of the last failed fetch or answer; 0 when none failed.
std::atomic<int> lastDeviceError{0};

std::shared_ptr<const RtsLoopServices> Services() {
  std::lock_guard<std::mutex> lock(servicesMutex);
  return currentServices;
}

uint32_t GetDword(const RtsLoopServices& s, const char* name, uint32_t fallback) {
  return s.getDword ? s.getDword(name, fallback) : fallback;
}

bool SystemRunningNow(const RtsLoopServices& s) { return s.systemRunning ? s.systemRunning() : SystemRunning.load(); }

}  // namespace

void SetRtsLoopServices(RtsLoopServices services) {
  auto next = std::make_shared<const RtsLoopServices>(std::move(services));
  std::lock_guard<std::mutex> lock(servicesMutex);
  currentServices = std::move(next);
}

int RtsActiveThreads() { return activeThreads.load(); }

std::string RtsLossReason(int failure) {
  const int error = failure ? failure : lastDeviceError.load();
  switch (error) {
    case 0:
      return "every real-time checker thread has ended";
    case EPIPE:
    case ECONNRESET:
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return std::string("the real-time protection device went away: ") + strerror(error);
    case ESHUTDOWN:
      return "the real-time protection device was unloaded";
    default:
      return std::string("the real-time protection device failed: ") + strerror(error);
  }
}

uint32_t RtsScanNodeMode(uint32_t accessFlags) {
  constexpr uint32_t both = 0x10000000u | 0x80000u;
  return (accessFlags & both) == both ? 0x21000u : 0x5000u;
}

std::string RtsExtension(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = strrchr(base, '.');
  if (!dot) return std::string();
  std::string extension(dot + 1);
  if (extension.size() > kMaxExtension) extension.resize(kMaxExtension);
  return extension;
}

uint32_t ProcessFileAction(const RtsFileHandler& handler, FILE_ACTION& action) {
  std::shared_ptr<const RtsLoopServices> services = Services();
  const RtsLoopServices& s = *services;
  if (s.exclusions) {
    // Kept by the storage: nothing is read from the key per event.
    const RtsExclusionValues values = s.exclusions();
    if (values.haveExceptionFiles.value_or(1) && values.excludedByExtensions && !values.excludedExtensions.empty() &&
        MatchExtensionList(values.excludedExtensions.c_str(), RtsExtension(action.path).c_str()))
      return kExcludedByExtension;
    return handler(action);
  }
  bool byExtension = false;
  std::string list;
  if (GetDword(s, "HaveExceptionFiles", 1) && GetDword(s, "ExcludedByExtensions", 0)) {
    if (s.getString) list = s.getString("ExcludedExtensions", "");
    if (list.size() > kMaxExtensionList) list.resize(kMaxExtensionList);
    byExtension = true;
  }
  // The switch is read again: a change in between takes effect at once.
  if (byExtension && GetDword(s, "ExcludedByExtensions", 0) && !list.empty() &&
      MatchExtensionList(list.c_str(), RtsExtension(action.path).c_str()))
    return kExcludedByExtension;
  return handler(action);
}

int ProcessRealTimeEvents(const RtsFileHandler& handler, CheckerPool* pool) {
  // The handler's waits for a long lane ask this pool too.
  const CheckerPoolScope poolScope(pool);
  // Not the priority of a large scan's checker that started this one.
  TakeProcessPriority();
  std::shared_ptr<const RtsLoopServices> services = Services();
  const RtsLoopServices& s = *services;

  std::unique_ptr<FILE_ACTION> action(new (std::nothrow) FILE_ACTION);
  if (!action) {
    Real_dprintf("Error in alloc memory for FILE_ACTION.\n");
    return 0;
  }
  int slot = TakeCheckerSlot();
  if (slot < 0) {
    Real_dprintf("Error in getting slot for Scanning Thread.\n");
    return 0;
  }
  Real_dprintf("Starting Scanning Thread.\n");
  int error = 0;
  int device = DeviceOpen(&error);
  if (device == kInvalidDevice) {
    Real_dprintf("Error in DeviceOpen\n");
    lastDeviceError.store(error ? error : ENODEV);
    FreeCheckerSlot(slot);
    return error ? error : ENODEV;
  }
  activeThreads.fetch_add(1);
  int ended = 0;

  for (;;) {
    Real_dprintf("+%u", static_cast<unsigned>(slot));
    if (!CheckerSlotRunning(slot)) break;
    uint32_t returned = 0;
    int ok = DeviceIoControl(device, kIoGetAction, nullptr, 0, action.get(), sizeof(FILE_ACTION), &returned);
    // An event fetched by a stopping thread stays unanswered: closing the
    // descriptor below hands it back to the device.
    if (!CheckerSlotRunning(slot)) break;
    if (ok != kIoSucceeded) {
      ended = errno ? errno : EIO;
      lastDeviceError.store(ended);
      Real_dprintf("Error %u in DeviceIoControl\n", 1u);
      break;
    }
    if (returned == sizeof(FILE_ACTION)) {
      CheckerEventTaken(slot, *action, device, pool);
      sched::TraceFetched(action->queued, action->waitLeftMs, action->openerUid);
      bool initialised = !s.storageInitialised || s.storageInitialised();
      action->result = static_cast<int32_t>(initialised ? ProcessFileAction(handler, *action) : 0);
      if (!CheckerAnswers(slot)) {
        Real_dprintf("Answer for %s came after the deadline guard had denied it\n", action->path);
      } else if (DeviceIoControl(device, kIoSetResponse, action.get(), sizeof(FILE_ACTION), nullptr, 0, nullptr) !=
                 kIoSucceeded) {
        const int failed = errno ? errno : EIO;
        if (failed != ENOENT) {
          ended = failed;
          lastDeviceError.store(ended);
          Real_dprintf("Error %u in DeviceIoControl\n", 1u);
          CheckerEventDone(slot);
          CloseEventDescriptor(*action);
          break;
        }
        // The device had answered for itself (its wait was over) and no
        // longer holds the event: the answer came late, the device is fine.
        Real_dprintf("Answer for %s came after the device's wait: it was let through unanswered\n", action->path);
      }
      CheckerEventDone(slot);
      sched::TraceAnswered(action->result);
      // Answered: the opened file's descriptor goes now, not at the next fetch.
      CloseEventDescriptor(*action);
    }
    if (!SystemRunningNow(s)) break;
    if (pool && pool->SpareLeaves()) break;
  }

  // The guard answers on the descriptor only while the slot is busy; then
  // the descriptor goes (it hands back an unanswered event), and the slot
  // last, so a stop that waits for the slots finds the thread done.
  CheckerAnswers(slot);
  CheckerEventDone(slot);
  CloseEventDescriptor(*action);
  DeviceClose(device);
  // The storage manager replaces a thread that left on a failure, or
  // attaches to the device again when it is the device that went away.
  activeThreads.fetch_sub(1);
  FreeCheckerSlot(slot);
  return ended;
}

int ReleaseRTSThreads() {
  std::shared_ptr<const RtsLoopServices> services = Services();
  Real_dprintf(".");
  // Checkers waiting for a long lane stop waiting (their events denied).
  ReleaseLaneWaiters();
  StopCheckerSlots();
  int main = services->mainDevice ? services->mainDevice() : kInvalidDevice;
  if (main != kInvalidDevice) DeviceIoControl(main, kIoUnload, nullptr, 0, nullptr, 0, nullptr);
  AwaitCheckerSlots();
  Real_dprintf(".");
  return 0;
}
