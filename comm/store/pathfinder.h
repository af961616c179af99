// Where the link keeps its files: five directory kinds, an optional base
// directory in front of all of them, and the path functor that a file data
// store is built on.
#pragma once

#include <boost/function.hpp>
#include <string>

namespace cve {

// Directories the embedding daemon passes; an empty one asks for the
// finder's default.
struct PathSetting {
  std::string configDir;
  std::string dataDir;
  std::string logDir;
  std::string tempDir;
  std::string upgradeDir;
};

class ConfigDataFinder {
 public:
  enum Type { Config = 0, Data = 1, Log = 2, Temp = 3, Upgrade = 4 };

  explicit ConfigDataFinder(const std::string& baseDir);
  explicit ConfigDataFinder(const PathSetting& setting);

  // The directory of the type, then the sub-directory, then the file name,
  // joined one part at a time (empty parts skipped). A type above 4 raises
  // util::Exception.
  std::string GetPath(Type type, const std::string& fileName, const std::string& subDir) const;
  // The same from the fixed installation tables (types 0 to 3 only).
  static std::string GetDefaultPathForUnix(Type type, const std::string& fileName, const std::string& subDir);
  static std::string GetDefaultPathForMac(Type type, const std::string& fileName, const std::string& subDir);

 private:
  std::string baseDir_;
  std::string configDir_;
  std::string dataDir_;
  std::string logDir_;
  std::string tempDir_;
  std::string upgradeDir_;
};

// A functor returning the path resolved now; it outlives the finder.
boost::function<std::string()> CreateResolver(const ConfigDataFinder& finder, ConfigDataFinder::Type type,
                                              const std::string& fileName, const std::string& subDir);

}  // namespace cve
