/*
 * Shares the long lanes among the checker threads by account, lets a thread wait for one, and
 * turns lane, cap and deadline into the limits of a walk. The counts and the queue live in one
 * State() under one mutex. A lane is taken in the OnAccessLane constructor or granted inside
 * AwaitLong; the destructor gives it back and Grant passes it straight to a waiter.
 * OnAccessWalkTime then sets the budget before the walk, and OnAccessCutByLoad judges afterwards
 * why it ended.
 */
#include "daemon/decomp/walklane.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

namespace {

// Lives on the waiting thread's stack while the queue holds its address, so it must leave the
// queue before AwaitLong returns.
struct Waiter {
  uint32_t uid;
  bool granted = false;
};

// The long lanes: how many in all, those taken, by account, and the
// checkers that wait for one, oldest first.
struct Lanes {
  std::mutex mutex;
  std::condition_variable granted;
  uint32_t total = 5;
  uint32_t taken = 0;
  std::map<uint32_t, uint32_t> held;
  std::list<Waiter*> waiting;
  uint32_t room = 22;
  uint64_t releases = 0;  // every wait ends when this changes
};

Lanes& State() {
  static Lanes lanes;
  return lanes;
}

std::atomic<LaneWaitHook> gWaitHook{nullptr};
std::atomic<uint64_t> gWalkCap{uint64_t(kDecDefaultOnAccessSeconds) * 1000};
thread_local OnAccessLane* t_lane = nullptr;

// One lane is kept out of a single account's reach: 5 lanes give 4. With one lane the share stays
// 1, or no account could take it.
uint32_t PerAccount(const Lanes& lanes) { return lanes.total > 1 ? lanes.total - 1 : 1; }

uint32_t Held(const Lanes& lanes, uint32_t uid) {
  auto it = lanes.held.find(uid);
  return it == lanes.held.end() ? 0 : it->second;
}

// The caller holds the mutex; taken stays the sum of the counts in held.
void Take(Lanes& lanes, uint32_t uid) {
  ++lanes.taken;
  ++lanes.held[uid];
}

// Hands free lanes to waiters: the waiter whose account holds the fewest,
// the oldest among equals; an account at its share waits for its own.
void Grant(Lanes& lanes) {
  bool any = false;
  while (lanes.taken < lanes.total) {
    Waiter* best = nullptr;
    uint32_t bestHeld = 0;
    for (Waiter* w : lanes.waiting) {
      // A granted waiter stays queued until its thread wakes, and its lane is already counted;
      // without this test it would be given a second one.
      if (w->granted) continue;
      const uint32_t held = Held(lanes, w->uid);
      if (held >= PerAccount(lanes)) continue;
      // The strict comparison keeps the earlier, older waiter among equals.
      if (!best || held < bestHeld) {
        best = w;
        bestHeld = held;
      }
    }
    if (!best) break;
    best->granted = true;
    Take(lanes, best->uid);
    any = true;
  }
  // All waiters share one condition variable, so waking a single thread could wake one that was
  // granted nothing.
  if (any) lanes.granted.notify_all();
}

}  // namespace

void SetOnAccessCheckers(uint32_t checkers) {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  // 10 checkers give 5 lanes, 0 or 1 give 1. Lowering the total takes no lane back: Grant hands
  // out nothing until enough are returned.
  lanes.total = std::max<uint32_t>(1, checkers / 2);
  Grant(lanes);
}

uint32_t OnAccessLongLanes() {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  return lanes.total;
}

uint32_t OnAccessLanesPerAccount() {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  return PerAccount(lanes);
}

void SetOnAccessWaitingRoom(uint32_t room) {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  lanes.room = room;
}

uint32_t OnAccessLaneWaiters() {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  return static_cast<uint32_t>(lanes.waiting.size());
}

void SetLaneWaitHook(LaneWaitHook hook) { gWaitHook = hook; }

OnAccessLane::OnAccessLane(uint32_t uid) : uid_(uid), previous_(t_lane) {
  Lanes& lanes = State();
  {
    std::lock_guard lock(lanes.mutex);
    // A newcomer does not overtake the queue, even when a lane is free.
    if (lanes.taken < lanes.total && lanes.waiting.empty() && Held(lanes, uid) < PerAccount(lanes)) {
      Take(lanes, uid);
      long_ = true;
    }
  }
  t_lane = this;
}

OnAccessLane::~OnAccessLane() {
  if (t_lane == this) t_lane = previous_;
  if (!long_) return;
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  --lanes.taken;
  if (--lanes.held[uid_] == 0) lanes.held.erase(uid_);
  Grant(lanes);
}

OnAccessLane::Wait OnAccessLane::AwaitLong(int64_t untilNs) {
  if (long_) return Wait::kLong;
  Lanes& lanes = State();
  Waiter me{uid_};
  std::unique_lock lock(lanes.mutex);
  uint32_t mine = 0;
  for (const Waiter* w : lanes.waiting) mine += w->uid == uid_;
  // A room of 22 lets one account queue 11 waiters; a room of 0 is refused by the size test,
  // although the share is still 1.
  const uint32_t share = std::max<uint32_t>(1, lanes.room / 2);
  if (lanes.waiting.size() >= lanes.room || mine >= share) return Wait::kNoRoom;
  lanes.waiting.push_back(&me);
  auto leave = [&] { lanes.waiting.remove(&me); };
  Grant(lanes);
  if (!me.granted) {
    // Another checker takes the device's events while this one waits.
    const LaneWaitHook hook = gWaitHook.load();
    // The hook runs without the mutex, so lanes can be returned and granted meanwhile; that is why
    // granted is tested again below.
    lock.unlock();
    const bool replaced = hook && hook();
    lock.lock();
    if (!replaced && !me.granted) {
      leave();
      return Wait::kNoSpare;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(untilNs - MonotonicNowNs());
    const uint64_t releases = lanes.releases;
    lanes.granted.wait_until(lock, until, [&] { return me.granted || lanes.releases != releases; });
  }
  leave();
  // A grant that arrives just as the time runs out is kept, because Grant has already counted the
  // lane as taken.
  long_ = me.granted;
  return long_ ? Wait::kLong : Wait::kTimeUp;
}

OnAccessLane* CurrentOnAccessLane() { return t_lane; }

void ReleaseLaneWaiters() {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  ++lanes.releases;
  lanes.granted.notify_all();
}

void OnAccessWalkTime(DecBudgetLimits* limits, int64_t deadlineNs, int64_t nowNs, bool longLane) {
  uint64_t& millis = limits->millis;
  limits->softMillis = 0;
  limits->softFloorCpuMillis = 0;
  if (deadlineNs != 0) {
    const int64_t left = (deadlineNs - nowNs) / 1000000;
    // With 3000 ms left the margin is 600, so 2400 are usable, and the short lane's share is 100.
    // A passed deadline ends up as 1, since 0 would mean no limit.
    const int64_t usable = std::max<int64_t>(left - std::min(kDeadlineMarginMillis, left / 5), 1);
    millis = millis == 0 ? static_cast<uint64_t>(usable) : std::min(millis, static_cast<uint64_t>(usable));
    if (!longLane) {
      const auto share = static_cast<uint64_t>(std::max<int64_t>(std::min(usable, left / kShortLaneShare), 1));
      if (share < millis) {
        limits->softMillis = share;
        limits->softFloorCpuMillis = kShortLaneFloorCpuMillis;
      }
    }
  }
  limits->cpuMillis = longLane ? 0 : kShortLaneMillis;
}

int64_t OnAccessWaitEndNs(int64_t deadlineNs, int64_t nowNs) {
  const int64_t left = (deadlineNs - nowNs) / 1000000;
  // A deadline that has passed, or 0 for none, leaves no time to wait.
  if (left <= 0) return nowNs;
  return deadlineNs - std::min(kDeadlineMarginMillis, left / 5) * 1000000;
}

bool OnAccessCutByLoad(const CDecWalkBudget& budget, uint64_t capMillis) {
  if (budget.Hit() != DecLimit::kTime) return false;
  switch (budget.TimeCut()) {
    case DecTimeCut::kCpu:
    case DecTimeCut::kSoft:
      return true;
    case DecTimeCut::kWall:
      // The deadline's wall time, shorter than the cap: the device's wait
      // ran out first because the event waited for a checker.
      return capMillis == 0 || budget.Limits().millis < capMillis;
    case DecTimeCut::kNone:
      break;
  }
  return false;
}

void NoteOnAccessWalkCap(uint64_t millis) { gWalkCap = millis; }

uint64_t OnAccessWalkCap() { return gWalkCap.load(); }

int64_t MonotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
