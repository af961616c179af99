// The on-access scheduler's lanes, for the scans that take their time from
// them; the scheduler itself is in sched/ (sched/scheduler.h maps it).
#pragma once

#include "daemon/onaccess/sched/lanes.h"
