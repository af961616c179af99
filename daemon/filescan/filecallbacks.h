// The engine's file callbacks: the engine never opens a file itself. It gets
// the table of eight routines at initialisation and a file context for each
// file; files outside containers go through the context's own routines,
// container members through the decomposer's file system.
#pragma once

#include "daemon/engine/veapi.h"
#include "standins/engine/include/umbr/umbr_api.h"

// The table handed to the engine's initialisation.
const DroFileCallbacks* EngineFileCallbacks();

// The default per-file routines: plain POSIX calls on the context's path.
const VeFileRoutines* DefaultFileRoutines();

// A file context for a plain file name with the default routines.
inline VeFileContext MakeDefaultFileContext(const char* path) {
  return VeFileContext{DefaultFileRoutines(), {0, 0}, path, 0};
}
