// The member files the engine reads: extracted members live in the shared
// decomposer file system ("mem://" names, spilled files), reached here as
// stdio-like streams.
#pragma once

#include "daemon/engine/vehooks.h"

VeMemberFiles* DecMemberFiles();
