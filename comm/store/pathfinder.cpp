/*
 * Builds file paths from a directory per kind, a sub-directory and a file name. A finder fixes its
 * directories on construction, from defaults or from the daemon's settings, and GetPath joins them
 * behind the base directory; the static methods use fixed tables instead. A resolver freezes one
 * such result in a functor.
 */
#include "comm/store/pathfinder.h"

#include <boost/filesystem/path.hpp>
#include <initializer_list>

#include "comm/store/exceptions.h"

namespace cve {

namespace {

const std::string kDefaultConfig = "/etc/korvalis/bex";
const std::string kDefaultData = "/data/korvalis/cve";
const std::string kDefaultLog = "/data/log/Korvalis";

// Indexed by Type, so the order must stay Config, Data, Log, Temp; Temp shares the directory of
// Data. Upgrade has no entry.
const std::string kUnixDirs[] = {"/etc/korvalis/bex", "/var/korvalis/bex", "/var/korvalis/bex/Log",
                                 "/var/korvalis/bex"};
const std::string kMacDirs[] = {"/Library/Application Support/Korvalis/ORB",
                                "/Library/Application Support/Korvalis/ORB/data",
                                "/Library/Application Support/Korvalis/ORB/data/log",
                                "/Library/Application Support/Korvalis/ORB/data"};

// boost::filesystem's append: a "/" goes between two parts unless the path
// already ends in one or the part begins with one; nothing is normalised.
std::string Join(std::initializer_list<const std::string*> parts) {
  // Example: "", "/data/korvalis/cve", "" and "state.xml" give "/data/korvalis/cve/state.xml".
  boost::filesystem::path path;
  for (const std::string* part : parts)
    if (!part->empty()) path /= *part;
  return path.string();
}

// Returns a reference to one of its arguments; the constructor below copies it at once.
const std::string& Pick(const std::string& given, const std::string& fallback) {
  return given.empty() ? fallback : given;
}

}  // namespace

// The base goes in front of the default directories; upgradeDir_ stays empty, so an Upgrade path
// is the base followed directly by sub-directory and file name.
ConfigDataFinder::ConfigDataFinder(const std::string& baseDir)
    : baseDir_(baseDir),
      configDir_(kDefaultConfig),
      dataDir_(kDefaultData),
      logDir_(kDefaultLog),
      tempDir_(kDefaultData) {}

// An empty tempDir falls back to the default data directory, not to the dataDir given: with
// dataDir "/d" it is still "/data/korvalis/cve". Upgrade has no fallback, and no base directory is
// set.
ConfigDataFinder::ConfigDataFinder(const PathSetting& setting)
    : configDir_(Pick(setting.configDir, kDefaultConfig)),
      dataDir_(Pick(setting.dataDir, kDefaultData)),
      logDir_(Pick(setting.logDir, kDefaultLog)),
      tempDir_(Pick(setting.tempDir, kDefaultData)),
      upgradeDir_(setting.upgradeDir) {}

std::string ConfigDataFinder::GetPath(Type type, const std::string& fileName, const std::string& subDir) const {
  const std::string* dir = nullptr;
  switch (type) {
    case Config: dir = &configDir_; break;
    case Data: dir = &dataDir_; break;
    case Log: dir = &logDir_; break;
    case Temp: dir = &tempDir_; break;
    case Upgrade: dir = &upgradeDir_; break;
    // Reached only by a number cast to Type; without the throw, Join would get a null pointer.
    default: throw util::Exception();
  }
  return Join({&baseDir_, dir, &subDir, &fileName});
}

std::string ConfigDataFinder::GetDefaultPathForUnix(Type type, const std::string& fileName,
                                                    const std::string& subDir) {
  // Upgrade (4) is refused as well, because it would index past the four-entry table.
  if (static_cast<int>(type) < 0 || static_cast<int>(type) > 3) throw util::Exception();
  return Join({&kUnixDirs[type], &subDir, &fileName});
}

std::string ConfigDataFinder::GetDefaultPathForMac(Type type, const std::string& fileName,
                                                   const std::string& subDir) {
  if (static_cast<int>(type) < 0 || static_cast<int>(type) > 3) throw util::Exception();
  return Join({&kMacDirs[type], &subDir, &fileName});
}

namespace {
struct FixedResolver {
  std::string path;
  std::string operator()() const { return path; }
};
}  // namespace

boost::function<std::string()> CreateResolver(const ConfigDataFinder& finder, ConfigDataFinder::Type type,
                                              const std::string& fileName, const std::string& subDir) {
  // The path is resolved here, once, so a bad type throws now and not when the functor is called.
  return FixedResolver{finder.GetPath(type, fileName, subDir)};
}

}  // namespace cve
