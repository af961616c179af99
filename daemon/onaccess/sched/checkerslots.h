// The checkers' slots: one for each checker thread in the on-access loop,
// with what its checker is busy with and the one answer of its event. The
// deadline guard answers an event in its checker's place near the device's
// deadline, and the watch of held checkers tells those whose event has gone
// unanswered past its bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/onaccess/device.h"
#include "daemon/onaccess/sched/checkerpool.h"

inline constexpr int kRtsMaxThreads = 32;

// A free slot, now running, for a checker that enters the loop; -1 when
// all are taken.
int TakeCheckerSlot();
// Whether the slot still runs (not told to stop).
bool CheckerSlotRunning(int slot);
void FreeCheckerSlot(int slot);
// Tells every slot to stop, and waits (a bounded while) for each to be
// given back.
void StopCheckerSlots();
void AwaitCheckerSlots();

// The slot's checker took `action` from the device on `device`: the event
// is open, the guard may answer it on that descriptor near its deadline;
// one due for the guard within sched::kGuardWakeWithin wakes `pool`'s guard.
void CheckerEventTaken(int slot, const FILE_ACTION& action, int device, CheckerPool* pool);
// The checker's claim on its event's answer (true: it answers; false: the
// guard has answered it).
bool CheckerAnswers(int slot);
// The checker is done with its event (answered, or the loop ends).
void CheckerEventDone(int slot);

// A checker is held when its event is not answered sched::kHeldGrace after
// the device's deadline for it (or, when the device gave none, that long
// after sched::kNoDeadlineBound): its scan should have ended at that deadline.
// The paths of the events of checkers newly held past their bound (each is
// told once per event), and how many checkers are held now.
std::vector<std::string> RtsTakeNewlyHeld();
uint32_t RtsHeldCheckers();
// The deadline guard: a scan cut at the device's deadline still has to
// unwind before its checker answers, and on a loaded machine that can take
// longer than the margin the walk keeps. So an event whose checker has not
// answered sched::kGuardLead before the device's deadline (at most a tenth of
// what was left of the wait when it was fetched) is denied in the checker's place,
// which is what a scan cut by that deadline answers, and is never let
// through by the device's own time-out; the checker's answer, when it comes,
// is not sent. Returns the nanoseconds until the next event falls due, -1
// when none waits.
int64_t RtsDenyOverdue();
// How long the guard's thread may wait for its next round: its idle round
// (sched::kGuardIdle), or less when an event falls due for the guard before
// then (denying what is due now).
uint32_t DeadlineGuardWaitMs();
