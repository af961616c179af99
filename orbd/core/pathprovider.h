// Where the product's files live: 0 the configuration directory
// "/etc/korvalis/bex", 1 the data directory "/var/korvalis/bex", 2 the
// installation directory ("/opt/Korvalis" until BaseDir of the section
// "Korvalis Shared" of /etc/Korvalis.conf replaces it), 3 "/tmp".
#pragma once

#include <string>

#include "orbd/include/orbplugin.h"

namespace orb {

class PathProvider : public IPathProvider {
 public:
  static constexpr char kProductConf[] = "/etc/Korvalis.conf";

  // The stored text of the directory, or "" for an unknown index. A text
  // handed out stays valid for the life of the process, also across reloads.
  const char* GetPath(int index) override;
  // Reloads the installation directory from the product configuration file;
  // a missing file, section or key keeps the previous value. Always true.
  bool Initialize() { return InitializeFrom(kProductConf); }
  static bool InitializeFrom(const std::string& confPath);
  // Back to "/opt/Korvalis" (tests).
  static void ResetInstallDir();
};

}  // namespace orb
