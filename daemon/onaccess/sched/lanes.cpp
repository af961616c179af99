#include "daemon/onaccess/sched/lanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

struct Waiter {
  LaneClaim claim;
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
  // Scans under way by account, in either lane.
  std::map<uint32_t, uint32_t> scanning;
  std::list<Waiter*> waiting;
  uint32_t room = 22;
  // Large scans under way (kSmallScanBytes or more) not waiting for a long
  // lane.
  uint32_t large = 0;
  uint64_t releases = 0;  // every wait ends when this changes
};

Lanes& State() {
  static Lanes lanes;
  return lanes;
}

std::atomic<uint64_t> gWalkCap{uint64_t(kDecDefaultOnAccessSeconds) * 1000};
thread_local OnAccessLane* t_lane = nullptr;

uint32_t PerAccount(const Lanes& lanes) { return lanes.total > 1 ? lanes.total - 1 : 1; }

uint32_t Held(const Lanes& lanes, uint32_t uid) {
  auto it = lanes.held.find(uid);
  return it == lanes.held.end() ? 0 : it->second;
}

void Take(Lanes& lanes, uint32_t uid) {
  ++lanes.taken;
  ++lanes.held[uid];
}

LaneView ViewOf(const Lanes& lanes) {
  return LaneView{lanes.total > lanes.taken ? lanes.total - lanes.taken : 0, PerAccount(lanes)};
}

// The waiters not yet granted, as the order sees them, and `extra` last
// when given: the index PickLaneClaim picks among them (-1: none), and the
// waiter it stands for.
struct Pick {
  int index = -1;
  Waiter* waiter = nullptr;
};
Pick PickNext(const Lanes& lanes, const LaneClaim* extra, int64_t nowNs) {
  std::vector<LaneClaim> claims;
  std::vector<uint32_t> held;
  std::vector<Waiter*> who;
  // Whether an account is the only one with scans under way.
  auto alone = [&](uint32_t uid) {
    for (const auto& [account, count] : lanes.scanning)
      if (account != uid && count != 0) return false;
    return true;
  };
  for (Waiter* w : lanes.waiting) {
    if (w->granted) continue;
    claims.push_back(w->claim);
    claims.back().alone = alone(w->claim.uid);
    held.push_back(Held(lanes, w->claim.uid));
    who.push_back(w);
  }
  if (extra) {
    claims.push_back(*extra);
    claims.back().alone = alone(extra->uid);
    held.push_back(Held(lanes, extra->uid));
    who.push_back(nullptr);
  }
  Pick pick;
  pick.index = PickLaneClaim(claims.data(), held.data(), claims.size(), ViewOf(lanes), nowNs);
  if (pick.index >= 0) pick.waiter = who[static_cast<size_t>(pick.index)];
  return pick;
}

// Hands free lanes to waiters in the lanes' order.
void Grant(Lanes& lanes) {
  bool any = false;
  const int64_t now = sched::NowNs();
  while (lanes.taken < lanes.total) {
    Waiter* best = PickNext(lanes, nullptr, now).waiter;
    if (!best) break;
    best->granted = true;
    Take(lanes, best->claim.uid);
    any = true;
  }
  if (any) lanes.granted.notify_all();
}

}  // namespace

uint64_t LaneWeight(uint64_t bytes, int64_t waitedNs) {
  if (waitedNs <= 0) return bytes;
  const int64_t halvings = waitedNs / sched::Ns(sched::kLaneAging);
  return halvings >= 64 ? 0 : bytes >> halvings;
}

int PickLaneClaim(const LaneClaim* claims, const uint32_t* held, size_t count, const LaneView& view, int64_t nowNs) {
  if (view.free == 0) return -1;
  std::vector<uint64_t> weight(count);
  std::vector<bool> small(count), eligible(count);
  bool smallWaits = false;
  for (size_t i = 0; i < count; ++i) {
    weight[i] = LaneWeight(claims[i].bytes, nowNs - claims[i].sinceNs);
    small[i] = weight[i] < kSmallScanBytes;
    // A small scan is over soon: it may take a lane past its account's
    // share while no other account scans.
    eligible[i] = (small[i] && claims[i].alone) || held[i] < view.perAccount;
    smallWaits = smallWaits || (eligible[i] && small[i]);
  }
  int best = -1;
  for (size_t i = 0; i < count; ++i) {
    if (!eligible[i]) continue;
    // The last free lane is kept for the small ones while one waits.
    if (view.free == 1 && smallWaits && !small[i]) continue;
    if (best >= 0) {
      const auto b = static_cast<size_t>(best);
      const auto key = std::tuple(held[i], weight[i], claims[i].sinceNs);
      if (key >= std::tuple(held[b], weight[b], claims[b].sinceNs)) continue;
    }
    best = static_cast<int>(i);
  }
  return best;
}

void SetOnAccessCheckers(uint32_t checkers) {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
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

uint32_t OnAccessCheckersAside() {
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  return static_cast<uint32_t>(lanes.waiting.size()) + lanes.large;
}

OnAccessLane::OnAccessLane(uint32_t uid, uint64_t bytes)
    : uid_(uid), bytes_(bytes), previous_(t_lane), priority_(bytes) {
  Lanes& lanes = State();
  {
    std::lock_guard lock(lanes.mutex);
    ++lanes.scanning[uid];
    lanes.large += Large();
    const int64_t now = sched::NowNs();
    const LaneClaim mine{uid, bytes, now};
    // Taken at once where this scan comes first among those that wait.
    const Pick pick = PickNext(lanes, &mine, now);
    if (pick.index >= 0 && !pick.waiter) {
      Take(lanes, uid);
      long_ = true;
    }
  }
  t_lane = this;
  // A spare checker takes the device's events while a large scan runs, so
  // that the opens that wait find as many readers as before.
  if (CheckerPool* pool = Large() ? CurrentCheckerPool() : nullptr) pool->StartSpare();
}

OnAccessLane::~OnAccessLane() {
  if (t_lane == this) t_lane = previous_;
  Lanes& lanes = State();
  std::lock_guard lock(lanes.mutex);
  if (--lanes.scanning[uid_] == 0) lanes.scanning.erase(uid_);
  lanes.large -= Large();
  if (!long_) return;
  --lanes.taken;
  if (--lanes.held[uid_] == 0) lanes.held.erase(uid_);
  Grant(lanes);
}

OnAccessLane::Wait OnAccessLane::AwaitLong(int64_t untilNs, CheckerPool* pool) {
  if (long_) return Wait::kLong;
  Lanes& lanes = State();
  Waiter me{LaneClaim{uid_, bytes_, sched::NowNs()}};
  std::unique_lock lock(lanes.mutex);
  uint32_t mine = 0;
  for (const Waiter* w : lanes.waiting) mine += w->claim.uid == uid_;
  const uint32_t share = std::max<uint32_t>(1, lanes.room / 2);
  if (lanes.waiting.size() >= lanes.room || mine >= share) return Wait::kNoRoom;
  lanes.waiting.push_back(&me);
  // A waiter stands aside as a waiter, no longer as a large scan.
  lanes.large -= Large();
  auto leave = [&] {
    lanes.waiting.remove(&me);
    lanes.large += Large();
  };
  Grant(lanes);
  if (!me.granted) {
    // Another checker takes the device's events while this one waits.
    lock.unlock();
    const bool replaced = pool && pool->StartSpare();
    lock.lock();
    if (!replaced && !me.granted) {
      leave();
      return Wait::kNoSpare;
    }
    const uint64_t releases = lanes.releases;
    lanes.granted.wait_until(lock, sched::At(untilNs), [&] { return me.granted || lanes.releases != releases; });
  }
  leave();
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
    const int64_t usable = std::max<int64_t>(left - std::min<int64_t>(sched::kDeadlineMargin.count(), left / 5), 1);
    millis = millis == 0 ? static_cast<uint64_t>(usable) : std::min(millis, static_cast<uint64_t>(usable));
    if (!longLane) {
      const auto share = static_cast<uint64_t>(std::max<int64_t>(std::min(usable, left / sched::kShortLaneShare), 1));
      if (share < millis) {
        limits->softMillis = share;
        limits->softFloorCpuMillis = static_cast<uint64_t>(sched::kShortLaneFloorCpu.count());
      }
    }
  }
  limits->cpuMillis = longLane ? 0 : static_cast<uint64_t>(sched::kShortLaneCpu.count());
}

int64_t OnAccessWaitEndNs(int64_t deadlineNs, int64_t nowNs) {
  const int64_t left = (deadlineNs - nowNs) / 1000000;
  if (left <= 0) return nowNs;
  return deadlineNs - std::min<int64_t>(sched::kDeadlineMargin.count(), left / 5) * 1000000;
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
