// How long one on-access container walk may run. A checker thread that
// walks a container holds back every open that waits for a free checker:
// the walk's time is bounded three ways, each only shortening the others.
//
//  * The cap: "OnAccessWalkSeconds" of the options file (0: none).
//  * The device's deadline for the event (what it says it still waits for
//    the verdict when it hands the event over, FILE_ACTION::deadlineNs),
//    less a margin to finish and answer: no open is left to the device's
//    time-out.
//  * Lanes: at most half the checkers (at least one) walk in the long lane,
//    with the cap. A walk that starts while they are all taken runs in the
//    short lane, kShortLaneMillis of its thread's CPU time at most, so the
//    other checkers keep taking the opens that wait (the device hands out
//    the smallest files first: a plain file or a small container gets a
//    checker within about that time, however many costly containers are
//    opened at once). CPU time, not wall time: on a loaded machine a small
//    container's walk waits for the processor, and a wall-clock lane would
//    cut it short and let it through unwalked. But CPU time alone cannot
//    keep a flood within the device's wait on a machine short of
//    processors: the checkers then wait for their turns, and the opens
//    queued behind them wait with them. So a short-lane walk also ends at
//    a share of the device's wait that is left for its event
//    (1/kShortLaneShare): about a second while nothing waits long, less
//    and less as the queue falls behind, so that it drains before the
//    oldest open's wait ends however slow each walk is. That share ends a
//    walk only once its thread has had kShortLaneFloorCpuMillis of CPU
//    time: on a machine so loaded that a small container's walk gets
//    almost no processor for a second, it is not let through unwalked.
//
// A walk cut short so ends as its time budget does: the file is allowed
// and not cached, the day's log names the limit, unless a threat was found.
#pragma once

#include <cstdint>

#include "decomposer/core/walkbudget.h"

inline constexpr uint64_t kShortLaneMillis = 250;
inline constexpr int64_t kShortLaneShare = 30;
inline constexpr uint64_t kShortLaneFloorCpuMillis = 10;
// What is kept of the device's wait to finish the walk and answer: a fifth
// of it, at most this much.
inline constexpr int64_t kDeadlineMarginMillis = 1000;

// The number of long lanes for `checkers` checker threads: half, at least 1.
void SetOnAccessCheckers(uint32_t checkers);
uint32_t OnAccessLongLanes();

// Holds a long lane from construction to destruction when one is free.
class OnAccessLane {
 public:
  OnAccessLane();
  ~OnAccessLane();
  OnAccessLane(const OnAccessLane&) = delete;
  OnAccessLane& operator=(const OnAccessLane&) = delete;
  bool Long() const { return long_; }

 private:
  bool long_ = false;
};

// Sets the walk's time budget in `limits`: its wall time (millis, 0: none)
// from the cap there (0: none) and the device's deadline on the monotonic
// clock (0: none said), and its CPU time (cpuMillis) from the lane; in the
// short lane a share of the deadline's wait is its soft wall time, which
// holds once the walk had kShortLaneFloorCpuMillis of CPU time.
// A deadline already too close gives 1: the walk stops at its first step.
void OnAccessWalkTime(DecBudgetLimits* limits, int64_t deadlineNs, int64_t nowNs, bool longLane);

// CLOCK_MONOTONIC in nanoseconds (the clock of FILE_ACTION::deadlineNs).
int64_t MonotonicNowNs();
