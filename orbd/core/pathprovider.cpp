#include "orbd/core/pathprovider.h"

#include <atomic>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <list>
#include <mutex>

namespace orb {

namespace {

const char* const kFixed[] = {"/etc/korvalis/bex", "/var/korvalis/bex", nullptr, "/tmp"};
const char kDefaultInstall[] = "/opt/Korvalis";

// Every installation directory ever loaded is kept, so a pointer handed out
// before a reload stays readable; the values are few (one per change of the
// configuration file).
std::mutex internLock;
std::list<std::string>& Interned() {
  static std::list<std::string> values;
  return values;
}
std::atomic<const char*> installDir{kDefaultInstall};

const char* Intern(const std::string& value) {
  std::lock_guard<std::mutex> hold(internLock);
  for (const std::string& v : Interned())
    if (v == value) return v.c_str();
  Interned().push_back(value);
  return Interned().back().c_str();
}

}  // namespace

const char* PathProvider::GetPath(int index) {
  if (index == 2) return installDir.load();
  if (index < 0 || index > 3) return "";
  return kFixed[index];
}

bool PathProvider::InitializeFrom(const std::string& confPath) {
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(confPath, tree);
    const std::string value = tree.get<std::string>("Korvalis Shared.BaseDir");
    installDir.store(Intern(value));
  } catch (...) {
    // The previous value stays.
  }
  return true;
}

void PathProvider::ResetInstallDir() { installDir.store(kDefaultInstall); }

}  // namespace orb
