/*
 * Decides whether a shared library may be loaded by examining its file and the directory that
 * holds it. CheckModuleTrust runs its tests in turn and stops at the first that fails, leaving
 * that test's text in the reason. Trusted is the owner and mode test used for both.
 */
#include "src/cx_util/moduletrust.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifndef KOR_PRODUCT_LIB_DIR
#define KOR_PRODUCT_LIB_DIR "/opt/Korvalis/lib"
#endif

namespace cx::Util {

std::string ProductLibraryDirectory() { return KOR_PRODUCT_LIB_DIR; }

namespace {
bool Trusted(const struct stat& st, const char* what, std::string* reason) {
  if (st.st_uid != 0) {
    *reason = std::string(what) + " is not owned by root";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *reason = std::string(what) + " is writable by group or others";
    return false;
  }
  return true;
}
}  // namespace

bool CheckModuleTrust(const std::string& path, std::string* reason) {
  std::string ignored;
  if (!reason) reason = &ignored;
  if (path.empty() || path[0] != '/') {
    *reason = "not an absolute path";
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the regular-file test below whatever it
  // points to.
  if (lstat(path.c_str(), &st) != 0) {
    // The dynamic loader's own wording, so a missing library reads the same.
    *reason = path + ": cannot open shared object file: " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  if (!Trusted(st, "the file", reason)) return false;
  std::string dir = path.substr(0, path.rfind('/'));
  // For /a.so nothing is left before the last slash, which means the root directory.
  if (dir.empty()) dir = "/";
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *reason = "the directory cannot be read";
    return false;
  }
  return Trusted(st, "the directory", reason);
}

}  // namespace cx::Util
