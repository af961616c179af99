/*
 * Runs one definitions update against the store and then signals it through the registry.
 * PreDefUpdate hands out a directory, CopySetFiles fills it, and PostDefUpdate closes the update,
 * leaving its verdict in m_LastResult. The steps must run in that order on one CDefUtils object,
 * and a failed copy still closes the update. A registry failure extends the result text but leaves
 * the installed flag as it was.
 */
#include "standins/vel/setinstall.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "definitions/defutils.h"

namespace velstandin {
namespace {

// Copies the regular files of src into dst.
bool CopySetFiles(const std::string& src, const std::string& dst) {
  DIR* dir = opendir(src.c_str());
  if (!dir) return false;
  bool ok = true;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    struct stat st;
    // lstat does not follow links, so a symbolic link in the set is skipped just like a
    // subdirectory.
    if (name == "." || name == ".." || lstat((src + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(src + "/" + name, std::ios::binary);
    std::ofstream out(dst + "/" + name, std::ios::binary);
    out << in.rdbuf();
    // Closing flushes the buffer, so a late write error still shows in out.good() below.
    out.close();
    ok = ok && in.good() && out.good();
  }
  closedir(dir);
  return ok;
}

}  // namespace

SetInstallResult InstallSignedSet(const std::string& set, const std::string& defutilsConf) {
  SetInstallResult result;
  CDefUtils utils(defutilsConf.c_str());
  utils.SetDoAuthenticationCheck(true);
  char dir[kDuPathSize] = "";
  if (!utils.PreDefUpdate(dir, sizeof dir, DU_TIDEFETCH)) {
    result.text = CDefUtils::GetResultString(utils.m_LastResult);
    return result;
  }
  if (!CopySetFiles(set, dir)) {
    utils.PostDefUpdate(false);
    result.text = "copy failed";
    return result;
  }
  utils.PostDefUpdate(false);
  result.text = CDefUtils::GetResultString(utils.m_LastResult);
  result.installed = utils.m_LastResult == DU_S_NEW_DEFS_INSTALLED;
  HKEY control = 0;
  if (RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", &control) != 0) {
    result.text += ", ProductControl not opened";
    return result;
  }
  LONG set1 = SetRegDwordUtf8(control, "NewPatternFile", 1);
  RegCloseKey(control);
  if (set1 != 0) result.text += ", NewPatternFile not set";
  return result;
}

}  // namespace velstandin
