// Removing what the store no longer needs, as far as registration and the
// last application's departure require it: a set directory tree, one set
// whose last user left, every unused set, and the whole store. A set is
// protected while "definfo.dat" names it in CurDefs or LastDefs; it is used
// while its "usage.dat" section has an entry. Removal walks directories
// through descriptors and never descends through a link.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/storefs.h"
#include "definitions/profilenames.h"

namespace {

using defstore::TrimBlanks;

// Temporary directories of an update younger than this may still be in use.
constexpr time_t kObsoleteTempAge = 1800;

using defnames::kKeyMissing;

// The length test keeps "/" itself from becoming empty; "/a//" becomes "/a".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// lstat() makes a dangling link count as existing, where stat() would report nothing there.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Finds the first section in file order that has a non-empty value for the key, and returns its
// name. Once the arguments have passed, a false result leaves section as an empty string if size
// is above 0.
bool CDefUtils::GetSectionNameFromKey(char* section, int size, const char* key, const char* iniPath) {
  Log("CDefUtils::GetSectionNameFromKey - start.\n");
  if (iniPath == nullptr || !m_objDuTx.DuFileExists(iniPath)) {
    Log(" %s does not exist, function prematurely exits.\n", iniPath != nullptr ? iniPath : "<null>");
    return false;
  }
  if (section == nullptr || key == nullptr) {
    Log("CDefUtils::GetSectionNameFromKey, pszSection is NULL, returning false");
    return false;
  }
  if (size > 0) *section = '\0';
  // Sections of the usage file name set directories; others are not trusted.
  const char* leaf = strrchr(iniPath, '/');
  // The rule depends on the file's name, compared without regard to case: "/x/Usage.DAT" is
  // treated as the usage file too.
  const bool setNamesOnly = strcasecmp(leaf != nullptr ? leaf + 1 : iniPath, "usage.dat") == 0;
  std::string names;
  if (!ListSectionNames(iniPath, &names)) return false;
  // names packs the section names with a NUL after each; an empty name marks the end.
  for (const char* name = names.c_str(); *name != '\0'; name += strlen(name) + 1) {
    char value[kDuPathSize];
    defcompat::GetPrivateProfileString(name, key, kKeyMissing, value, sizeof value, iniPath);
    // An empty value and an absent key are treated alike. The lookup above uses the name as the
    // file has it, while the caller receives it trimmed.
    if (value[0] == '\0' || strcmp(value, kKeyMissing) == 0) continue;
    std::string trimmed = TrimBlanks(name);
    // An unsuitable name does not end the search; a later section may still match.
    if (setNamesOnly && !defstore::IsSetDirName(trimmed)) {
      Log("CDefUtils::GetSectionNameFromKey() - section \"%s\" is not a definitions set name; ignored\n", name);
      continue;
    }
    DuStrCopy(section, trimmed.c_str(), size);
    Log("CDefUtils::GetSectionNameFromKey(%s) - end, returning true\n", section);
    return true;
  }
  Log("CDefUtils::GetSectionNameFromKey - end, failed to get section name: (null) matching key: %s.\n", key);
  return false;
}

// Splits the path into parent and leaf, opens the parent and removes the leaf relative to that
// descriptor. A null or empty path is refused, so it can never turn into the current directory.
bool CDefUtils::DeleteDefsAndDirectory(const char* dir, bool bOnlyWithMarkers) {
  if (dir == nullptr || *dir == '\0') return false;
  std::string path = WithoutTrailingSlashes(dir);
  size_t slash = path.rfind('/');
  // "set" gives parent ".", "/set" gives "/", and "/a/set" gives "/a". The middle case needs its
  // own branch, since substr(0, 0) would leave an empty parent.
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  defstore::ScopedFd parentFd(defstore::OpenBelow(m_pszDefsDir, parent, O_RDONLY | O_DIRECTORY));
  // With no parent there is nothing left to remove, which is the wanted end state. errno must be
  // read before another call can change it.
  if (parentFd.get() < 0) return errno == ENOENT;
  bool removed = defstore::RemoveTreeAt(parentFd.get(), leaf.c_str(), bOnlyWithMarkers);
  Log(removed ? "CDefUtils::DeleteDefsAndDirectory() - RemoveDirectory() succeeded\n"
              : "CDefUtils::DeleteDefsAndDirectory() - RemoveDirectory() failed\n");
  return removed;
}

bool CDefUtils::DeleteAllDefs(const char* dir, bool bOnlyWithMarkers) {
  DeleteRecord record;
  // DeleteFileCallback never stops the walk, so false here means it did not start: a null dir, no
  // marker file when they are required, or a failed search. Subdirectories and inlock.dat stay.
  bool walked = ProcessAllDefFiles(&CDefUtils::DeleteFileCallback, dir, &record, bOnlyWithMarkers);
  if (!walked && m_bCancelled != 0) m_LastResult = DU_E_GLOBAL_CANCELED;
  return walked;
}

void CDefUtils::CleanupObsoleteTempDirs() {
  if (m_pszDefsDir.empty()) {
    Log("CDefUtils::CleanupObsoleteTempDirs() - virus defs directory is not set, returning\n");
    return;
  }
  // The search looks at links themselves: a link named like a temporary
  // directory is no directory here, and the removal never follows one.
  std::vector<std::string> temps;
  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = m_objDuTx.DuFindFirstFile((m_pszDefsDir + "/tmp*").c_str(), &data);
  if (search != defcompat::INVALID_HANDLE_VALUE) {
    // Names are collected first and removed after the search is closed, so the store is not
    // changed while it is being listed.
    do {
      if (data.dwFileAttributes & defcompat::FILE_ATTRIBUTE_DIRECTORY) temps.emplace_back(data.cFileName);
    } while (defcompat::FindNextFile(search, &data));
    defcompat::FindClose(search);
  }
  if (temps.empty()) {
    Log("CDefUtils::CleanupObsoleteTempDirs() - no temp directories found, returning\n");
    return;
  }
  const time_t now = time(nullptr);
  for (const std::string& name : temps) {
    std::string dir = m_pszDefsDir + "/" + name;
    struct stat st;
    // Looked at afresh, because the entry may have gone or been replaced since the search.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // An age of exactly 1800 seconds is kept and 1801 is removed; a time in the future gives a
    // negative age and is kept. The time is that of the directory itself, which changes when
    // entries are added or removed in it, not when a file inside is written to.
    if (now - st.st_mtime <= kObsoleteTempAge) {
      Log("CDefUtils::CleanupObsoleteTempDirs() - temp directory %s is less than or equal to 30 mins old, not "
          "deleting\n",
          dir.c_str());
      continue;
    }
    Log("CDefUtils::CleanupObsoleteTempDirs() - deleting temp directory %s as it is obsolete\n", dir.c_str());
    DeleteDefsAndDirectory(dir.c_str(), false);
  }
}

// True for the set in LastDefs as well as the one in CurDefs, so both are protected from removal
// by RemoveUnusedDirectory.
bool CDefUtils::DefsDirIsNewest(const char* dir) {
  if (dir == nullptr || m_pszDefsDir.empty()) return false;
  std::string path = dir;
  if (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  // The names are compared without the directory, and trimmed on both sides, because blanks around
  // a value in definfo.dat would otherwise leave a set unprotected.
  std::string name = TrimBlanks(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name == TrimBlanks(ReadDefInfoKey("CurDefs"))) return true;
  std::string last = TrimBlanks(ReadDefInfoKey("LastDefs"));
  Log("CDefUtils::DefsDirIsNewest() - LAST_DEFS is %s.\n", last.c_str());
  return name == last;
}

// A usage file that is null or absent counts as having no entries, so the set is regarded as
// unused. The fixed buffer is enough for long sections, as nothing but a count of zero matters.
bool CDefUtils::IsSectionEmpty(const char* section, const char* usagePath) {
  if (usagePath == nullptr || !Exists(usagePath)) return true;
  char list[kDuPathSize];
  return defcompat::GetPrivateProfileSection(section, list, sizeof list, usagePath) == 0;
}

// A null path is not called empty, but an absent file is.
bool CDefUtils::DataFileIsEmpty(const char* path) {
  if (path == nullptr) return false;
  if (!Exists(path)) return true;
  char names[1024];
  return defcompat::GetPrivateProfileSectionNames(names, sizeof names, path) == 0 || names[0] == '\0';
}

// A set goes when three tests agree: definfo.dat does not name it, its name is that of a
// definitions set, and usage.dat holds no entry for it. The protection test comes first, so a
// current set stays even with no users.
void CDefUtils::RemoveUnusedDirectory(const char* dir) {
  if (dir == nullptr) return;
  if (DefsDirIsNewest(dir)) {
    Log("CDefUtils::RemoveUnusedDirectory() - dir in definfo.dat; skipping delete request; returning void\n");
    return;
  }
  std::string path = WithoutTrailingSlashes(dir);
  size_t slash = path.rfind('/');
  std::string name = TrimBlanks(slash == std::string::npos ? path : path.substr(slash + 1));
  if (!defstore::IsSetDirName(name)) {
    Log("CDefUtils::RemoveUnusedDirectory() - \"%s\" is not a definitions set name; not removed\n", name.c_str());
    return;
  }
  std::string usage = UsagePath();
  // Without a usage file nobody is registered, so the set may go.
  if (!Exists(usage) || IsSectionEmpty(name.c_str(), usage.c_str())) DeleteDefsAndDirectory(path.c_str(), false);
}

// The result says whether the store could be examined, not whether a set was removed; an empty
// store is a success.
bool CDefUtils::CleanupUnusedDefSets() {
  if (m_pszDefsDir.empty()) {
    Log("Missing Defsdir, exiting.\n");
    m_LastResult = DU_E_MISSING_DEF_BASE_DIR;
    return false;
  }
  if (!PathExists(m_pszDefsDir.c_str())) return false;
  if (DirIsEmpty(m_pszDefsDir.c_str())) return true;
  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = m_objDuTx.DuFindFirstFile((m_pszDefsDir + "/*").c_str(), &data);
  if (search == defcompat::INVALID_HANDLE_VALUE) {
    Log("CDefUtils::CleanupUnusedDefSets() - Failed to retrieve the first file, returned.\n");
    return false;
  }
  std::vector<std::string> candidates;
  do {
    const char* name = data.cFileName;
    // The store also holds other directories, such as incoming and the hubs; the name tests keep
    // them off the list.
    if ((data.dwFileAttributes & defcompat::FILE_ATTRIBUTE_DIRECTORY) && IsNumeric(name, true) &&
        defstore::IsSetDirName(name))
      candidates.emplace_back(name);
  } while (defcompat::FindNextFile(search, &data));
  defcompat::FindClose(search);
  // The search is closed by now, so removals cannot disturb it. Each candidate still goes through
  // the protection and usage tests.
  for (const std::string& name : candidates) RemoveUnusedDirectory((m_pszDefsDir + "/" + name).c_str());
  return true;
}

// Removes the set named in CurDefs without asking whether it is in use, unlike
// RemoveUnusedDirectory. LastDefs is not touched.
void CDefUtils::DeleteNewestDefs() {
  std::string current = ReadDefInfoKey("CurDefs");
  if (current == kKeyMissing) return;
  current = TrimBlanks(current);
  // The value is text from a file and becomes part of a path to delete, so it has to pass the name
  // check before it is joined.
  if (!defstore::IsSetDirName(current)) {
    Log("CDefUtils::DeleteNewestDefs() - CurDefs \"%s\" is not a definitions set name; ignored\n", current.c_str());
    return;
  }
  std::string dir = m_pszDefsDir + "/" + current;
  if (PathExists(dir.c_str())) DeleteDefsAndDirectory(dir.c_str(), false);
}

// A file that cannot be deleted is logged and the rest are still tried; the caller is told
// nothing.
void CDefUtils::DeleteDBFiles() {
  std::string catalog = m_pszDefsDir + "/Cat.DB";
  if (Exists(catalog) && !m_objDuTx.DuDeleteFile(catalog.c_str()))
    Log("CDefUtils::DeleteDBFiles() - Delete file %s failed\n", catalog.c_str());
  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = m_objDuTx.DuFindFirstFile((m_pszDefsDir + "/umcat_*.db").c_str(), &data);
  if (search == defcompat::INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & defcompat::FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string path = m_pszDefsDir + "/" + data.cFileName;
    if (!m_objDuTx.DuDeleteFile(path.c_str())) Log("CDefUtils::DeleteDBFiles() - Delete file %s failed\n", path.c_str());
  } while (defcompat::FindNextFile(search, &data));
  defcompat::FindClose(search);
}

void CDefUtils::FullCleanup() {
  if (m_pszDefsDir.empty()) return;
  const std::string defs = m_pszDefsDir;
  // Must come before definfo.dat is deleted, because the name of the current set is read from it.
  DeleteNewestDefs();
  m_objDuTx.DuDeleteFile((defs + "/definfo.dat").c_str());
  m_objDuTx.DuDeleteFile((defs + "/usage.dat").c_str());
  // The true flag asks for marker files before removal; the directories below are removed without
  // that condition.
  DeleteDefsAndDirectory((defs + "/incoming").c_str(), true);
  DeleteDefsAndDirectory((defs + "/binhub").c_str(), false);
  DeleteDefsAndDirectory((defs + "/texthub").c_str(), false);
  DeleteTmpDirs(defs.c_str());
  if (Exists(defs + "/tflock.dat")) unlink((defs + "/tflock.dat").c_str());
  DeleteDefsAndDirectory((defs + "/newdefs-trigger").c_str(), false);
  // These files are removed for a store without a definitions type and left alone in a typed one.
  if (!m_bHasDefsType) DeleteDBFiles();
  // rmdir() removes an empty directory and nothing else, so a set or file left behind keeps the
  // store in place. That is logged and not treated as an error.
  bool removed = rmdir(defs.c_str()) == 0;
  Log(removed ? "CDefUtils::FullCleanUp() - RemoveDirectory() succeeded\n"
              : "CDefUtils::FullCleanup() - RemoveDirectory() failed\n");
  if (m_bHasDefsType) {
    // A typed store lies one level deeper: for "/a/defs/type" this tries "/a/defs" as well. It
    // stays if it still has other entries.
    size_t slash = defs.rfind('/');
    if (slash != std::string::npos) {
      removed = rmdir(defs.substr(0, slash).c_str()) == 0;
      Log(removed ? "CDefUtils::FullCleanUp() - RemoveDirectory() succeeded\n"
                  : "CDefUtils::FullCleanup() - RemoveDirectory() failed\n");
    }
  }
  // Cleared last, since DeleteDefsAndDirectory uses the member throughout the cleanup. Afterwards
  // a second FullCleanup returns at once and CleanupUnusedDefSets reports a missing base
  // directory.
  m_pszDefsDir.clear();
}
