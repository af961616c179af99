// Memory given back after walks. glibc keeps what a thread's heap grew to
// for the thread's next allocations: a checker that once walked a large
// document keeps that walk's memory for good, and with a heap per thread
// the daemon's size grows to the sum of every thread's largest walk. So
// each walk's end looks at how much the process holds: once it holds
// kGiveBackGrowthBytes more than after the last give-back, the free memory
// of every heap goes back to the system but for kGiveBackReserveBytes of
// each; and once no walk has ended for kGiveBackIdleMillis, the idle guard
// gives back what the last walks left.
#pragma once

#include <cstdint>

inline constexpr uint64_t kGiveBackGrowthBytes = uint64_t(16) << 20;
inline constexpr uint64_t kGiveBackReserveBytes = uint64_t(1) << 20;
inline constexpr int64_t kGiveBackIdleMillis = 2000;

// The process's resident bytes now (0 when they cannot be read).
uint64_t ResidentBytes();

// Called at the end of every container walk: gives memory back when the
// process grew past its bound since the last give-back.
void GiveBackAfterWalk();

// Called by an idle round at `nowMs` (GiveBackClockMs): gives memory back
// once when walks ended since the last give-back and none for
// kGiveBackIdleMillis. True when it did.
bool GiveBackWhenIdle(int64_t nowMs);
// CLOCK_MONOTONIC in milliseconds: the clock of the walks' ends.
int64_t GiveBackClockMs();

// How many times memory was given back (for the tests and the debug log).
uint64_t GiveBacks();
