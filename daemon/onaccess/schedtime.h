// The on-access scheduler's clock and every one of its timings, in one unit.
// The lanes, the spare checkers, the wait for a long lane, the deadline
// guard, the watch of held checkers and the member rescan all reckon on the
// monotonic clock (the clock of FILE_ACTION::deadlineNs) and take their
// times from here.
//
// The scheduler's parts, all in this directory:
//  * rtloop.h: the checker threads' loop; each takes an event, has it
//    scanned and answers it, and the deadline guard (RtsDenyOverdue) denies
//    what a checker has not answered near the device's deadline; one word
//    per checker's slot, moved by compare-and-swap, gives each event one
//    answer.
//  * lanes.h: the long lanes and the short lane, their order, the time a
//    scan may take, and the wait of a scan cut by load for a long lane.
//  * checkerpool.h: what the lanes and the loop ask of the pool of checker
//    threads (a spare, a spare's leave, the guard's wake); storagemgr.cpp
//    is the daemon's pool and runs the guard's thread and the watch of
//    held checkers.
//  * memberaction.h: the member rescan off the device's clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/device/devtransport.h"

namespace sched {

using Ms = std::chrono::milliseconds;

// The short lane: the CPU time a scan in it may have, and the CPU time its
// thread has had before the share of the device's wait (1/kShortLaneShare)
// ends it too.
inline constexpr Ms kShortLaneCpu{250};
inline constexpr Ms kShortLaneFloorCpu{10};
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

// A member rescan waits until the container's opens have stopped this long.
inline constexpr Ms kMemberRescanSettle{2000};

// A duration in nanoseconds of the monotonic clock, as the deadlines count.
constexpr int64_t Ns(Ms ms) { return static_cast<int64_t>(std::chrono::nanoseconds(ms).count()); }

}  // namespace sched

// The one clock: CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNowNs();
