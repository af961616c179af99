// Walks over the files of a definition set, by its catalog or by its
// directory, calling one file callback per file, and the callbacks that copy,
// delete, test and fix those files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/profilenames.h"

namespace {

// ReadCatalogSection starts with 2048 bytes and adds 1024 per attempt, up to and including
// 1048576.
constexpr int kFirstSectionBuffer = 2048;
constexpr int kSectionGrowth = 1024;
constexpr int kMaxSectionBuffer = 1048576;
using defnames::kCommonHubSection;
// When this section cannot be read, ProcessCatalogFiles tries kIntelSection in its place.
constexpr char kWinNtSection[] = "Binary Hub Files - WinNT Intel";
constexpr char kIntelSection[] = "Binary Hub Files - Intel";
// ProcessAllDefFiles asks for at least one of these, not all of them, before it accepts a
// directory as holding definitions.
constexpr const char* kMarkerFiles[] = {"virscan1.dat", "virscant.dat", "hub.scr", "cur.scr"};

// Passing a null pointer to a %s conversion is undefined, and the log lines run before the
// arguments are checked.
const char* OrNull(const char* text) { return text != nullptr ? text : "<null>"; }

// A catalog line's file name: its last component, cut at a line break and
// trimmed of blanks.
std::string CatalogFileName(const char* line) {
  char buffer[4096];
  DuStrCopy(buffer, line, sizeof buffer);
  std::string name = DuFindFileName(buffer, true);
  // The order matters: for " hub.scr \r\n" the cut at the line break leaves " hub.scr \r",
  // dropping the carriage return leaves " hub.scr ", and the trim then yields "hub.scr".
  size_t cut = name.find('\n');
  if (cut != std::string::npos) name.erase(cut);
  while (!name.empty() && name.back() == '\r') name.pop_back();
  size_t first = name.find_first_not_of(" \t");
  size_t last = name.find_last_not_of(" \t");
  // A line of nothing but blanks gives an empty name; without this test, first would be npos and
  // substr() would throw.
  return first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
}

// Gives the permission bits of the directory that holds the path, not of the path itself. 07777
// drops the file type but keeps the set-id and sticky bits; 0775 stands in when the directory
// cannot be read.
mode_t DirectoryMode(const char* path) {
  char dir[kDuPathSize];
  DuStripFileName(dir, path);
  struct stat st;
  return stat(dir, &st) == 0 ? (st.st_mode & 07777) : 0775;
}

}  // namespace

// On DU_S_OK the caller owns *lines and must free() it. On every other result *lines is left as it
// was, so callers should start with a null pointer.
DuResult CDefUtils::ReadCatalogSection(const char* iniPath, const char* section, char** lines) const {
  if (iniPath == nullptr || section == nullptr || lines == nullptr) return DU_E_INVALID_PARAMETER;
  for (int size = kFirstSectionBuffer;; size += kSectionGrowth) {
    // A section that does not fit the largest buffer is reported as a format error rather than
    // returned cut short.
    if (size > kMaxSectionBuffer) return DU_E_FILE_FORMAT;
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) return DU_E_MEM_ALLOC;
    defcompat::DWORD n = defcompat::GetPrivateProfileSection(section, buffer, static_cast<defcompat::DWORD>(size), iniPath);
    // The profile call reports a list that did not fit by returning the buffer size less two, 2046
    // for the first buffer. A section of exactly that length looks the same and just costs one
    // more attempt.
    if (n == static_cast<defcompat::DWORD>(size - 2)) {
      free(buffer);
      continue;
    }
    // A section that is absent and one without entries both come back as 0, so both are reported
    // as DU_E_EMPTY_SECTION.
    if (n == 0) {
      free(buffer);
      return DU_E_EMPTY_SECTION;
    }
    *lines = buffer;
    return DU_S_OK;
  }
}

// Reads the section's lines, turns each into a path below dir and hands it to the callback until
// one returns false. The callback decides what happens to the file; context is passed through
// untouched.
DuResult CDefUtils::ProcessCatalogFiles(FileCallback callback, const char* dir, const char* section, void* context,
                                        const char* catalogDir) const {
  Log("CDefUtils::ProcessCatalogFiles(pszDir: %s, pszSectionName: %s, pszCatalogDir: %s) - start\n", OrNull(dir),
      OrNull(section), OrNull(catalogDir));
  if (callback == nullptr || dir == nullptr || section == nullptr) return DU_E_INVALID_PARAMETER;
  char catalog[kDuPathSize];
  // catalogDir changes just where catalog.dat is read from. File paths are still built on dir, so
  // one set's catalog can be applied to files in another directory.
  DuStrCopy(catalog, catalogDir != nullptr ? catalogDir : dir, 4096);
  if (!DuAppendFileName(catalog, "catalog.dat", 4096) || !m_objDuTx.DuFileExists(catalog)) {
    Log("%s does not exist, return failure.\n", catalog);
    return DU_E_MISSING_CATALOG_FILE;
  }
  char* lines = nullptr;
  DuResult read = ReadCatalogSection(catalog, section, &lines);
  // The common section is mandatory: even an empty one is an error here, while other sections may
  // be empty.
  if (read != DU_S_OK && strcmp(section, kCommonHubSection) == 0) {
    Log("CDefUtils::ProcessCatalogFiles - error reading the %s section.\n", section);
    return DU_E_FILE_FORMAT;
  }
  if (read != DU_S_OK && strcmp(section, kWinNtSection) == 0) read = ReadCatalogSection(catalog, kIntelSection, &lines);
  DuResult result = DU_S_OK;
  // Reached for an empty section other than the common one. result stays DU_S_OK and the callback
  // is not called at all.
  if (read == DU_E_EMPTY_SECTION) {
    Log("CDefUtils::ProcessCatalogFiles - the section %s was found, but had no entries in it.\n", section);
    Log("CDefUtils::ProcessCatalogFiles - trusting catalog.dat - if the section has no entries, consider it a "
        "success case\n");
  } else if (read != DU_S_OK) {
    Log("CDefUtils::ProcessCatalogFiles - processing error while reading the section %s .\n", section);
    result = DU_E_FILE_FORMAT;
  } else {
    int number = 0;
    // The buffer holds NUL-terminated strings one after another, closed by an empty one. For
    // "a.dat", "b.dat" the pointer moves 6 bytes each time and then stands on the closing NUL. A
    // line that begins with a line break also ends the walk.
    for (const char* line = lines; *line != '\0' && *line != '\n' && *line != '\r'; line += strlen(line) + 1) {
      ++number;
      std::string path = std::string(dir) + "/" + CatalogFileName(line);
      // 4095 characters leave room for the terminator in a 4096-byte buffer.
      if (path.size() >= 4096) path.resize(4095);
      if (!(this->*callback)(path.c_str(), context)) {
        // The callback returns a plain bool, so the cancel flag is what tells a cancelled walk
        // from a failed one.
        if (m_bCancelled != 0) {
          Log("%s: Processing File: %s  line %d ends, due to cancel request \n", "ProcessCatalogFilesConst",
              path.c_str(), number);
          result = DU_E_GLOBAL_CANCELED;
        } else {
          result = DU_E_GENERAL;
        }
        break;
      }
    }
  }
  // lines is still null when no section was read, and free() accepts null.
  free(lines);
  Log("CDefUtils::ProcessCatalogFiles(): returning %s\n", GetResultString(result));
  return result;
}

// Works from what the directory contains instead of a catalog, so files the catalog does not list
// are visited too. It does not descend into subdirectories.
bool CDefUtils::ProcessAllDefFiles(FileCallback callback, const char* dir, void* context, bool bRequireMarkers) const {
  Log("CDefUtils::ProcessAllDefFiles in this folder( %s ) - start.\n", OrNull(dir));
  if (callback == nullptr || dir == nullptr) return false;
  if (bRequireMarkers) {
    bool any = false;
    for (const char* marker : kMarkerFiles) {
      std::string path = std::string(dir) + "/" + marker;
      bool exists = m_objDuTx.DuFileExists(path.c_str());
      Log("m_objDuTx.DuFileExists ( %s ) returned %s.\n", path.c_str(), exists ? "true" : "false");
      // There is no early exit at the first hit, so the log shows the state of all the markers.
      any |= exists;
    }
    if (!any) {
      Log("VIRSCAN1.DAT, VIRSCANT.DAT, HUB.SCR, & CUR.SCR all missing, returned false.\n");
      return false;
    }
  }
  Log("%s: About to FindFirstFile()\n", "ProcessAllDefFilesConst");
  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = m_objDuTx.DuFindFirstFile((std::string(dir) + "/*.*").c_str(), &data);
  if (search == defcompat::INVALID_HANDLE_VALUE) {
    Log("Failed to retrieve the first file, returned false.\n");
    return false;
  }
  bool complete = true;
  int number = 0;
  do {
    Log("%s Examining %s\n", "ProcessAllDefFilesConst", data.cFileName);
    // In a do-while loop, continue jumps to the FindNextFile() condition, so the search still
    // advances. The lock file inlock.dat is never given to a callback.
    if ((data.dwFileAttributes & defcompat::FILE_ATTRIBUTE_DIRECTORY) || strcmp(data.cFileName, "inlock.dat") == 0)
      continue;
    std::string path = std::string(dir) + "/" + data.cFileName;
    Log("%s: Processing File: %s  line %d\n", "ProcessAllDefFilesConst", path.c_str(), ++number);
    if (!(this->*callback)(path.c_str(), context)) {
      complete = false;
      break;
    }
  } while (defcompat::FindNextFile(search, &data));
  // Reached after a break as well, so the search handle is closed whether or not the callback
  // stopped the walk.
  defcompat::FindClose(search);
  Log("CDefUtils::ProcessAllDefFiles in this folder - end, returning: %s.\n", complete ? "success" : "failure");
  return complete;
}

// Returns true even when the deletion fails, so one stubborn file does not end the walk. A caller
// that wants to know passes a DeleteRecord and reads its success member; a null context is
// allowed.
bool CDefUtils::DeleteFileCallback(const char* path, void* context) const {
  // Both calls refuse a link as the last component: a link planted in the
  // store is removed as a link, never followed.
  m_objDuTx.DuSetFileAttributes(path, defcompat::FILE_ATTRIBUTE_NORMAL);
  if (!m_objDuTx.DuDeleteFile(path)) {
    Log("CDefUtils::DeleteFileCallback - Unable to delete file: %s \n", path);
    if (context != nullptr) static_cast<DeleteRecord*>(context)->success = false;
  }
  Log("CDefUtils::DeleteFileCallback - end\n");
  return true;
}

// Here the first argument is a search pattern, not a single file. This lets one catalog walk
// remove several matching files per entry.
bool CDefUtils::DeleteFilesCallback(const char* pattern, void* context) const {
  Log("CDefUtils::DeleteFilesCallback - start, FilePattern = %s\n", pattern);
  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = m_objDuTx.DuFindFirstFile(pattern, &data);
  // No match means there is nothing to delete, which counts as success.
  if (search == defcompat::INVALID_HANDLE_VALUE) return true;
  char dir[kDuPathSize];
  // The search returns bare names, so the pattern's directory has to be put back in front of them.
  DuStripFileName(dir, pattern);
  do {
    if (data.dwFileAttributes & defcompat::FILE_ATTRIBUTE_DIRECTORY) continue;
    DeleteFileCallback((std::string(dir) + "/" + data.cFileName).c_str(), context);
  } while (defcompat::FindNextFile(search, &data));
  defcompat::FindClose(search);
  Log("CDefUtils::DeleteFilesCallback, always return true - end.\n");
  return true;
}

// The context must be a CopyFilesRecord with a destination set; without one the walk stops at the
// first file.
bool CDefUtils::CopyFilesCallback(const char* source, void* context) const {
  Log("CDefUtils::CopyFilesCallback - start. \n");
  auto* record = static_cast<CopyFilesRecord*>(context);
  if (record == nullptr || record->destination[0] == '\0') {
    Log("Destination is either null or empty, returns false .\n");
    return false;
  }
  char buffer[kDuPathSize];
  DuStrCopy(buffer, source, sizeof buffer);
  std::string name = DuFindFileName(buffer, true);
  struct stat st;
  // The copied file takes the mode of the destination directory, not that of its source; it is
  // applied through ChangeUnixOwner after the copy.
  mode_t mode = stat(record->destination, &st) == 0 ? (st.st_mode & 07777) : 0775;
  std::string target = std::string(record->destination) + "/" + name;
  // In overwrite mode an existing target is removed first, so the copy does not write into the old
  // file.
  if (record->overwrite && m_objDuTx.DuFileExists(target.c_str())) m_objDuTx.DuDeleteFile(target.c_str());
  Log("CDefUtils::CopyFilesCallback - source: %s, destination: %s\n", source, target.c_str());
  bool result;
  if (m_objDuTx.DuCopyFile(source, target.c_str(), !record->overwrite)) {
    struct stat from;
    if (stat(source, &from) == 0) {
      // Carries over access and modification times, in the order utimensat() expects. Its result
      // is not used: a copy with newer times still counts as copied.
      struct timespec times[2] = {from.st_atim, from.st_mtim};
      utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    ChangeUnixOwner(target.c_str(), mode, false);
    result = true;
  } else {
    Log("CDefUtils::CopyFilesCallback - CopyFile failed. \n");
    record->allCopied = false;
    // A failed copy ends the walk in overwrite mode. Otherwise the walk goes on to the next file
    // and allCopied alone records the failure.
    result = !record->overwrite;
  }
  if (m_bCancelled != 0) m_objDuTx.DuDeleteFile(target.c_str());
  Log("CDefUtils::CopyFilesCallback - end, returning: %s. \n", result ? "success" : "failure");
  return result;
}

// missing, when given, must point to at least kDuPathSize bytes. Returning false stops the walk,
// so the buffer ends up with the first absent file.
bool CDefUtils::FileExistsCallback(const char* path, void* missing) const {
  if (m_objDuTx.DuFileExists(path)) {
    Log("CDefUtils::FileExistsCallback (%s) - end, returning true\n", path);
    return true;
  }
  if (missing != nullptr) DuStrCopy(static_cast<char*>(missing), path, kDuPathSize);
  Log("CDefUtils::FileExistsCallback ( %s ) - end, returning false\n", path);
  return false;
}

// Gives a file the mode of its own directory. A false result from ChangeUnixOwner ends the walk.
bool CDefUtils::ChangeUnixPermissionsCallback(const char* path, void* /*context*/) const {
  Log("CDefUtils::ChangeUnixPermissionsCallback - start. \n");
  return ChangeUnixOwner(path, DirectoryMode(path), false);
}
