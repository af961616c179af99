#include "daemon/onaccess/sched/spares.h"

#include <string>
#include <vector>

#include "daemon/onaccess/fsstorage.h"
#include "daemon/onaccess/sched/checkerslots.h"
#include "daemon/onaccess/sched/lanes.h"

namespace {

thread_local bool t_spare = false;
thread_local bool t_spareLeaving = false;

// One spare for each checker that waits for a long lane or scans a large
// file, and for each one held past its scan's bound.
uint32_t SparesWanted() { return OnAccessCheckersAside() + RtsHeldCheckers(); }

}  // namespace

uint32_t SparePool::Running() const { return static_cast<uint32_t>(__builtin_popcount(spares_)) - leaving_; }

void SparePool::SetCheckers(uint32_t count) {
  std::lock_guard lock(mutex_);
  count_ = count;
  active_ = true;
}

void SparePool::Stop() {
  std::lock_guard lock(mutex_);
  active_ = false;
}

void SparePool::CheckerStarts(uint32_t index) {
  std::lock_guard lock(mutex_);
  t_spare = (spares_ >> index & 1) != 0;
  t_spareLeaving = false;
}

bool SparePool::CheckerEnds(uint32_t index) {
  std::lock_guard lock(mutex_);
  const bool left = t_spare && t_spareLeaving;
  if (t_spare) {
    spares_ &= ~(1u << index);
    if (t_spareLeaving) --leaving_;
  }
  t_spare = t_spareLeaving = false;
  return left;
}

bool SparePool::StartSpare() {
  // Indexes whose start failed this time: a spare that just left may still
  // hold its index with the runner for a moment.
  uint32_t tried = 0;
  for (;;) {
    uint32_t index;
    {
      std::lock_guard lock(mutex_);
      if (!active_) return false;
      if (Running() >= SparesWanted()) return true;
      index = count_;
      while (index < kRtsMaxThreads && ((spares_ | tried) >> index & 1)) ++index;
      if (index >= kRtsMaxThreads) return false;
      spares_ |= 1u << index;
    }
    if (threads_.StartChecker(index)) return true;
    std::lock_guard lock(mutex_);
    spares_ &= ~(1u << index);
    tried |= 1u << index;
  }
}

bool SparePool::SpareLeaves() {
  if (!t_spare || t_spareLeaving) return t_spareLeaving;
  std::lock_guard lock(mutex_);
  if (!active_ || Running() <= SparesWanted()) return false;
  ++leaving_;
  t_spareLeaving = true;
  return true;
}

void SparePool::GuardRound() {
  RtsDenyOverdue();
  // A checker held past its scan's bound (stuck in the kernel or in an
  // endless read) is said once, protection shows degraded while any is,
  // and a spare takes its place.
  const std::vector<std::string> held = RtsTakeNewlyHeld();
  for (const std::string& path : held) ReportCheckerHeld(path.c_str());
  SetProtectionDegraded(RtsHeldCheckers() != 0);
  for (size_t i = 0; i < held.size(); ++i) StartSpare();
}
