// The member's action after an on-access walk that stopped at a budget.
//
// On access a container's walk has a budget; when it stops there and the
// container's own bytes show a threat (a member stored as it is, past the
// budget), acting on the file would take the whole container for one
// member. The open is denied instead, never cached, and the file is queued
// here: a worker of wardend scans it again off the device's clock, with a
// scan's bounds (no on-access budget), and the on-access actions then fall
// on the member, the container rebuilt around it, as a scan acts. Reports
// go to the day's log as on access.
//
// Bounded: one worker thread, at most kMemberActionQueueMax files waiting,
// one entry per file (device, inode). An entry is taken once its file's
// opens have stopped for sched::kMemberRescanSettle, and only while the path still
// leads to the file that was denied, unchanged (device, inode, size,
// modification and change time); else it is left alone. At wardend's stop
// the waiting entries are dropped (the files left as they are); the one
// under way is given a while to end with its reads whole, then its reads
// fail with every scan's, and a walk so cut acts on nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/platform/wintypes.h"
#include "daemon/onaccess/sched/schedtime.h"

struct ScanNode;

inline constexpr size_t kMemberActionQueueMax = 32;

enum class MemberActionQueued {
  kQueued,         // a new entry
  kAlreadyQueued,  // the file waits already: its wait starts again
  kFull,           // no room: the file stays as it is, denied
  kStopping,       // wardend is stopping: the file stays as it is
  kNoIdentity,     // the node recorded no file: nothing to act on safely
  kNoWorker,       // the worker thread could not start: the file stays as it is
};

// Queues the node's file (as the node recorded it when its event was
// taken) for a scan with `scanFlags` off the device's clock.
MemberActionQueued QueueMemberAction(const ScanNode& node, DWORD scanFlags);

// Drops what waits (each logged) and takes no more entries; the scan under
// way goes on. Idempotent.
void StopMemberActions();
// Waits up to `within` for the scan under way (after StopMemberActions):
// true once the worker has ended.
bool AwaitMemberActions(std::chrono::milliseconds within);

// Entries waiting or under way (tests, status).
size_t MemberActionsPending();
