// The engine interface object handed out by the provider.
#pragma once

#include "standins/engine/include/umbr/umbr_api.h"

namespace umbr {

// A new engine interface (released through its slot 3), or null when memory
// runs out.
DroEngineInterface* NewEngineInterface();

}  // namespace umbr
