#include "daemon/decomp/walklane.h"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace {

// Long lanes in all, and those taken.
std::atomic<uint32_t> gLongLanes{5};
std::atomic<uint32_t> gLongLanesTaken{0};

}  // namespace

void SetOnAccessCheckers(uint32_t checkers) { gLongLanes = std::max<uint32_t>(1, checkers / 2); }

uint32_t OnAccessLongLanes() { return gLongLanes.load(); }

OnAccessLane::OnAccessLane() {
  uint32_t taken = gLongLanesTaken.load();
  while (taken < gLongLanes.load()) {
    if (gLongLanesTaken.compare_exchange_weak(taken, taken + 1)) {
      long_ = true;
      return;
    }
  }
}

OnAccessLane::~OnAccessLane() {
  if (long_) gLongLanesTaken.fetch_sub(1);
}

void OnAccessWalkTime(DecBudgetLimits* limits, int64_t deadlineNs, int64_t nowNs, bool longLane) {
  uint64_t& millis = limits->millis;
  limits->softMillis = 0;
  limits->softFloorCpuMillis = 0;
  if (deadlineNs != 0) {
    const int64_t left = (deadlineNs - nowNs) / 1000000;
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

int64_t MonotonicNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
