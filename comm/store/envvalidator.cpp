/*
 * Resolves each directory through the finder and tests for it on disk, putting off the exception
 * until the "sent" check has run too, so that one start logs everything that is missing.
 */
#include "comm/store/envvalidator.h"

#include <boost/filesystem/operations.hpp>

#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be local to this file.
const char* const sentOpstatePath = "sent";

namespace {
log4cpp::Category& EnvValidatorLog() {
  static log4cpp::Category& category = logline::Category("cve.envchecker");
  return category;
}

bool Present(const std::string& path) { return boost::filesystem::exists(boost::filesystem::path(path)); }

bool SentCheck(const ConfigDataFinder& finder) {
  std::string sent = finder.GetPath(ConfigDataFinder::Data, sentOpstatePath, "");
  KOR_LINK_LOG(EnvValidatorLog(), INFO, "Sent path: " + sent);
  if (Present(sent)) return true;
  KOR_LINK_LOG(EnvValidatorLog(), ERROR, "Sent data directory not found at: " + sent);
  return false;
}
}  // namespace

bool EnvironmentValidator::CheckFolders(const ConfigDataFinder& finder) {
  bool ok = true;
  std::string config = finder.GetPath(ConfigDataFinder::Config, "", "");
  if (!Present(config)) {
    KOR_LINK_LOG(EnvValidatorLog(), ERROR, "Config directory not found at: " + config);
    // Only noted here, so that the data directories are still checked and logged.
    ok = false;
  }
  std::string data = finder.GetPath(ConfigDataFinder::Data, "", "");
  if (!Present(data)) {
    KOR_LINK_LOG(EnvValidatorLog(), ERROR, "Data directory not found at: " + data);
    // Called for its log lines alone; the exception follows either way.
    SentCheck(finder);
    throw util::FileNotFoundException();
  }
  // SentCheck stands first so that it runs even when ok is already false.
  if (!SentCheck(finder) || !ok) throw util::FileNotFoundException();
  return true;
}

}  // namespace cve
