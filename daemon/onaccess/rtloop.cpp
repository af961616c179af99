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

#include "daemon/onaccess/lanes.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/scan/exclusions.h"
#include "daemon/core/startup.h"

namespace {

enum SlotState : uint32_t { kSlotFree = 0, kSlotRunning = 1, kSlotStopping = 2 };

// One stopping slot is waited on at most this many steps of kReleaseStep.
constexpr int kReleaseSteps = 18;
constexpr std::chrono::milliseconds kReleaseStep{55};
constexpr size_t kMaxExtension = 15;
constexpr size_t kMaxExtensionList = 4095;

std::mutex slotMutex;
std::condition_variable slotFreed;
uint32_t slots[kRtsMaxThreads] = {};

std::mutex servicesMutex;
std::shared_ptr<const RtsLoopServices> currentServices = std::make_shared<RtsLoopServices>();

std::atomic<int> activeThreads{0};
thread_local CheckerPool* t_pool = nullptr;

// What each slot's checker is busy with (under slotMutex): since when, the
// moment past which its scan should have ended, and whether it was said to
// be held; and what the deadline guard needs to deny the event in its
// checker's place: the checker's descriptor, the event's tokens and when
// the guard answers (0: never).
struct Busy {
  int64_t sinceNs = 0;  // 0: not busy
  int64_t boundNs = 0;
  bool held = false;
  std::string path;
  int device = -1;
  uint32_t token1 = 0;
  uint32_t token2 = 0;
  uint32_t token3 = 0;
  int64_t guardAtNs = 0;
};
Busy busy[kRtsMaxThreads];

// Who answers a slot's event, one answer an event: the event's number
// (counted by the slot) and its state in one word, which the checker and the
// guard each move from kOpen by compare-and-swap, so that exactly one of
// them answers. The guard holds kGuardSending while it writes on the
// checker's descriptor: the checker neither reuses nor closes it meanwhile.
enum AnswerState : uint64_t { kOpen = 0, kByChecker = 1, kGuardSending = 2, kByGuard = 3 };
std::atomic<uint64_t> answers[kRtsMaxThreads];

constexpr uint64_t AnswerWord(uint64_t event, AnswerState state) { return event << 2 | state; }
AnswerState StateOf(uint64_t word) { return static_cast<AnswerState>(word & 3); }

// The checker's claim on the answer of its slot's current event: true when
// it answers; false when the guard did (waited for until it has written).
bool CheckerAnswers(int slot) {
  std::atomic<uint64_t>& word = answers[slot];
  uint64_t now = word.load();
  if (StateOf(now) == kOpen && word.compare_exchange_strong(now, (now & ~uint64_t{3}) | kByChecker)) return true;
  if (StateOf(now) == kByChecker) return false;  // answered already (the loop's end)
  while (StateOf(now = word.load()) == kGuardSending) word.wait(now);
  return false;
}

void StartBusy(int slot, const FILE_ACTION& action, int device, CheckerPool* pool) {
  const int64_t now = MonotonicNowNs();
  const int64_t end = action.deadlineNs ? action.deadlineNs : now + sched::Ns(sched::kNoDeadlineBound);
  int64_t guardAt = 0;
  if (action.deadlineNs > now) {
    const int64_t leadNs = std::min<int64_t>(sched::Ns(sched::kGuardLead), (action.deadlineNs - now) / 10);
    guardAt = action.deadlineNs - leadNs;
  }
  Busy b;
  b.sinceNs = now;
  b.boundNs = end + sched::Ns(sched::kHeldGrace);
  b.path = action.path;
  b.device = device;
  b.token1 = action.token1;
  b.token2 = action.token2;
  b.token3 = action.token3;
  b.guardAtNs = guardAt;
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    busy[slot] = std::move(b);
    // A new event, answered by nobody yet.
    answers[slot].store(AnswerWord((answers[slot].load() >> 2) + 1, kOpen));
  }
  if (pool && guardAt != 0 && guardAt - now < sched::Ns(sched::kGuardWakeWithin)) pool->WakeGuard();
}

void EndBusy(int slot) {
  std::lock_guard<std::mutex> lock(slotMutex);
  busy[slot] = Busy{};
}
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

int TakeSlot() {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (int i = 0; i < kRtsMaxThreads; ++i) {
    if (slots[i] == kSlotFree) {
      slots[i] = kSlotRunning;
      return i;
    }
  }
  return -1;
}

void FreeSlot(int slot) {
  std::lock_guard<std::mutex> lock(slotMutex);
  slots[slot] = kSlotFree;
  slotFreed.notify_all();
}

bool SlotRunning(int slot) {
  std::lock_guard<std::mutex> lock(slotMutex);
  return slots[slot] == kSlotRunning;
}

}  // namespace

CheckerPoolScope::CheckerPoolScope(CheckerPool* pool) : previous_(t_pool) { t_pool = pool; }

CheckerPoolScope::~CheckerPoolScope() { t_pool = previous_; }

CheckerPool* CurrentCheckerPool() { return t_pool; }

std::vector<std::string> RtsTakeNewlyHeld() {
  const int64_t now = MonotonicNowNs();
  std::vector<std::string> paths;
  std::lock_guard<std::mutex> lock(slotMutex);
  for (Busy& b : busy) {
    if (b.sinceNs == 0 || b.held || now < b.boundNs) continue;
    b.held = true;
    paths.push_back(b.path);
  }
  return paths;
}

int64_t RtsDenyOverdue() {
  const int64_t now = MonotonicNowNs();
  int64_t next = -1;
  for (int slot = 0; slot < kRtsMaxThreads; ++slot) {
    FILE_ACTION denial;
    int device;
    int64_t guardAt;
    uint64_t open;
    {
      std::lock_guard<std::mutex> lock(slotMutex);
      const Busy& b = busy[slot];
      open = answers[slot].load();
      if (b.sinceNs == 0 || b.guardAtNs == 0 || StateOf(open) != kOpen) continue;
      if (now < b.guardAtNs) {
        next = next < 0 ? b.guardAtNs - now : std::min(next, b.guardAtNs - now);
        continue;
      }
      guardAt = b.guardAtNs;
      denial.token1 = b.token1;
      denial.token2 = b.token2;
      denial.token3 = b.token3;
      snprintf(denial.path, sizeof denial.path, "%s", b.path.c_str());
      device = b.device;
    }
    // Its checker answers at this moment, or the event is another by now:
    // it is not the guard's.
    if (!answers[slot].compare_exchange_strong(open, (open & ~uint64_t{3}) | kGuardSending)) continue;
    denial.result = static_cast<int32_t>(kDenyAccess);
    const bool sent =
        DeviceIoControl(device, kIoSetResponse, &denial, sizeof denial, nullptr, 0, nullptr) == kIoSucceeded;
    // ENOENT: the device had already answered for itself. Either way the
    // checker's own answer is not sent.
    const int failed = sent ? 0 : errno;
    // Any other failure leaves the answer to the checker (the guard looks
    // again at its next round).
    answers[slot].store((open & ~uint64_t{3}) | (sent || failed == ENOENT ? kByGuard : kOpen));
    answers[slot].notify_all();
    if (!sent && failed != ENOENT) continue;
    const long long late = static_cast<long long>((MonotonicNowNs() - guardAt) / 1000000);
    if (sent)
      Real_dprintf("Access to %s denied by the deadline guard (%lld ms after its time): its scan had not ended\n",
                   denial.path, late);
    else
      Real_dprintf("Answer by the deadline guard for %s came after the device's wait (%lld ms after its time)\n",
                   denial.path, late);
  }
  return next;
}

uint32_t RtsHeldCheckers() {
  std::lock_guard<std::mutex> lock(slotMutex);
  uint32_t held = 0;
  for (const Busy& b : busy) held += b.sinceNs != 0 && b.held;
  return held;
}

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
  std::shared_ptr<const RtsLoopServices> services = Services();
  const RtsLoopServices& s = *services;

  std::unique_ptr<FILE_ACTION> action(new (std::nothrow) FILE_ACTION);
  if (!action) {
    Real_dprintf("Error in alloc memory for FILE_ACTION.\n");
    return 0;
  }
  int slot = TakeSlot();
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
    FreeSlot(slot);
    return error ? error : ENODEV;
  }
  activeThreads.fetch_add(1);
  int ended = 0;

  for (;;) {
    Real_dprintf("+%u", static_cast<unsigned>(slot));
    if (!SlotRunning(slot)) break;
    uint32_t returned = 0;
    int ok = DeviceIoControl(device, kIoGetAction, nullptr, 0, action.get(), sizeof(FILE_ACTION), &returned);
    // An event fetched by a stopping thread stays unanswered: closing the
    // descriptor below hands it back to the device.
    if (!SlotRunning(slot)) break;
    if (ok != kIoSucceeded) {
      ended = errno ? errno : EIO;
      lastDeviceError.store(ended);
      Real_dprintf("Error %u in DeviceIoControl\n", 1u);
      break;
    }
    if (returned == sizeof(FILE_ACTION)) {
      StartBusy(slot, *action, device, pool);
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
          EndBusy(slot);
          CloseEventDescriptor(*action);
          break;
        }
        // The device had answered for itself (its wait was over) and no
        // longer holds the event: the answer came late, the device is fine.
        Real_dprintf("Answer for %s came after the device's wait: it was let through unanswered\n", action->path);
      }
      EndBusy(slot);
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
  EndBusy(slot);
  CloseEventDescriptor(*action);
  DeviceClose(device);
  // The storage manager replaces a thread that left on a failure, or
  // attaches to the device again when it is the device that went away.
  activeThreads.fetch_sub(1);
  FreeSlot(slot);
  return ended;
}

int ReleaseRTSThreads() {
  std::shared_ptr<const RtsLoopServices> services = Services();
  Real_dprintf(".");
  // Checkers waiting for a long lane stop waiting (their events denied).
  ReleaseLaneWaiters();
  {
    std::lock_guard<std::mutex> lock(slotMutex);
    for (uint32_t& state : slots)
      if (state != kSlotFree) state = kSlotStopping;
  }
  int main = services->mainDevice ? services->mainDevice() : kInvalidDevice;
  if (main != kInvalidDevice) DeviceIoControl(main, kIoUnload, nullptr, 0, nullptr, 0, nullptr);
  for (int i = 0; i < kRtsMaxThreads; ++i) {
    std::unique_lock<std::mutex> lock(slotMutex);
    for (int step = 0; step < kReleaseSteps && slots[i] == kSlotStopping; ++step) {
      slotFreed.wait_for(lock, kReleaseStep, [&] { return slots[i] != kSlotStopping; });
      Real_dprintf(".");
    }
  }
  Real_dprintf(".");
  return 0;
}
