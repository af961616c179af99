// Checks, before the link starts, that its configuration directory, data
// directory and the data directory's "sent" sub-directory are in place.
#pragma once

#include "comm/store/pathfinder.h"

namespace cve {

// The data directory's sub-directory of op-state files already posted.
extern const char* const sentOpstatePath;

class EnvironmentValidator {
 public:
  // True when all three exist; otherwise logs each missing one at ERROR and
  // raises util::FileNotFoundException. Creates nothing.
  static bool CheckFolders(const ConfigDataFinder& finder);
};

}  // namespace cve
