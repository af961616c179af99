// How long one on-access scan may run, and which checker threads may run
// long. A checker thread that scans holds back every open that waits for a
// free checker: the scan's time (the engine's read of a plain file's bytes
// and a container's walk alike) is bounded three ways, each only shortening
// the others.
//
//  * The cap: "OnAccessWalkSeconds" of the options file (0: none).
//  * The device's deadline for the event (what it says it still waits for
//    the verdict when it hands the event over, FILE_ACTION::deadlineNs),
//    less a margin to finish and answer: no open is left to the device's
//    time-out.
//  * Lanes: at most half the checkers (at least one) scan in the long lane,
//    with the cap; one account holds at most all but one of them, so that
//    another account's open finds one free. A scan that starts while none
//    is free for its account runs in the short lane, sched::kShortLaneCpu of its
//    thread's CPU time at most, so the other checkers keep taking the opens
//    that wait. CPU time, not wall time: on a loaded machine a small
//    container's walk waits for the processor, and a wall-clock lane would
//    cut it short. A short-lane scan also ends at a share of the device's
//    wait that is left for its event (1/sched::kShortLaneShare), once its thread
//    has had sched::kShortLaneFloorCpu of CPU time, so that a flood drains on
//    a machine short of processors.
//
// A scan ended by the cap or by the administrator's budgets of bytes and
// members answers as a budget does: allowed, not cached, the day's log names
// the limit. A scan ended by load (the short lane, or the device's deadline
// before the cap) is cut by what other opens cost, not by the file: it is
// never allowed. Its checker waits for a long lane (requeued), handing the
// device's other events to a spare checker meanwhile. Once it has a long
// lane the file is scanned again from its start. Where no spare checker can
// take its place, or its deadline comes first, the open is denied (a denial
// is never cached) and the day's log says why, once.
//
// The order of the long lanes (PickLaneClaim): the account holding the
// fewest goes first; within it the scan with the fewest bytes to read, its
// bytes halved for every sched::kLaneAging it has waited, so that no scan
// waits without bound and a large file's place improves with its wait; the
// oldest among equals. A scan whose bytes so counted are under
// kSmallScanBytes is small: while no other account scans it may take a
// lane past its account's share (which keeps a lane for other accounts),
// and while a small one waits the last free lane goes to none but a small
// one, so the long lanes never all go to large files while small ones wait.
// A new scan takes a free lane at once only where it would come first among
// the waiters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/onaccess/sched/checkerpool.h"
#include "daemon/onaccess/sched/scanpriority.h"
#include "daemon/onaccess/sched/schedtime.h"
#include "decomposer/core/budget/walkbudget.h"

// The scheduler's timings (the short lane's CPU time, floor and share of
// the wait, the deadline's margin, the aging of a waiting scan) are in
// schedtime.h.
// A scan of fewer bytes than this is small; a waiting scan's bytes are
// halved for each sched::kLaneAging of its wait.
inline constexpr uint64_t kSmallScanBytes = uint64_t(1) << 20;
// The bytes of a scan whose file's size is not known: large.
inline constexpr uint64_t kLaneBytesUnknown = UINT64_MAX;

// The bytes a scan of `bytes` counts for in the order once it has waited
// `waitedNs`.
uint64_t LaneWeight(uint64_t bytes, int64_t waitedNs);

// One scan's claim on a long lane, as the order sees it: its account, the
// bytes it has to read and since when it waits (on the monotonic clock).
struct LaneClaim {
  uint32_t uid = 0;
  uint64_t bytes = kLaneBytesUnknown;
  int64_t sinceNs = 0;
  // Whether its account is the only one with scans under way.
  bool alone = true;
};
// What the order knows of the lanes: how many are free, one account's share
// and how many each claim's account holds.
struct LaneView {
  uint32_t free = 0;
  uint32_t perAccount = 1;
};
// The claim (an index of `claims`) that gets the next free lane at `nowNs`,
// or -1 when none may have it. `held[i]` is the lanes claim i's account
// holds.
int PickLaneClaim(const LaneClaim* claims, const uint32_t* held, size_t count, const LaneView& view, int64_t nowNs);

// The number of long lanes for `checkers` checker threads: half, at least 1.
void SetOnAccessCheckers(uint32_t checkers);
uint32_t OnAccessLongLanes();
// The long lanes one account may hold at once: all but one, at least 1.
uint32_t OnAccessLanesPerAccount();

// A lane held by one on-access scan, from construction to destruction: a
// long lane when one is free for the opener's account and the scan, of
// `bytes` to read, comes first among those that wait for one; else the short
// lane. While it lives it is the calling thread's lane
// (CurrentOnAccessLane): the scan's plain read and its container walk take
// their time from it.
class OnAccessLane {
 public:
  explicit OnAccessLane(uint32_t uid = 0, uint64_t bytes = kLaneBytesUnknown);
  ~OnAccessLane();
  OnAccessLane(const OnAccessLane&) = delete;
  OnAccessLane& operator=(const OnAccessLane&) = delete;
  bool Long() const { return long_; }
  // Whether its scan has kSmallScanBytes or more to read (or a size not
  // known).
  bool Large() const { return bytes_ >= kSmallScanBytes; }
  uint32_t Uid() const { return uid_; }
  // How a wait for a long lane ended.
  enum class Wait { kLong, kNoRoom, kNoSpare, kTimeUp };
  // Waits for a long lane until `untilNs` on the monotonic clock: kLong once
  // this lane is long. At once kNoRoom when the account already fills its
  // share of the waiting room (or the room is full), kNoSpare when a spare
  // checker cannot take this one's place for the wait (`pool` said no, or
  // there is none: then no checker waits); kTimeUp when the time came first
  // or the checkers stop.
  Wait AwaitLong(int64_t untilNs, CheckerPool* pool);

 private:
  uint32_t uid_;
  uint64_t bytes_;
  bool long_ = false;
  OnAccessLane* previous_;
  // A large scan's thread yields the processor to the small ones.
  ScanPriority priority_;
};

// The calling thread's lane, or null outside an on-access scan.
OnAccessLane* CurrentOnAccessLane();

// Ends every wait for a long lane now (the checkers stop): each is denied.
void ReleaseLaneWaiters();
// Checkers waiting for a long lane now.
uint32_t OnAccessLaneWaiters();
// Checkers that stand aside for a spare: those waiting for a long lane and
// those scanning a large file.
uint32_t OnAccessCheckersAside();
// How many checkers may wait at once, and one account's share of them (half,
// at least 1).
void SetOnAccessWaitingRoom(uint32_t room);

// Sets the scan's time budget in `limits`: its wall time (millis, 0: none)
// from the cap there (0: none) and the device's deadline on the monotonic
// clock (0: none said), and its CPU time (cpuMillis) from the lane; in the
// short lane a share of the deadline's wait is its soft wall time, which
// holds once the walk had sched::kShortLaneFloorCpu of CPU time.
// A deadline already too close gives 1: the walk stops at its first step.
void OnAccessWalkTime(DecBudgetLimits* limits, int64_t deadlineNs, int64_t nowNs, bool longLane);
// The moment a requeued scan stops waiting for a long lane: the deadline
// less its margin.
int64_t OnAccessWaitEndNs(int64_t deadlineNs, int64_t nowNs);

// Whether a budget that ran out of time did so because of load: its lane's
// CPU time or share of the wait, or the device's deadline before the cap
// (`capMillis`, 0: none). The cap and the budgets of bytes and members are
// the administrator's: not load.
bool OnAccessCutByLoad(const CDecWalkBudget& budget, uint64_t capMillis);

// The cap last read from the options file by an on-access walk, in ms
// (kDecDefaultOnAccessSeconds until then; 0: none): it bounds the engine's
// read of a plain file's bytes too.
void NoteOnAccessWalkCap(uint64_t millis);
uint64_t OnAccessWalkCap();

