// drotool's file callbacks for the engine: plain POSIX files named by a path.
#pragma once

#include <string>

#include "standins/engine/include/umbr/umbr_api.h"

namespace drotool {

// The file context handed to the engine for one file.
struct FileContext {
  std::string path;
};

// The eight routines, in the engine's order.
const DroFileCallbacks& PosixFileCallbacks();

}  // namespace drotool
