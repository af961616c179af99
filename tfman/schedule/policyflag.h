// Set while the update policy is being written into the engine's data
// store and the schedule timer refreshed; the remediation thread waits
// while it is 1.
#pragma once

#include <atomic>

namespace tfman {
extern std::atomic<int> tfPolicyApplying;
}
