// Folder and extension exclusions: the administrator's process-wide set and
// the folder lists that each storage and each scan loads from its own
// settings key. Matching never touches the registry: the loaders take the
// settings as read, so they can be fed directly.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

inline constexpr DWORD kExcludedNoSubfolders = 1;
inline constexpr DWORD kExcludedWithSubfolders = 0x80000001u;
inline constexpr DWORD kExclusionNoMemory = 0x20000002u;

// Scan categories.
inline constexpr DWORD kCategoryRealTime = 1;
inline constexpr DWORD kCategoryOnDemand = 2;

inline constexpr size_t kStorageNameChars = 47;
inline constexpr size_t kExclusionTextChars = 4095;

// One folder name of a wildcard exclusion, ready to compare: either a literal
// name or a regular expression compiled when the entry was added.
struct ExclusionToken {
  std::string name;
  std::string expression;  // empty for a literal name
  std::unique_ptr<regex_t, void (*)(regex_t*)> regex{nullptr, nullptr};
  bool badExpression = false;  // the expression did not compile: never matches
  std::string error;           // the compiler's text for a bad expression
};

struct ExclusionNode {
  ExclusionNode* next = nullptr;
  char storageName[kStorageNameChars + 1] = {};
  DWORD volume = 0;
  std::string path;
  DWORD subfolders = 0;
  // Set when the path holds "*" or "?": the folder names of the path with
  // every wildcard name compiled once.
  bool wildcard = false;
  bool rootWildcard = false;  // the exclusion is "/*" or "/*/"
  std::vector<ExclusionToken> tokens;
};

// A folder list: the head of a singly linked list, newest entry first.
struct ExclusionList {
  ExclusionNode* head = nullptr;
  ExclusionList() = default;
  ~ExclusionList();
  ExclusionList(const ExclusionList&) = delete;
  ExclusionList& operator=(const ExclusionList&) = delete;
};

void FreeExclusionList(ExclusionList* list);

// Prepends an entry with a copy of the path: 0, or kExclusionNoMemory.
DWORD AddExclusion(ExclusionList* list, const char* storageName, DWORD volume, const char* path, DWORD subfolders);

// 0 when no entry of the storage and volume excludes the path; else
// kExcludedNoSubfolders or kExcludedWithSubfolders after the first match.
DWORD IsPathExcluded(const ExclusionList* list, const char* storageName, DWORD volume, const char* path);

bool PathMatchesExclusion(const char* path, const char* exclusion, DWORD subfolders);
// Compiles the exclusion for this one comparison; lists compile theirs once.
bool isSubPathRegEx(const char* path, const char* exclusion, DWORD subfolders);
// The anchored basic regular expression for one wildcard folder name: "?"
// matches one character, "*" any run; every other character stands for
// itself.
std::string WildcardToRegex(const std::string& name);

int MatchExtensionList(const char* list, const char* extension);
int IsExtensionInList(const char* list, const char* path);

// The storage lookup: turns a folder name into storage name, volume and the
// path within it. False when the storage is unknown (the entry is skipped).
using StorageLookupFn = bool (*)(const char* folderName, std::string* storageName, DWORD* volume,
                                 std::string* path);
// The default knows the file-system storage "FileSystem", volume 0, for paths
// beginning with "/" and "[FileSystem,<volume>]" prefixes. Null restores it.
void SetExclusionStorageLookup(StorageLookupFn lookup);
bool LookupExclusionStorage(const char* folderName, std::string* storageName, DWORD* volume, std::string* path);

// Administrator exclusions as read from the "Exclusions" key.
struct AdminFolderSetting {
  std::string directoryName;
  bool hasExcludeSubDirs = false;  // a subkey without the value is skipped
  DWORD excludeSubDirs = 0;
  DWORD scanCategories = 0xFFFFFFFFu;
};
struct AdminExclusionSettings {
  std::vector<AdminFolderSetting> folders;
  bool extensionsKeyOpened = false;
  std::string exts;
  DWORD extsCategories = 0xFFFFFFFFu;
};

// Builds the new set from the settings, swaps it in and frees the old one.
void InstallAdminExclusions(const AdminExclusionSettings& settings);
void ClearAdminExclusions();
DWORD IsAdminExcludedPath(const char* storageName, DWORD volume, const char* path, DWORD category);
int IsAdminExcludedExtension(const char* extension, DWORD category);
int IsAdminExcludedFileName(const char* fileName, DWORD category);

// The folder settings of one settings key: "MoveDir", "TmpDir" and the values
// of "NoScanDir" (name the folder, data the subfolder flag), taken from the
// key itself or from "Common" as the reader decided.
struct NoScanDirSettings {
  std::string moveDir;
  std::string tmpDir;
  std::vector<std::pair<std::string, DWORD>> noScanDirs;
};

// The lock pair guarding storages' folder lists: the writer first passes the
// gate, takes the write side, posts the gate back, and releases the write
// side when the list is rebuilt.
class ExclusionListLock {
 public:
  virtual ~ExclusionListLock() = default;
  virtual void PassGate() = 0;
  virtual void ReopenGate() = 0;
  virtual void WriteLock() = 0;
  virtual void WriteUnlock() = 0;
};

// Replaces the list with the exclusions of the settings; a null lock rebuilds
// without locking (a scan's own list).
void LoadNoScanDirsFrom(const NoScanDirSettings& settings, ExclusionList* list, ExclusionListLock* lock);

// ---- Registry readers.
// Reads the administrator exclusions under the "Exclusions" key.
AdminExclusionSettings ReadAdminExclusionSettings(HKEY exclusionsKey);
// Reads the folder settings of one settings key (with the "Common" fallback).
NoScanDirSettings ReadNoScanDirSettings(HKEY settingsKey);
// Reads and installs the administrator exclusions (service start and the
// exclusions watcher).
void LoadAdminExclusions(HKEY exclusionsKey);
// Replaces the list with the folders of the key; with `lock`, under the
// storages' PreReadNoScanDirsSema and PreReadNoScanDirsRWLock.
void LoadNoScanDirs(HKEY settingsKey, ExclusionList* list, bool lock);
