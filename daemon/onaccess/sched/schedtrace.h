// Where an on-access open's time goes, for diagnosis: when wardend's
// environment names a file in WARDEND_SCHED_TRACE, each checker appends one
// line per event it answered, with the time at each hand-off. Off (and
// costing one branch per event) otherwise.
//
//   size=<bytes> uid=<uid> queued=<events the device still held>
//   device=<ms the event waited in the device> turn=<ms waited for a turn
//   on the processors (turns.h)> lane=<long|short|none>
//   scan=<ms> cpu=<ms of the checker's CPU time during it>
//   requeue=<ms waited for a long lane> rescan=<ms> total=<ms, fetch to answer>
//   nice=<the checker's nice value during the scan> verdict=<n>
#pragma once

#include <cstdint>

namespace sched {

// Whether the trace is on (read once).
bool TraceOn();

// The calling checker's marks for the event it handles now; each is a
// no-op while the trace is off.
void TraceFetched(uint64_t queued, uint32_t waitLeftMs, uint32_t uid);
void TraceScan(uint64_t bytes, bool longLane, int64_t wallNs, int64_t cpuNs, int nice);
void TraceTurn(int64_t waitNs);
void TraceRequeue(int64_t waitNs);
void TraceRescan(int64_t wallNs);
void TraceAnswered(int32_t verdict);

// The calling thread's CPU time in nanoseconds.
int64_t ThreadCpuNs();

}  // namespace sched
