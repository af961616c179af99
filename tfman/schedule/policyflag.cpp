#include "tfman/schedule/policyflag.h"

namespace tfman {
std::atomic<int> tfPolicyApplying{0};
}
