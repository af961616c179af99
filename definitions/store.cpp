// The definitions store and application registration: the definitions
// directory of a type, the newest set ("definfo.dat" [DefDates] CurDefs),
// which set each application uses ("usage.dat", one section per set, one
// entry per application), binding and unbinding applications, and the group
// and mode rule for everything the store creates.
//
// "usage.dat" and "definfo.dat" are writable by the store's group, so a set
// name read from them becomes a path only when it is a single component that
// the store's naming rule allows; any other name is logged and ignored.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/storefs.h"
#include "definitions/profilenames.h"

namespace {

using defstore::TrimBlanks;
using defstore::LastComponent;
using defstore::ModeOf;

using defnames::kDefDates;
using defnames::kKeyMissing;
constexpr mode_t kFallbackMode = 0775;
// A usage file whose section list needs more is not one we wrote.
constexpr size_t kMaxSectionList = 16 * 1024 * 1024;


bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

std::string CDefUtils::UsagePath() const { return m_pszDefsDir + "/usage.dat"; }

std::string CDefUtils::DefInfoPath() const { return m_pszDefsDir + "/definfo.dat"; }

// A missing key comes back as the kKeyMissing text, not as an empty string, so a caller has to
// compare with that marker.
std::string CDefUtils::ReadDefInfoKey(const char* key) const {
  char value[kDuPathSize];
  defcompat::GetPrivateProfileString(kDefDates, key, kKeyMissing, value, sizeof value, DefInfoPath().c_str());
  return value;
}

bool CDefUtils::ListSectionNames(const char* path, std::string* list) {
  // The list grows until it is complete; a cut list would silently hide
  // registrations.
  for (size_t size = 8193;; size *= 2) {
    // Sizes double from 8193, so the largest buffer tried is 8193 * 1024 = 8389632 bytes; the
    // next, 16779264, is over the limit.
    if (size > kMaxSectionList) {
      Log("CDefUtils::ListSectionNames(%s) - section list larger than %zu bytes, returning false\n", path,
          kMaxSectionList);
      return false;
    }
    list->assign(size, '\0');
    defcompat::DWORD n = defcompat::GetPrivateProfileSectionNames(list->data(), static_cast<defcompat::DWORD>(size),
                                                                  path);
    // A count of size - 2 is the profile call's sign of a cut list: 8191 from the first buffer
    // leads to a second try with 16386 bytes. Otherwise the list is trimmed to what was written,
    // with the zero bytes between names kept.
    if (n != size - 2) {
      list->resize(n);
      return true;
    }
  }
}

// Searches usage.dat from the entry back to its section: the application ID is the key, and the
// section that holds it is named after the set in use. The output is left alone on failure.
bool CDefUtils::FindAppSection(std::string* section) {
  char name[kDuPathSize];
  if (m_pszAppID.empty() || !GetSectionNameFromKey(name, sizeof name, m_pszAppID.c_str(), UsagePath().c_str()))
    return false;
  *section = name;
  return true;
}

// Selects a definitions type and finds its directory. Null, an empty string and "virusdefs" in any
// case mean the shared type, which leaves m_bHasDefsType false. A type "Foo" becomes "foo", with
// the subdirectory "korvdata/foo" and the section "korvdata-foo-microdefs".
bool CDefUtils::InitBase(const char* pszDefsType) {
  m_LastResult = DU_S_OK;
  m_pszDefsType.clear();
  m_pszDefsTypeSubDir.clear();
  m_pszTypeMicroDefsSection.clear();
  m_bHasDefsType = false;
  if (pszDefsType != nullptr && *pszDefsType != '\0' && strcasecmp(pszDefsType, "virusdefs") != 0) {
    // The type names a directory of the store: one plain component only.
    if (strchr(pszDefsType, '/') != nullptr || strcmp(pszDefsType, ".") == 0 || strcmp(pszDefsType, "..") == 0) {
      Log("CDefUtils::InitBase(%s) - not a usable definitions type\n", pszDefsType);
      m_LastResult = DU_E_INVALID_PARAMETER;
      return false;
    }
    m_pszDefsType = pszDefsType;
    defcompat::CharLower(m_pszDefsType.data());
    m_bHasDefsType = true;
    m_pszDefsTypeSubDir = "korvdata/" + m_pszDefsType;
    m_pszTypeMicroDefsSection = "korvdata-" + m_pszDefsType + "-microdefs";
  }
  DuResult result = SetDefsDir();
  if (DuSucceeded(result)) {
    result = SetupNames(m_bHasDefsType ? m_pszDefsType.c_str() : nullptr);
    // The result is not checked here: a missing notify directory does not fail the set-up, and
    // GetNewDefsNotifyFile tries again when the path is empty.
    SetNewDefsNotifyDir();
    m_LastResult = result;
    if (DuSucceeded(result)) return true;
  }
  m_LastResult = result;
  m_pszDefsType.clear();
  m_bHasDefsType = false;
  return false;
}

// The ID is stored before the directory is checked, so it stays set even when the call fails with
// DU_E_MISSING_DEF_BASE_DIR.
bool CDefUtils::InitWindowsApp(const char* pszAppID) {
  m_LastResult = DU_S_OK;
  if (pszAppID == nullptr || *pszAppID == '\0') {
    m_LastResult = DU_E_INVALID_PARAMETER;
    return false;
  }
  m_pszAppID = pszAppID;
  if (m_pszDefsDir.empty()) {
    m_LastResult = DU_E_MISSING_DEF_BASE_DIR;
    return false;
  }
  return true;
}

// Needs no definitions directory, unlike InitWindowsApp. An install directory that does not exist
// is no error: the call succeeds and m_pszAppInstDir keeps its former value.
bool CDefUtils::InitInstallApp(const char* pszAppID, const char* pszAppInstDir) {
  m_LastResult = DU_S_OK;
  if (pszAppID == nullptr || *pszAppID == '\0') {
    m_LastResult = DU_E_INVALID_PARAMETER;
    return false;
  }
  m_pszAppID = pszAppID;
  if (pszAppInstDir != nullptr) {
    std::string dir = pszAppInstDir;
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (PathExists(dir.c_str())) m_pszAppInstDir = dir;
  }
  return true;
}

DuResult CDefUtils::GetNewestDefs(char* dir, int size, bool bProcessIncoming) {
  m_LastResult = GetNewestDefsInternal(dir, size, DefsDir(), bProcessIncoming);
  return m_LastResult;
}

// Turns CurDefs into a path below defsDir and, when m_bAuthenticate is set, has that set checked
// before it is returned. If the check fails or the directory is gone, the store is reverted and
// the lookup repeated once. It returns its result without storing it in m_LastResult; that is left
// to the callers.
DuResult CDefUtils::GetNewestDefsInternal(char* dir, int size, const char* defsDir, bool bProcessIncoming) {
  if (dir != nullptr && size > 0) *dir = '\0';
  if (defsDir == nullptr) return DU_E_MISSING_DEF_BASE_DIR;
  DuResult result = DU_S_OK;
  // A failure to process incoming definitions is dropped, since the sets already in the store can
  // still serve. A success code replaces DU_S_OK and is what the caller sees in the end.
  if (bProcessIncoming) {
    DuResult incoming = ProcessIncomingDir();
    if (DuSucceeded(incoming)) result = incoming;
  }
  std::string definfo = std::string(defsDir) + "/definfo.dat";
  if (!m_objDuTx.DuFileExists(definfo.c_str())) return DU_E_MISSING_DEFINFO;
  char value[kDuPathSize];
  if (defcompat::GetPrivateProfileString(kDefDates, "CurDefs", kKeyMissing, value, sizeof value,
                                         definfo.c_str()) == 0 ||
      StartsWith(value, kKeyMissing))
    return DU_E_GENERAL;
  std::string current = TrimBlanks(value);
  if (!defstore::IsSetDirName(current)) {
    Log("CDefUtils::GetNewestDefsInternal() - CurDefs \"%s\" is not a definitions set name; ignored\n",
        current.c_str());
    return DU_E_GENERAL;
  }
  std::string path = std::string(defsDir) + "/" + current;
  DuStrCopy(dir, path.c_str(), size);
  bool exists = PathExists(path.c_str());
  if (exists && m_bAuthenticate) {
    bool trusted = false;
    DuResult check = IsAuthenticDefsInternal(path.c_str(), &trusted, m_nPlatform, true);
    if (!DuSucceeded(check) || !trusted) {
      if (!RevertToLastGoodDefs()) return DU_E_AUTH_FAILED_NO_RECOVERY;
      // With the flag off, the second pass returns the reverted set without another check, so the
      // recursion ends after one level. Incoming processing is off too, so that pass takes in
      // nothing new. Setting the flag back to true is right because this branch is entered only
      // when it was true.
      m_bAuthenticate = false;
      DuResult again = GetNewestDefsInternal(dir, size, defsDir, false);
      m_bAuthenticate = true;
      return DuSucceeded(again) ? DU_S_AUTH_FAILED_USING_OLD : again;
    }
  }
  // Without authentication a missing directory is not an error here: dir holds the path and the
  // result is a success. UpdateUsageFile tests the path again before it registers anything.
  if (!exists && m_bAuthenticate) return RevertAndGetDefs(dir, size, defsDir);
  return result;
}

// Same second pass as after a failed check, but for a set whose directory is missing, with its own
// result codes. It leaves m_bAuthenticate true, so it must be called only while the flag is set.
DuResult CDefUtils::RevertAndGetDefs(char* dir, int size, const char* defsDir) {
  if (!RevertToLastGoodDefs()) return DU_E_MISSING_DEFS_NO_RECOVERY;
  m_bAuthenticate = false;
  DuResult again = GetNewestDefsInternal(dir, size, defsDir, false);
  m_bAuthenticate = true;
  return DuSucceeded(again) ? DU_S_MISSING_DEFS_USING_OLD : again;
}

bool CDefUtils::GetNewestDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision) {
  char dir[kDuPathSize];
  DuResult result = GetNewestDefsInternal(dir, sizeof dir, DefsDir(), true);
  if (DuSucceeded(result)) {
    // Only a failed date lookup replaces the result, so a code such as DU_S_AUTH_FAILED_USING_OLD
    // still reaches m_LastResult.
    DuResult date = GetDefDate(dir, year, month, day, revision, false);
    if (!DuSucceeded(date)) result = date;
  }
  m_LastResult = result;
  return DuSucceeded(result);
}

// Builds the path of the set the application is registered for. When the registration exists but
// the directory does not, the call returns false with DU_E_MISSING_DEF_DIR and dir still holds the
// path. SetDefs and UseNewestDefs count on this: they ignore the return value and look at whether
// dir is empty.
bool CDefUtils::GetCurrentDefs(char* dir, int size) {
  if (dir != nullptr && size > 0) *dir = '\0';
  DuResult result;
  std::string section;
  if (m_pszDefsDir.empty()) {
    Log("Missing Defsdir, exiting.\n");
    result = DU_E_MISSING_DEF_BASE_DIR;
  } else if (m_pszAppID.empty()) {
    Log("Missing AppId, exiting.\n");
    result = DU_E_MISSING_APPID;
  } else if (!m_objDuTx.DuFileExists(UsagePath().c_str())) {
    Log("Missing USAGE.DAT; exiting.\n");
    result = DU_E_MISSING_USAGE;
  } else if (!FindAppSection(&section)) {
    result = DU_E_APPID_NOT_REGISTERED;
  } else {
    std::string path = m_pszDefsDir + "/" + section;
    DuStrCopy(dir, path.c_str(), size);
    result = PathExists(path.c_str()) ? DU_S_OK : DU_E_MISSING_DEF_DIR;
  }
  m_LastResult = result;
  return result == DU_S_OK;
}

bool CDefUtils::GetCurrentDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision) {
  for (uint16_t* p : {year, month, day})
    if (p != nullptr) *p = 0;
  if (revision != nullptr) *revision = 0;
  m_LastResult = DU_S_OK;
  if (m_pszAppID.empty()) {
    m_LastResult = DU_E_MISSING_APPID;
    return false;
  }
  char dir[kDuPathSize];
  GetCurrentDefs(dir, sizeof dir);
  DuResult current = m_LastResult;
  if (current == DU_S_OK) {
    DuResult date = GetDefDate(dir, year, month, day, revision, false);
    m_LastResult = date != DU_S_OK ? date : current;
  }
  return DuSucceeded(m_LastResult);
}

// Compares the two paths as text. A failure to get the current set, an unregistered application
// included, is reported as DU_E_GENERAL with *pbNewest false.
bool CDefUtils::DefsAreNewest(bool* pbNewest) {
  if (pbNewest != nullptr) *pbNewest = false;
  char newest[kDuPathSize], current[kDuPathSize];
  DuResult result = GetNewestDefsInternal(newest, sizeof newest, DefsDir(), true);
  if (!DuSucceeded(result)) {
    m_LastResult = result;
    return false;
  }
  if (!GetCurrentDefs(current, sizeof current)) {
    m_LastResult = DU_E_GENERAL;
    return false;
  }
  if (pbNewest != nullptr) *pbNewest = strcmp(newest, current) == 0;
  // Of the success codes only this one is passed on; others, such as DU_S_MISSING_DEFS_USING_OLD,
  // become DU_S_OK.
  m_LastResult = result == DU_S_AUTH_FAILED_USING_OLD ? DU_S_AUTH_FAILED_USING_OLD : DU_S_OK;
  return true;
}

// Moves the application to the newest set. The return value says whether it has a usable
// registration afterwards, *pbChanged whether it was moved, and m_LastResult how the newest set
// was found. The result is kept in r until the end because GetCurrentDefs, called here and in
// SetDefs, overwrites m_LastResult.
bool CDefUtils::UseNewestDefs(char* dir, int size, bool* pbChanged) {
  if (dir != nullptr && size > 0) *dir = '\0';
  bool changed = false, result = false;
  DuResult r;
  if (m_pszDefsDir.empty()) {
    r = DU_E_MISSING_DEF_BASE_DIR;
  } else if (m_pszAppID.empty()) {
    r = DU_E_MISSING_APPID;
  } else {
    char newest[kDuPathSize], current[kDuPathSize];
    r = GetNewestDefsInternal(newest, sizeof newest, m_pszDefsDir.c_str(), true);
    GetCurrentDefs(current, sizeof current);
    bool hasCurrent = current[0] != '\0';
    if (!DuSucceeded(r)) {
      Log("CDefUtils::UseNewestDefs() - Failed to retrieve newest defs.\n");
      // An application with no current set gets the general error, except for the two codes which
      // say that no earlier set could be restored.
      if (!hasCurrent && r != DU_E_MISSING_DEFS_NO_RECOVERY && r != DU_E_AUTH_FAILED_NO_RECOVERY) r = DU_E_GENERAL;
    } else if (hasCurrent && strcmp(current, newest) == 0) {
      DuStrCopy(dir, current, size);
      // SetDefs reads the registration again: still the same, it returns without writing; changed
      // meanwhile, it binds the application to the newest set.
      SetDefs(newest, true);
      result = true;
    } else if (dir != nullptr && strlen(newest) < static_cast<size_t>(size)) {
      if (SetDefs(newest, true)) {
        DuStrCopy(dir, newest, size);
        changed = true;
        result = true;
      } else {
        r = DU_E_GENERAL;
      }
    } else if (hasCurrent) {
      result = true;
    } else {
      r = DU_E_GENERAL;
    }
  }
  if (pbChanged != nullptr) *pbChanged = changed;
  // The set left behind may have lost its last user, so unused sets are cleaned up only after a
  // move.
  if (changed) CleanupUnusedDefSets();
  m_LastResult = r;
  return result;
}

bool CDefUtils::UseNewestDefs(bool* pbChanged) {
  char dir[kDuPathSize];
  return UseNewestDefs(dir, sizeof dir, pbChanged);
}

// Trailing slashes are removed on a copy because SetDefs compares paths as text. Passing false for
// bAllowMissing limits the choice to sets that already have an entry in usage.dat.
bool CDefUtils::SetCurrentDefs(const char* dir) {
  if (m_pszAppID.empty() || m_pszDefsDir.empty() || dir == nullptr) return false;
  char copy[kDuPathSize];
  DuStrCopy(copy, dir, sizeof copy);
  RemoveTrailingSlash(copy);
  return SetDefs(copy, false);
}

bool CDefUtils::SetDefs(const char* dir, bool bAllowMissing) {
  if (m_pszAppID.empty() || m_pszDefsDir.empty() || dir == nullptr) return false;
  // GetCurrentDefs reports an unregistered application as an error, which is normal here, so the
  // caller's m_LastResult is put back.
  DuResult saved = m_LastResult;
  char current[kDuPathSize];
  GetCurrentDefs(current, sizeof current);
  m_LastResult = saved;
  if (current[0] != '\0' && strcmp(current, dir) == 0) return true;
  return UpdateUsageFile(current[0] != '\0' ? current : nullptr, dir, bAllowMissing);
}

// Registers the application under the new set first and then removes it from the other sections,
// so a failure on the way does not leave it without a registration. Sections that become empty are
// dropped and their directories passed to RemoveUnusedDirectory. oldDir is used only for the log.
bool CDefUtils::UpdateUsageFile(const char* oldDir, const char* newDir, bool bAllowMissing) {
  if (newDir == nullptr || !PathExists(newDir)) return false;
  const mode_t defsMode = ModeOf(m_pszDefsDir, kFallbackMode);
  const std::string usage = UsagePath();
  struct stat st;
  // Must be known before the first write, which creates the file; only a file created here is
  // given the group and mode at the end.
  const bool usageExisted = lstat(usage.c_str(), &st) == 0;
  const std::string section = LastComponent(newDir);
  Log("CDefUtils::UpdateUsageFile(%s, %s) - start\n", oldDir != nullptr ? oldDir : "<null>", newDir);
  if (!defstore::IsSetDirName(section)) {
    Log("CDefUtils::UpdateUsageFile() - \"%s\" is not a definitions set name; returning false\n", section.c_str());
    return false;
  }
  char probe[kDuPathSize];
  // A count of 0 means the section is absent or has no entries, so no application uses that set
  // yet.
  if (!bAllowMissing &&
      defcompat::GetPrivateProfileSection(section.c_str(), probe, sizeof probe, usage.c_str()) == 0) {
    Log("CDefUtils::UpdateUsageFile() - GetPrivateProfileSection() failed; returning false\n");
    return false;
  }
  if (defcompat::WritePrivateProfileString(section.c_str(), m_pszAppID.c_str(), "1", usage.c_str()) != 1) {
    Log("CDefUtils::UpdateUsageFile() - WritePrivateProfileSection() failed; returning false\n");
    return false;
  }
  std::string names;
  // Without the list the old registrations cannot be found, so the new entry is taken back rather
  // than leaving the application in two sections.
  if (!ListSectionNames(usage.c_str(), &names)) {
    defcompat::WritePrivateProfileString(section.c_str(), m_pszAppID.c_str(), nullptr, usage.c_str());
    return false;
  }
  // The names follow one another, separated by zero bytes, and an empty name ends the walk. For an
  // empty list the string's own terminator is that end.
  for (const char* name = names.c_str(); *name != '\0'; name += strlen(name) + 1) {
    // Section names do not depend on case, so the section just written has to be skipped in
    // whatever case the file spells it.
    if (defcompat::CompareNoCase(name, section.c_str()) == 0) continue;
    std::string other = TrimBlanks(name);
    if (!defstore::IsSetDirName(other)) {
      Log("CDefUtils::UpdateUsageFile() - section \"%s\" is not a definitions set name; ignored\n", name);
      continue;
    }
    // A null value deletes the key, and a null key deletes the whole section. The file is
    // addressed with the name as listed, the directory with the trimmed one.
    defcompat::WritePrivateProfileString(name, m_pszAppID.c_str(), nullptr, usage.c_str());
    if (IsSectionEmpty(name, usage.c_str())) {
      defcompat::WritePrivateProfileString(name, nullptr, nullptr, usage.c_str());
      RemoveUnusedDirectory((m_pszDefsDir + "/" + other).c_str());
    }
  }
  // If this fails the call returns false, although the registration has been written and stays.
  if (!usageExisted) return ChangeUnixOwner(usage.c_str(), defsMode, false);
  return true;
}

// Removes the application's entry and then whatever no longer has a user. While other applications
// remain, only its former set may go, and not if it is the newest. After the last application the
// set goes even if it is the newest, followed by the configuration entries and the full clean-up.
bool CDefUtils::StopUsingDefs() {
  m_LastResult = DU_S_OK;
  if (m_pszDefsDir.empty()) {
    m_LastResult = DU_E_MISSING_DEF_BASE_DIR;
    return false;
  }
  if (m_pszAppID.empty()) {
    m_LastResult = DU_E_MISSING_APPID;
    return false;
  }
  std::string section;
  if (!FindAppSection(&section)) {
    m_LastResult = DU_E_APPID_NOT_REGISTERED;
    return false;
  }
  const std::string usage = UsagePath();
  if (defcompat::WritePrivateProfileString(section.c_str(), m_pszAppID.c_str(), nullptr, usage.c_str()) != 1) {
    m_LastResult = DU_E_GENERAL;
    return false;
  }
  // True only when no other application is listed under the set and its empty section could be
  // removed; otherwise the directory is kept.
  bool unused = IsSectionEmpty(section.c_str(), usage.c_str()) &&
                defcompat::WritePrivateProfileString(section.c_str(), nullptr, nullptr, usage.c_str()) == 1;
  const std::string setDir = m_pszDefsDir + "/" + section;
  if (DataFileIsEmpty(usage.c_str())) {
    if (unused) DeleteDefsAndDirectory(setDir.c_str(), false);
    // This comes before the test of the default configuration file, so that a file holding nothing
    // but this section can be found empty and deleted.
    DeleteMicroDefsSection();
    struct stat st;
    if (m_bUsingDefaultConfig && lstat(kDefUtilsDefaultConf, &st) == 0 && DataFileIsEmpty(kDefUtilsDefaultConf)) {
      Log("CDefUtils::StopUsingDefs() - DeletFile(%s)\n", kDefUtilsDefaultConf);
      m_objDuTx.DuDeleteFile(kDefUtilsDefaultConf);
    }
    FullCleanup();
  } else if (unused && !DefsDirIsNewest(setDir.c_str())) {
    DeleteDefsAndDirectory(setDir.c_str(), false);
  }
  return true;
}

void CDefUtils::DeleteMicroDefsSection() {
  std::string section = m_bHasDefsType ? "korvdata-" + m_pszDefsType + "-microdefs" : m_pszSharedMicroDefsSection;
  std::string config = UtilitiesConfigFile();
  struct stat st;
  // The file is tested first so that a removal is not tried on a configuration file that does not
  // exist.
  if (lstat(config.c_str(), &st) == 0)
    defcompat::WritePrivateProfileString(section.c_str(), nullptr, nullptr, config.c_str());
}

// Deletes the named section with all its keys and does not test whether it is empty, so the caller
// must be sure the section can go. A null section is only logged.
void CDefUtils::RemoveEmptyKey(const char* section) {
  std::string config = UtilitiesConfigFile();
  struct stat st;
  if (section != nullptr && lstat(config.c_str(), &st) == 0)
    defcompat::WritePrivateProfileString(section, nullptr, nullptr, config.c_str());
  Log("CDefUtils::RemoveEmptyKey(%s) - returning void\n", section != nullptr ? section : "<null>");
}

// Only builds the path of trigger.dat and does not create the file. An empty notify directory is
// looked up once more, and anything but DU_S_OK from that lookup counts as failure.
bool CDefUtils::GetNewDefsNotifyFile(char* path, int size) {
  if (path == nullptr || (m_pszNewDefsNotifyDir.empty() && SetNewDefsNotifyDir() != DU_S_OK)) {
    m_LastResult = DU_E_GENERAL;
    return false;
  }
  DuStrCopy(path, (m_pszNewDefsNotifyDir + "/trigger.dat").c_str(), size);
  m_LastResult = DU_S_OK;
  return true;
}

// Creates the definitions directory below BaseDir, read from the caller's configuration file if it
// exists, else from the product's. New directories down to BaseDir get mode 0755 and no group
// change; those below it get the store's group and 0770. m_pszDefsDir changes only when both steps
// succeed.
bool CDefUtils::CreateNewDefsLoc() {
  const char* file = (m_pszConfigFile != nullptr && m_objDuTx.DuFileExists(m_pszConfigFile)) ? m_pszConfigFile
                                                                                             : kDefUtilsProductConf;
  char base[kDuPathSize] = "";
  if (defcompat::GetPrivateProfileString("Korvalis Shared", "BaseDir", "", base, sizeof base, file) == 0) return false;
  if (strlen(base) >= 4061 || !CreateFullPath(base, false, false)) return false;
  std::string dir = std::string(base) + "/" + (m_bHasDefsType ? m_pszDefsTypeSubDir : std::string("virusdefs"));
  if (!CreateFullPath(dir.c_str(), true, false)) return false;
  m_pszDefsDir = dir;
  return true;
}

// Creates the missing directories from the top down by calling itself for the parent. With only
// "/a" present, "/a/b/c" makes "/a/b" and then "/a/b/c". Directories that exist already keep their
// owner and mode.
bool CDefUtils::CreateFullPath(const char* path, bool bSetGroup, bool bInheritMode) {
  if (path == nullptr || *path == '\0') return false;
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (PathExists(target.c_str())) return true;
  char parent[kDuPathSize];
  DuStripFileName(parent, target.c_str());
  // The recursion ends where stripping gives nothing or the same path again, as at the root;
  // neither can be created.
  if (parent[0] == '\0' || target == parent) return false;
  if (!CreateFullPath(parent, bSetGroup, bInheritMode)) return false;
  bool created = mkdir(target.c_str(), 0755) == 0;
  struct stat st;
  // Another process may have made it meanwhile; a directory is all we need.
  if (!created && !(errno == EEXIST && lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return false;
  if (bSetGroup) {
    // The parent was handled first, so an inherited mode passes down from one new directory to the
    // next.
    mode_t mode = bInheritMode ? ModeOf(parent, kFallbackMode) : 0770;
    if (!ChangeUnixOwner(target.c_str(), mode, true)) {
      // Only a directory made by this call is removed again, not one another process made. Parents
      // created on the way stay.
      if (created) rmdir(target.c_str());
      return false;
    }
    return true;
  }
  // mkdir's mode is reduced by the process umask, so 0755 is set again explicitly.
  defstore::ScopedFd fd(defstore::OpenBelow(m_pszDefsDir, target, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0 || fchmod(fd.get(), 0755) != 0) {
    Log("CDefUtils::CreateFullPath() - chmod(%s) failed, errno %d\n", target.c_str(), errno);
    return false;
  }
  return true;
}

// Gives one file or directory to the store's group and sets its mode, keeping the owner. Type and
// link count are read from the open descriptor, so they describe the same object that is then
// changed. If the group does not exist, nothing is touched.
bool CDefUtils::ChangeUnixOwner(const char* path, unsigned int mode, bool bDirectory) const {
  gid_t group;
  if (!defstore::LookupGroup(kDefsGroup, &group)) {
    Log("CDefUtils::ChangeUnixOwner() - avdefs group doesn't exist - failure\n");
    return false;
  }
  if (path == nullptr) return false;
  // Owner and mode change through a descriptor that is never a link.
  defstore::ScopedFd fd(defstore::OpenBelow(m_pszDefsDir, path, O_RDONLY | (bDirectory ? O_DIRECTORY : 0)));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
  if (bDirectory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // A set file has one name. A second one, a hard link planted by a member
  // of the group, may lead to any file of the system, which would then be
  // given to the group.
  if (!bDirectory && st.st_nlink > 1) {
    Log("CDefUtils::ChangeUnixOwner() - %s has more than one name; left as it is\n", path);
    return false;
  }
  if (fchown(fd.get(), st.st_uid, group) != 0) return false;
  // A file loses the execute bits of owner and group: 0770 becomes 0660. A directory keeps its
  // nine permission bits but gets no set-group-ID or sticky bit: 02770 becomes 0770.
  return fchmod(fd.get(), bDirectory ? (mode & 0777) : (mode & 0667)) == 0;
}

// Gives a directory the mode of its parent, and the regular files directly in it the same mode and
// the store's group. Subdirectories are not entered. Failures are logged and the work goes on,
// since there is no return value.
void CDefUtils::RestoreDirPermissions(const char* dir) {
  if (dir == nullptr) return;
  char parent[kDuPathSize];
  DuStripFileName(parent, dir);
  const mode_t mode = ModeOf(parent, 0770);
  if (!ChangeUnixOwner(dir, mode, true)) Log("CDefUtils::RestoreDirPermissions() - failed on %s\n", dir);
  gid_t group;
  if (!defstore::LookupGroup(kDefsGroup, &group)) return;
  defstore::ScopedFd dirFd(defstore::OpenBelow(m_pszDefsDir, dir, O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) return;
  // fdopendir takes over the descriptor it gets and closedir closes it, so the listing works on a
  // duplicate while dirFd stays valid for fstatat and openat.
  int copy = fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) close(copy);
    return;
  }
  while (struct dirent* entry = readdir(listing)) {
    struct stat st;
    // Links, subdirectories and special files are passed over without being opened or logged.
    if (fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The entry may have changed since fstatat, so the checks are repeated on the open file.
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on a pipe.
    defstore::ScopedFd file(openat(dirFd.get(), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // A file with a second name may be any file of the system: not ours to give.
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
        fchown(file.get(), st.st_uid, group) != 0 || fchmod(file.get(), mode & 0667) != 0)
      Log("CDefUtils::RestoreDirPermissions() - failed on %s/%s\n", dir, entry->d_name);
  }
  closedir(listing);
}
