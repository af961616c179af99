// Where the definitions store lies: the base directory from the product
// configuration, the definitions directory of the object's type, the
// incoming and newdefs-trigger directories, and small directory helpers.
#include <cstring>
#include <string>

#include "base/files/toolcli.h"
#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/profilenames.h"

namespace {

using defnames::kSharedSection;

}  // namespace

// Reads BaseDir from whichever configuration GetVirusDefsDir last settled on, so that method has
// to run first; the constructor does this through SetDefsDir. The buffer is written only when the
// key has a value, so callers pass it in holding an empty string.
bool CDefUtils::GetBaseDir(char* dir, int size) {
  if (dir == nullptr || size < 1) return false;
  const char* file = m_bUsingDefaultConfig ? kDefUtilsProductConf : m_pszConfigFile;
  char value[kDuPathSize] = "";
  if (file != nullptr &&
      defcompat::GetPrivateProfileString(kSharedSection, "BaseDir", "", value, sizeof value, file) > 0)
    DuStrCopy(dir, value, size);
  bool ok = PathExists(dir);
  Log("CDefUtils::GetBaseDir(pszBaseDir: %s) - returning %s\n", dir, ok ? "success" : "failure");
  return ok;
}

// Builds the store path from BaseDir and creates the directory when it is missing. The early
// returns leave dir untouched, while a failed creation leaves the path in it; StoreAccessProblem
// tells the two cases apart by this.
bool CDefUtils::GetVirusDefsDir(char* dir, int size) {
  Log("CDefUtils::GetVirusDefsDir - start.\n");
  const char* file;
  // The choice is made anew on each call and remembered in m_bUsingDefaultConfig, which GetBaseDir
  // and UtilitiesConfigFile read later to pick their own file.
  if (m_pszConfigFile != nullptr && m_objDuTx.DuFileExists(m_pszConfigFile)) {
    file = m_pszConfigFile;
    m_bUsingDefaultConfig = false;
  } else if (m_objDuTx.DuFileExists(kDefUtilsProductConf)) {
    file = kDefUtilsProductConf;
    m_bUsingDefaultConfig = true;
  } else {
    return false;
  }
  char base[kDuPathSize] = "";
  if (defcompat::GetPrivateProfileString(kSharedSection, "BaseDir", "", base, sizeof base, file) == 0) return false;
  // With BaseDir "/opt/k" and no definitions type this gives "/opt/k/virusdefs"; with a type, its
  // subdirectory takes the place of the last part.
  std::string path = std::string(base) + "/" + (m_bHasDefsType ? m_pszDefsTypeSubDir : std::string("virusdefs"));
  DuStrCopy(dir, path.c_str(), size);
  bool ok = PathExists(dir) || CreateFullPath(dir, true, true);
  Log("CDefUtils::GetVirusDefsDir -- end, pszDefsDir: %s, returning: %s.\n", dir, ok ? "success" : "failure");
  return ok;
}

// Probes in the order the store is found: the configuration first, then the directory it names, so
// the text returned points at the first obstacle. It may create the store directory on the way,
// through GetVirusDefsDir.
std::string CDefUtils::StoreAccessProblem(int* error) {
  if (error != nullptr) *error = 0;
  // The configuration in use: the object's own when it exists, else the product's.
  const char* file = m_pszConfigFile != nullptr && m_objDuTx.DuFileExists(m_pszConfigFile) ? m_pszConfigFile
                                                                                            : kDefUtilsProductConf;
  kor::cli::Input in = kor::cli::ProbeInput(file, kor::cli::InputKind::kFile);
  if (!in.ok) {
    if (error != nullptr) *error = in.error;
    return std::string(file) + ": " + in.cause;
  }
  char dir[kDuPathSize] = "";
  // An empty dir means no path could be formed, and *error stays 0. When a path was formed but
  // could not be created, control goes on to the probe below, which supplies the cause and errno.
  if (!GetVirusDefsDir(dir, sizeof dir) && dir[0] == '\0')
    return std::string(file) + ": names no definitions store (BaseDir in [Korvalis Shared])";
  in = kor::cli::ProbeInput(dir, kor::cli::InputKind::kDirectory);
  if (in.ok) return "";
  if (error != nullptr) *error = in.error;
  return std::string(dir) + ": " + in.cause;
}

DuResult CDefUtils::SetDefsDir() {
  Log("CDefUtils::SetDefsDir - start.\n");
  if (!m_pszDefsDir.empty()) {
    Log("CDefUtils::SetDefsDir - m_pszDefsDir : %s pre-exists, being removed.\n", m_pszDefsDir.c_str());
    // Cleared before the lookup so that a failed one leaves no stale path; the other methods take
    // an empty m_pszDefsDir to mean that there is no store.
    m_pszDefsDir.clear();
  }
  DuResult result = m_LastResult;
  char dir[kDuPathSize] = "";
  if (GetVirusDefsDir(dir, sizeof dir)) {
    Log("CDefUtils::SetDefsDir - Getting updated DefsDir Called GetVirusDefsDir( %s ).\n", dir);
    m_pszDefsDir = dir;
    result = DU_S_OK;
  }
  Log("CDefUtils::SetDefsDir( m_pszDefsDir = %s ) - ends, returns: %s.\n",
      m_pszDefsDir.empty() ? "<null>" : m_pszDefsDir.c_str(), DuSucceeded(result) ? "success" : "failure");
  return result;
}

DuResult CDefUtils::SetupNames(const char* type) {
  Log("CDefUtils::SetupNames(%s) - start\n", type != nullptr ? type : "<null>");
  m_pszSharedMicroDefsSection = "korvdata-shareddefs-microdefs";
  // A type "abc" gives "korvdata-abc-microdefs". A null or empty type, as the constructor passes,
  // leaves the type's section name as it was.
  if (type != nullptr && *type != '\0') m_pszTypeMicroDefsSection = std::string("korvdata-") + type + "-microdefs";
  Log("CDefUtils::SetupNames() - end\n");
  return DU_S_OK;
}

// Needs m_pszDefsDir, so SetDefsDir must have succeeded before.
DuResult CDefUtils::SetNewDefsNotifyDir() {
  Log("CDefUtils::SetNewDefsNotifyDir - starts.\n");
  if (m_pszDefsDir.empty()) {
    Log("CDefUtils::SetNewDefsNotifyDir - base dir not set.\n");
    return DU_E_MISSING_DEF_BASE_DIR;
  }
  char path[kDuPathSize];
  DuStrCopy(path, m_pszDefsDir.c_str(), sizeof path);
  if (!DuAppendFileName(path, "newdefs-trigger", sizeof path)) {
    Log("CDefUtils::SetNewDefsNotifyDir() - failure in DuAppendFileName while creating path to newdefs-trigger "
        "dir.\n");
    return DU_E_GENERAL;
  }
  if (!PathExists(path)) {
    Log("CDefUtils::SetNewDefsNotifyDir() - newdefs-trigger dir does not exist, will create it.\n");
    if (!CreateFullPath(path, true, true)) {
      Log("CDefUtils::SetNewDefsNotifyDir() - failure in creating newdefs-trigger dir.\n");
      return DU_E_GENERAL;
    }
  }
  // Stored only once the directory exists, so a failure above keeps the previous value.
  m_pszNewDefsNotifyDir = path;
  Log("CDefUtils::SetNewDefsNotifyDir - success %s\n", path);
  return DU_S_OK;
}

bool CDefUtils::IsKnownDefsType(const char* pszDefsType) {
  if (pszDefsType == nullptr) return false;
  std::string lower = pszDefsType;
  // Lowered in place because the type names a directory and file names here are case-sensitive:
  // "ABC" is looked up as "korvdata/abc" under the base directory.
  defcompat::CharLower(lower.data());
  char base[kDuPathSize] = "";
  if (!GetBaseDir(base, sizeof base)) return false;
  std::string path = std::string(base) + "/korvdata/" + lower;
  return PathExists(path.c_str());
}

// Has no result to report failure with: without a store the buffer stays as the caller left it.
void CDefUtils::GetIncomingDir(char* dir, int size) {
  if (m_pszDefsDir.empty()) {
    Log("CDefUtils::GetIncomingDir(): m_pszDdefsDir is null, function prematurely exits.\n");
    return;
  }
  DuStrCopy(dir, m_pszDefsDir.c_str(), size);
  DuAppendFileName(dir, "incoming", size);
  Log("CDefUtils::GetIncomingDir():  end, incomingdir = %s.\n", dir);
}

// A null dir, or a search that finds nothing to open, counts as empty.
bool CDefUtils::DirIsEmpty(const char* dir) {
  Log("CDefUtils::DirIsEmpty( %s )- start.\n", dir != nullptr ? dir : "<null>");
  bool empty = true;
  if (dir != nullptr) {
    std::string pattern = std::string(dir) + "/*.*";
    defcompat::WIN32_FIND_DATA data;
    defcompat::HANDLE search = m_objDuTx.DuFindFirstFile(pattern.c_str(), &data);
    if (search != defcompat::INVALID_HANDLE_VALUE) {
      do {
        // Skips "." and "..", and with them every other name that starts with a dot, so a
        // directory holding just hidden files is reported empty. The first other name ends the
        // loop.
        if (data.cFileName[0] != '.') empty = false;
      } while (empty && defcompat::FindNextFile(search, &data));
      defcompat::FindClose(search);
    }
  }
  Log("CDefUtils::DirIsEmpty returns: %s.\n", empty ? "success" : "failure");
  return empty;
}

// Returns 0 when at least one matching directory was found and 1 when none was; the outcome of the
// deletions does not change this.
uint32_t CDefUtils::DeleteTmpDirs(const char* dir) {
  Log("CDefUtils::DeleteTmpDirs( %s )- starts.\n", dir != nullptr ? dir : "<null>");
  bool found = false;
  if (dir != nullptr) {
    std::string pattern = std::string(dir) + "/tmp*";
    defcompat::WIN32_FIND_DATA data;
    defcompat::HANDLE search = m_objDuTx.DuFindFirstFile(pattern.c_str(), &data);
    if (search != defcompat::INVALID_HANDLE_VALUE) {
      do {
        // Plain files whose names begin with "tmp" are left alone.
        if (data.dwFileAttributes & defcompat::FILE_ATTRIBUTE_DIRECTORY) {
          found = true;
          // The true argument limits deletion to directories that hold a set's marker files.
          DeleteDefsAndDirectory((std::string(dir) + "/" + data.cFileName).c_str(), true);
        }
      } while (defcompat::FindNextFile(search, &data));
      defcompat::FindClose(search);
    }
  }
  Log("CDefUtils::DeleteTmpDirs( %s )- end, returning: %s.\n", dir != nullptr ? dir : "<null>",
      found ? "success" : "failure");
  return found ? 0 : 1;
}
