#include "daemon/onaccess/sched/checkerslots.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "daemon/onaccess/sched/answer.h"
#include "daemon/onaccess/sched/schedtime.h"
#include "daemon/runtime/debuglog.h"

namespace {

enum SlotState : uint32_t { kSlotFree = 0, kSlotRunning = 1, kSlotStopping = 2 };

// What a slot's checker is busy with: since when, the moment past which its
// scan should have ended, and whether it was said to be held; and what the
// deadline guard needs to deny the event in its checker's place: the
// checker's descriptor, the event's tokens and when the guard answers (0:
// never).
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

// The slots, under `mutex` but for the answers, which are moved by
// compare-and-swap.
struct Slots {
  std::mutex mutex;
  std::condition_variable freed;
  uint32_t state[kRtsMaxThreads] = {};
  Busy busy[kRtsMaxThreads];
  sched::OneAnswer answer[kRtsMaxThreads];
};

Slots& TheSlots() {
  static Slots slots;
  return slots;
}

}  // namespace

int TakeCheckerSlot() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (int i = 0; i < kRtsMaxThreads; ++i) {
    if (s.state[i] == kSlotFree) {
      s.state[i] = kSlotRunning;
      return i;
    }
  }
  return -1;
}

bool CheckerSlotRunning(int slot) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.state[slot] == kSlotRunning;
}

void FreeCheckerSlot(int slot) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state[slot] = kSlotFree;
  s.freed.notify_all();
}

void StopCheckerSlots() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (uint32_t& state : s.state)
    if (state != kSlotFree) state = kSlotStopping;
}

void AwaitCheckerSlots() {
  Slots& s = TheSlots();
  for (int i = 0; i < kRtsMaxThreads; ++i) {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (int step = 0; step < sched::kSlotReleaseSteps && s.state[i] == kSlotStopping; ++step) {
      s.freed.wait_for(lock, sched::kSlotReleaseStep, [&] { return s.state[i] != kSlotStopping; });
      Real_dprintf(".");
    }
  }
}

void CheckerEventTaken(int slot, const FILE_ACTION& action, int device, CheckerPool* pool) {
  const int64_t now = sched::NowNs();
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
  Slots& s = TheSlots();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.busy[slot] = std::move(b);
    s.answer[slot].Open();
  }
  if (pool && guardAt != 0 && guardAt - now < sched::Ns(sched::kGuardWakeWithin)) pool->WakeGuard();
}

bool CheckerAnswers(int slot) { return TheSlots().answer[slot].CheckerClaims(); }

void CheckerEventDone(int slot) {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.busy[slot] = Busy{};
}

std::vector<std::string> RtsTakeNewlyHeld() {
  const int64_t now = sched::NowNs();
  std::vector<std::string> paths;
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Busy& b : s.busy) {
    if (b.sinceNs == 0 || b.held || now < b.boundNs) continue;
    b.held = true;
    paths.push_back(b.path);
  }
  return paths;
}

uint32_t RtsHeldCheckers() {
  Slots& s = TheSlots();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t held = 0;
  for (const Busy& b : s.busy) held += b.sinceNs != 0 && b.held;
  return held;
}

int64_t RtsDenyOverdue() {
  const int64_t now = sched::NowNs();
  int64_t next = -1;
  Slots& s = TheSlots();
  for (int slot = 0; slot < kRtsMaxThreads; ++slot) {
    FILE_ACTION denial;
    int device;
    int64_t guardAt;
    sched::OneAnswer::Seen open;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      const Busy& b = s.busy[slot];
      open = s.answer[slot].Peek();
      if (b.sinceNs == 0 || b.guardAtNs == 0 || !sched::OneAnswer::IsOpen(open)) continue;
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
    if (!s.answer[slot].GuardClaims(open)) continue;
    denial.result = static_cast<int32_t>(kDenyAccess);
    const bool sent =
        DeviceIoControl(device, kIoSetResponse, &denial, sizeof denial, nullptr, 0, nullptr) == kIoSucceeded;
    // ENOENT: the device had already answered for itself. Either way the
    // checker's own answer is not sent; any other failure leaves the answer
    // to the checker (the guard looks again at its next round).
    const int failed = sent ? 0 : errno;
    s.answer[slot].GuardSent(open, sent || failed == ENOENT);
    if (!sent && failed != ENOENT) continue;
    const long long late = static_cast<long long>((sched::NowNs() - guardAt) / 1000000);
    if (sent)
      Real_dprintf("Access to %s denied by the deadline guard (%lld ms after its time): its scan had not ended\n",
                   denial.path, late);
    else
      Real_dprintf("Answer by the deadline guard for %s came after the device's wait (%lld ms after its time)\n",
                   denial.path, late);
  }
  return next;
}

uint32_t DeadlineGuardWaitMs() {
  const int64_t dueNs = RtsDenyOverdue();
  constexpr auto idle = static_cast<uint32_t>(sched::kGuardIdle.count());
  if (dueNs < 0) return idle;
  return static_cast<uint32_t>(std::min<int64_t>(idle, dueNs / 1000000 + 1));
}
