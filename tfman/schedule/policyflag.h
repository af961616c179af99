#pragma once

#include <atomic>

namespace tfman {
extern std::atomic<int> tfPolicyApplying;
}
