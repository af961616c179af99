/*
 * Resolves a requested path and then tests the resolved one for place, file type, owner and write
 * permission, in that order. The first failed test writes its reason and returns ""; on success
 * the reason is left untouched. Callers should use the returned path, since the tests were made on
 * that one and not on the requested text.
 */
#include "defcallback/pivex/configpath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace pivexcallback {
namespace {

// The real path of a directory, "" when it does not resolve.
std::string RealDir(const std::string& dir) {
  char resolved[PATH_MAX];
  if (dir.empty() || realpath(dir.c_str(), resolved) == nullptr) return "";
  return resolved;
}

// The slash after the prefix makes this a match of whole path components: "/etc/korvalis2/a" is
// not inside "/etc/korvalis". An empty dir, which RealDir gives for an unresolved directory,
// contains nothing.
bool Inside(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

std::string AcceptedConfigFileIn(const std::string& requested, const std::string& libraryDir,
                                 const std::string& etcDir, std::string* reason) {
  std::string path = requested;
  if (path.empty() || path[0] != '/') path = libraryDir + "/" + path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *reason = "it does not resolve";
    return "";
  }
  const std::string real = resolved;
  if (!Inside(real, RealDir(libraryDir)) && !Inside(real, RealDir(etcDir))) {
    *reason = "it is outside the library's directory and " + etcDir;
    return "";
  }
  struct stat st {};
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "it is not a regular file";
    return "";
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *reason = "it is not owned by root or others may write it";
    return "";
  }
  return real;
}

std::string AcceptedConfigFile(const std::string& requested, const std::string& libraryDir, std::string* reason) {
  return AcceptedConfigFileIn(requested, libraryDir, "/etc/korvalis", reason);
}

}  // namespace pivexcallback
