// The on-access scheduler's clock and every one of its timings, in one unit.
// The lanes, the spare checkers, the wait for a long lane, the deadline
// guard, the watch of held checkers and the member rescan all reckon on
// this one clock (the clock of FILE_ACTION::deadlineNs) and take their
// times from here; scheduler.h maps the module's parts.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/device/devtransport.h"

namespace sched {

// The one clock: the monotonic clock (CLOCK_MONOTONIC, which steady_clock
// reads), as a clock for the waits and in nanoseconds since its epoch for
// the deadlines that come with the device's events.
using Clock = std::chrono::steady_clock;
static_assert(Clock::is_steady, "the scheduler reckons on a clock that is never set back");

inline int64_t NowNs() {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}
// The moment `ns` of the clock, for a wait that ends there.
inline Clock::time_point At(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

using Ms = std::chrono::milliseconds;

// A duration in nanoseconds of the clock, as the deadlines count.
constexpr int64_t Ns(Ms ms) { return static_cast<int64_t>(std::chrono::nanoseconds(ms).count()); }

// The short lane: the CPU time a scan in it may have, and the CPU time its
// thread has had before its share of the device's wait (1/kShortLaneShare
// of what is left) ends it too.
inline constexpr Ms kShortLaneCpu{250};
inline constexpr Ms kShortLaneFloorCpu{10};
inline constexpr int64_t kShortLaneShare = 30;
// What is kept of the device's wait to finish the walk and answer: a fifth
// of it, at most this much.
inline constexpr Ms kDeadlineMargin{1000};
// A waiting scan's bytes are halved for each of these of its wait.
inline constexpr Ms kLaneAging{500};

// The device's wait for a verdict, for an event whose deadline it did not
// say.
inline constexpr Ms kNoDeadlineBound{kor::dev::kDeviceWaitMs};
// A checker is held when its event is not answered this long past its
// bound.
inline constexpr Ms kHeldGrace{5000};
// The deadline guard answers this long before the device's deadline at
// most (a tenth of what was left of the wait when the event was fetched,
// when that is less).
inline constexpr Ms kGuardLead{250};
// A checker that took an event due for the guard within this long wakes the
// guard's thread, whose idle round is kGuardIdle (no longer).
inline constexpr Ms kGuardWakeWithin{1000};
inline constexpr Ms kGuardIdle{1000};
static_assert(kGuardIdle <= kGuardWakeWithin, "the checkers wake the guard for what falls due in its round");

// At the checkers' stop, each slot still stopping is waited on at most
// this many steps of kSlotReleaseStep.
inline constexpr int kSlotReleaseSteps = 18;
inline constexpr Ms kSlotReleaseStep{55};

// A member rescan waits until the container's opens have stopped this long.
inline constexpr Ms kMemberRescanSettle{2000};

}  // namespace sched

// The clock's now in nanoseconds, as the scans' time budgets read it.
inline int64_t MonotonicNowNs() { return sched::NowNs(); }

namespace sched {

// Turns on the processors (turns.h): how long a small scan's and a large
// scan's turn counts, and the longest wait for one.
inline constexpr Ms kSmallTurnLease{20};
inline constexpr Ms kLargeTurnLease{500};
inline constexpr Ms kTurnWaitMax{1000};

}  // namespace sched
