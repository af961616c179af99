// The on-access scheduler: which checker thread scans an open, for how long,
// and who answers it. Its parts, each one job, all in this directory:
//
//  * schedtime.h: the one clock (sched::Clock, the monotonic clock of the
//    device's deadlines) and every timing of the scheduler.
//  * lanes.h: the long lanes and the short lane, their order, the time a
//    scan may take, and the wait of a scan cut by load for a long lane.
//  * checkerslots.h: one slot for each checker in the device's loop, with
//    what it is busy with and the one answer of its event (answer.h, moved
//    by compare-and-swap: the checker's verdict or the deadline guard's
//    denial, never both); the deadline guard, which denies what a checker
//    has not answered near the device's deadline; the watch of checkers
//    held past their scan's bound.
//  * checkerpool.h: what the lanes and the loop ask of the pool of checker
//    threads (a spare, a spare's leave, the guard's wake); spares.h is that
//    pool: a spare checker for each one waiting for a long lane or held,
//    and the guard's round, run on the storage manager's guard thread.
//  * memberaction.h: the member rescan off the device's clock.
//  * turns.h: the turns on the processors each scan takes, so that a few
//    scans run on whole processors rather than all on a share of one.
//  * schedtrace.h: where an open's time goes (WARDEND_SCHED_TRACE), for
//    diagnosis.
//
// The device's loop (../rtloop.h) takes a slot for each checker and answers
// through it; the per-event processing (../rtsnode.cpp) holds a lane for
// its scan; the storage manager (../storagemgr.cpp) runs the threads.
#pragma once

#include "daemon/onaccess/sched/checkerpool.h"
#include "daemon/onaccess/sched/checkerslots.h"
#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/sched/memberaction.h"
#include "daemon/onaccess/sched/schedtime.h"
#include "daemon/onaccess/sched/spares.h"
#include "daemon/onaccess/sched/turns.h"
