// Installs a signed definitions set the way an update client does: through
// an update of the update service's type in the definitions store, then
// ProductControl "NewPatternFile" = 1 tells wardend. Shared by the vel and
// libtfx stand-ins.
#pragma once

#include <string>

namespace velstandin {

struct SetInstallResult {
  bool installed = false;  // the store took the set as its new definitions
  std::string text;        // the store's result text, with any later failure
};

// `set` is the directory of the set's files; `defutilsConf` the definitions
// utilities' configuration file.
SetInstallResult InstallSignedSet(const std::string& set, const std::string& defutilsConf);

}  // namespace velstandin
