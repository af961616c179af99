/*
 * Decides whether a path or an extension is excluded from scanning, and loads the exclusions from
 * the registry. Settings are first read into plain structures, then turned into linked lists of
 * nodes whose wildcard names are already compiled, so a comparison does no compiling. The
 * administrator set is built aside and swapped in under a mutex that the checks hold as well. The
 * no-scan directories go into a list the caller owns, refilled in place under a gate and a write
 * lock when locking is asked for.
 */
#include "daemon/scan/exclusions.h"

#include <errno.h>
#include <semaphore.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "daemon/runtime/debuglog.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/runtime/rwlock.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"

namespace {


// Deleter of the tokens' regex pointers. It calls regfree, so it may only see an expression that
// regcomp accepted.
void FreeRegex(regex_t* regex) {
  if (regex) {
    regfree(regex);
    delete regex;
  }
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// Erasing one slash and searching again also shortens longer runs: "a///b" becomes "a//b", then
// "a/b".
std::string CollapseSlashes(std::string text) {
  size_t at;
  while ((at = text.find("//")) != std::string::npos) text.erase(at, 1);
  return text;
}

// Empty names are dropped, so leading, doubled and trailing slashes do not count: "/var//log/"
// gives "var" and "log", and "/" gives no names at all.
std::vector<std::string> SplitFolders(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Fills the tokens of a wildcard exclusion; each wildcard name is compiled
// here, once, and reused by every comparison.
void CompileTokens(const std::string& exclusion, ExclusionNode* node) {
  std::string collapsed = CollapseSlashes(exclusion);
  // The root has no name of its own, so this form is marked here and MatchTokens puts a "/" name
  // in front of the path's names for the star to match.
  node->rootWildcard = collapsed == "/*" || collapsed == "/*/";
  for (std::string& name : SplitFolders(collapsed)) {
    ExclusionToken token;
    token.name = std::move(name);
    if (HasWildcard(token.name)) {
      token.expression = WildcardToRegex(token.name);
      std::unique_ptr<regex_t, void (*)(regex_t*)> regex(new regex_t, FreeRegex);
      // Without REG_EXTENDED this is a basic regular expression, the syntax WildcardToRegex
      // escapes for. REG_NOSUB is enough because only match or no match is asked.
      int rc = regcomp(regex.get(), token.expression.c_str(), REG_NOSUB);
      if (rc != 0) {
        char error[256];
        regerror(rc, regex.get(), error, sizeof error);
        // regcomp leaves nothing to free on failure.
        delete regex.release();
        // The token is still added, so the names keep their positions; a comparison that reaches
        // it fails, and the exclusion does not match.
        token.badExpression = true;
        token.error = error;
      } else {
        token.regex = std::move(regex);
      }
    }
    node->tokens.push_back(std::move(token));
  }
}

bool MatchTokens(const char* path, const ExclusionNode& node, DWORD subfolders) {
  try {
    if (!path || !*path || node.path.empty()) return false;
    std::vector<std::string> names = SplitFolders(path);
    if (node.rootWildcard) names.insert(names.begin(), "/");
    size_t i = 0;
    for (; i < names.size() && i < node.tokens.size(); ++i) {
      const ExclusionToken& token = node.tokens[i];
      const std::string& name = names[i];
      Real_dprintf("folder names to be compared : Exclusion = '%s', Path = '%s' \n", token.name.c_str(), name.c_str());
      // Only names with a wildcard have an expression; the others are compared exactly, case
      // included.
      if (!token.expression.empty()) {
        if (token.badExpression) {
          Real_dprintf("The regular expression '%s' is not correct. Regexec() failed with error '%s'\n",
                token.expression.c_str(), token.error.c_str());
          return false;
        }
        int rc = regexec(token.regex.get(), name.c_str(), 0, nullptr, 0);
        if (rc == 0) {
          Real_dprintf("The regular expression '%s' matched '%s' \n", token.expression.c_str(), name.c_str());
          continue;
        }
        if (rc == REG_NOMATCH) {
          Real_dprintf("The regular expression '%s' does not match '%s' \n", token.expression.c_str(), name.c_str());
          return false;
        }
        char error[256];
        regerror(rc, token.regex.get(), error, sizeof error);
        Real_dprintf("regexec failed with error: '%s'\n", error);
        return false;
      }
      Real_dprintf("Exclusion does not contain any wildcard char, lets do string compare.\n");
      if (token.name != name) {
        Real_dprintf("%s != %s\n", token.name.c_str(), name.c_str());
        return false;
      }
    }
    // The loop ended without a mismatch, so what is left over on either side decides.
    if (i == names.size() && i == node.tokens.size()) {
      Real_dprintf("Entire exclusion and folder paths are matched.\n");
      return true;
    }
    if (i == node.tokens.size()) {
      if (subfolders) {
        Real_dprintf("strings not matched fully, but all the tokens in exclusion are matched, so the given path is a "
              "subfolder.\n");
        return true;
      }
      Real_dprintf("Both are not null, that means the matching failed some where\n");
      return false;
    }
    Real_dprintf("strings not matched fully and exclusion folder still has more tokens, this is not a match.\n");
    return false;
  } catch (const std::exception& error) {
    Real_dprintf("isSubPathRegEx():: Exception: %s\n", error.what());
    return false;
  }
}

// Compares single characters (a multibyte character as one unit).
size_t CharLength(const char* text) {
  const char* next = CharNext(text);
  // At least 1, so a walk that adds this length always moves on, even if CharNext stays in place.
  return next > text ? static_cast<size_t>(next - text) : 1;
}

// `?` stands for one character and `*` for any run of characters (none
// included), as the settings page documents for every extension list. A
// star is matched by remembering where it stood and retrying one character
// further on a later mismatch: the classic greedy walk, linear in practice
// and never worse than the product of the two lengths.
bool PieceMatches(const char* piece, const char* extension) {
  const char* p = piece;
  const char* e = extension;
  const char* starAt = nullptr;  // the piece just past the last star
  const char* retryFrom = nullptr;  // where that star's run would end next
  while (*e) {
    if (*p == '*') {
      while (*p == '*') ++p;
      // A new star replaces the remembered one: the part before it has matched already and need
      // not be tried again. The star first stands for nothing.
      starAt = p;
      retryFrom = e;
      continue;
    }
    // At the end of the piece the length is 0 and nothing can match, so characters left in the
    // extension go to the retry below.
    size_t pl = *p ? CharLength(p) : 0;
    size_t el = CharLength(e);
    if (*p && ((pl == 1 && *p == '?') || (pl == el && memcmp(p, e, pl) == 0))) {
      p += pl;
      e += el;
      continue;
    }
    // Without a star the mismatch is final. With one, the star takes one more character: for "D*C"
    // and "DOCC" it takes "O", then "C" when the piece ends too early, and the last "C" completes
    // the match.
    if (!starAt) return false;
    retryFrom += CharLength(retryFrom);
    p = starAt;
    e = retryFrom;
  }
  while (*p == '*') ++p;
  // Trailing stars may stand for nothing; anything else left of the piece means the extension was
  // too short.
  return *p == '\0';
}

// Null means that DefaultLookup is used.
StorageLookupFn g_lookup = nullptr;

// Accepts two forms: "/data" gives storage FileSystem, volume 0 and the whole text as path;
// "[FileSystem,3]/data" gives volume 3 and the path "/data". The outputs are written only on
// success.
bool DefaultLookup(const char* folderName, std::string* storageName, DWORD* volume, std::string* path) {
  if (folderName[0] == '/') {
    *storageName = "FileSystem";
    *volume = 0;
    *path = folderName;
    return true;
  }
  if (folderName[0] != '[') return false;
  const char* comma = strchr(folderName, ',');
  const char* close = comma ? strchr(comma, ']') : nullptr;
  if (!close) return false;
  std::string name(folderName + 1, comma);
  if (strcasecmp(name.c_str(), "FileSystem") != 0) return false;
  char* end = nullptr;
  unsigned long number = strtoul(comma + 1, &end, 10);
  // The number must run right up to the bracket, so "[FileSystem,3x]" is refused, as is a number
  // the cast to DWORD would cut short.
  if (end != close || number > 0xFFFFFFFFul) return false;
  *storageName = "FileSystem";
  *volume = static_cast<DWORD>(number);
  *path = close + 1;
  return true;
}

struct AdminDirectoryLists {
  ExclusionList lists[2];  // real-time, on-demand
};
// While loaded is false no extension is excluded, whatever the other fields hold.
struct AdminExtensionRecord {
  bool loaded = false;
  std::string exts;
  DWORD categories = 0xFFFFFFFFu;
};

// The administrator set. The mutex is held only to test or to swap.
struct AdminExclusions {
  std::mutex mutex;
  std::unique_ptr<AdminDirectoryLists> directories;
  std::unique_ptr<AdminExtensionRecord> extensions;
};

AdminExclusions& Admin() {
  static AdminExclusions admin;
  return admin;
}

// A folder whose storage cannot be resolved is left out, and the rest of the set is still loaded.
void AddLookedUp(ExclusionList* list, const std::string& folderName, DWORD subfolders) {
  std::string storage, path;
  DWORD volume = 0;
  if (!LookupExclusionStorage(folderName.c_str(), &storage, &volume, &path)) return;
  AddExclusion(list, storage.c_str(), volume, path.c_str(), subfolders);
}

}  // namespace

ExclusionList::~ExclusionList() { FreeExclusionList(this); }

// Leaves the list empty and usable again, which LoadNoScanDirsFrom relies on. Deleting a node also
// frees its compiled expressions through the tokens.
void FreeExclusionList(ExclusionList* list) {
  ExclusionNode* node = list->head;
  list->head = nullptr;
  while (node) {
    ExclusionNode* next = node->next;
    delete node;
    node = next;
  }
}

// Puts the new node at the head, so the exclusion added last is tested first. A null storage name
// or path is stored as an empty text.
DWORD AddExclusion(ExclusionList* list, const char* storageName, DWORD volume, const char* path, DWORD subfolders) {
  ExclusionNode* node = new (std::nothrow) ExclusionNode;
  if (!node) return kExclusionNoMemory;
  try {
    SafeStrCopy(node->storageName, storageName ? storageName : "", sizeof node->storageName);
    node->volume = volume;
    node->path = path ? path : "";
    node->subfolders = subfolders;
    node->wildcard = HasWildcard(node->path);
    if (node->wildcard) CompileTokens(node->path, node);
  } catch (const std::bad_alloc&) {
    delete node;
    return kExclusionNoMemory;
  }
  // Linked only once complete, so running out of memory above leaves the list as it was.
  node->next = list->head;
  list->head = node;
  return 0;
}

// The first node that matches decides which of the two codes is returned: if a folder was added
// twice with different subfolders values, the later one is tried first. Zero means not excluded,
// and so does a null list.
DWORD IsPathExcluded(const ExclusionList* list, const char* storageName, DWORD volume, const char* path) {
  if (!list) return 0;
  for (const ExclusionNode* node = list->head; node; node = node->next) {
    if (strcmp(node->storageName, storageName) != 0 || node->volume != volume) continue;
    bool match;
    if (node->wildcard) {
      match = MatchTokens(path, *node, node->subfolders);
      if (match) Real_dprintf("Exclusion matched the filepath or its a sub folder.\n");
    } else {
      match = PathMatchesExclusion(path, node->path.c_str(), node->subfolders);
    }
    if (match) return node->subfolders ? kExcludedWithSubfolders : kExcludedNoSubfolders;
  }
  return 0;
}

// Plain prefix comparison that stops at folder borders: "/data" with subfolders covers "/data/x"
// but not "/database", because the character after the prefix must be a slash or the end. One
// trailing slash of the exclusion is ignored.
bool PathMatchesExclusion(const char* path, const char* exclusion, DWORD subfolders) {
  size_t length = strlen(exclusion);
  if (length && exclusion[length - 1] == '/') --length;
  // An empty exclusion or "/" comes down to no prefix: with subfolders it covers every path,
  // without them only the empty path.
  if (length == 0) return subfolders != 0 || path[0] == '\0';
  if (strncmp(path, exclusion, length) != 0) return false;
  if (subfolders) return path[length] == '\0' || path[length] == '/';
  // The prefix matched in full, so the path has at least that many characters and this index is at
  // most its terminator.
  return path[length] == '\0';
}

// Compiles the exclusion anew on each call, for a single comparison; IsPathExcluded uses the
// expressions kept in the node instead.
bool isSubPathRegEx(const char* path, const char* exclusion, DWORD subfolders) {
  try {
    ExclusionNode node;
    node.path = exclusion ? exclusion : "";
    if (!path || !*path || node.path.empty()) return false;
    CompileTokens(node.path, &node);
    return MatchTokens(path, node, subfolders);
  } catch (const std::exception& error) {
    Real_dprintf("isSubPathRegEx():: Exception: %s\n", error.what());
    return false;
  }
}

std::string WildcardToRegex(const std::string& name) {
  // The anchors make the expression cover the whole name; without them "a?" would also match
  // inside "xabc". As an example, "*.tx?" becomes "^.*\.tx.$".
  std::string expression = "^";
  for (char c : name) {
    switch (c) {
      case '?': expression += '.'; break;
      case '*': expression += ".*"; break;
      // Characters that a basic regular expression gives a meaning.
      case '.':
      case '[':
      case '\\':
      case '^':
      case '$':
        expression += '\\';
        expression += c;
        break;
      // Signs such as '(' and '{' are ordinary in a basic expression and must stay bare: a
      // backslash in front would give them their special meaning.
      default: expression += c;
    }
  }
  expression += '$';
  return expression;
}

// Returns 1 if any piece of the comma-separated list matches the extension, given without its dot.
// Both sides are put in upper case first, so case does not count; spaces around a piece are not
// trimmed and belong to it.
int MatchExtensionList(const char* list, const char* extension) {
  if (!list || !extension) return 0;
  std::string wanted(extension, strnlen(extension, kExclusionTextChars));
  _mbsupr(wanted.data());
  const char* start = list;
  for (;;) {
    const char* comma = _mbschr(start, ',');
    size_t length = comma ? static_cast<size_t>(comma - start) : strlen(start);
    // A piece of 4096 bytes or more is passed over, and the search goes on after its comma.
    if (length < 4096) {
      std::string piece(start, length);
      _mbsupr(piece.data());
      if (PieceMatches(piece.c_str(), wanted.c_str())) return 1;
    }
    if (!comma) return 0;
    start = comma + 1;
  }
}

int IsExtensionInList(const char* list, const char* path) {
  if (!list || !path) return 0;
  // A list that starts with a star takes every path, a name without a dot included, and the rest
  // of the list is not read.
  if (list[0] == '*') return 1;
  const char* slash = strrchr(path, '/');
  // The search starts at the last slash, so the dot in "/a.d/file" is no extension; for "x.tar.gz"
  // only "gz" is compared.
  const char* dot = strrchr(slash ? slash : path, '.');
  if (!dot) return 0;
  return MatchExtensionList(list, dot + 1);
}

void SetExclusionStorageLookup(StorageLookupFn lookup) { g_lookup = lookup; }

bool LookupExclusionStorage(const char* folderName, std::string* storageName, DWORD* volume, std::string* path) {
  if (!folderName) return false;
  return (g_lookup ? g_lookup : DefaultLookup)(folderName, storageName, volume, path);
}

// Builds the whole new set before taking the mutex, so checks wait only for the swap. A part that
// could not be allocated is installed as null, which the checks read as nothing excluded.
void InstallAdminExclusions(const AdminExclusionSettings& settings) {
  std::unique_ptr<AdminDirectoryLists> directories(new (std::nothrow) AdminDirectoryLists);
  if (directories) {
    for (const AdminFolderSetting& folder : settings.folders) {
      if (!folder.hasExcludeSubDirs) continue;
      // The categories are bits: a folder with both set is added to both lists, each with a node
      // of its own.
      if (folder.scanCategories & kCategoryRealTime)
        AddLookedUp(&directories->lists[0], folder.directoryName, folder.excludeSubDirs);
      if (folder.scanCategories & kCategoryOnDemand)
        AddLookedUp(&directories->lists[1], folder.directoryName, folder.excludeSubDirs);
    }
  }
  std::unique_ptr<AdminExtensionRecord> extensions(new (std::nothrow) AdminExtensionRecord);
  if (extensions && settings.extensionsKeyOpened) {
    extensions->loaded = true;
    extensions->exts = settings.exts.substr(0, kExclusionTextChars);
    extensions->categories = settings.extsCategories;
  }
  AdminExclusions& admin = Admin();
  {
    std::lock_guard<std::mutex> hold(admin.mutex);
    admin.directories.swap(directories);
    admin.extensions.swap(extensions);
  }
  // The previous set is freed here, outside the mutex.
}

void ClearAdminExclusions() {
  // Declared before the lock and so destroyed after it: the old set is freed once the mutex is
  // released.
  std::unique_ptr<AdminDirectoryLists> directories;
  std::unique_ptr<AdminExtensionRecord> extensions;
  AdminExclusions& admin = Admin();
  std::lock_guard<std::mutex> hold(admin.mutex);
  admin.directories.swap(directories);
  admin.extensions.swap(extensions);
}

// Holds the mutex through the whole comparison, because a swap meanwhile could free the list being
// walked. With both category bits set, the on-demand list is tried only if the real-time list has
// no match.
DWORD IsAdminExcludedPath(const char* storageName, DWORD volume, const char* path, DWORD category) {
  AdminExclusions& admin = Admin();
  std::lock_guard<std::mutex> hold(admin.mutex);
  if (!admin.directories) return 0;
  DWORD result = 0;
  if (category & kCategoryRealTime) result = IsPathExcluded(&admin.directories->lists[0], storageName, volume, path);
  if (!result && (category & kCategoryOnDemand))
    result = IsPathExcluded(&admin.directories->lists[1], storageName, volume, path);
  return result;
}

int IsAdminExcludedExtension(const char* extension, DWORD category) {
  AdminExclusions& admin = Admin();
  std::lock_guard<std::mutex> hold(admin.mutex);
  const AdminExtensionRecord* record = admin.extensions.get();
  // One common bit between the record's categories and the asked ones is enough.
  if (!record || !record->loaded || !(record->categories & category)) return 0;
  return MatchExtensionList(record->exts.c_str(), extension);
}

int IsAdminExcludedFileName(const char* fileName, DWORD category) {
  AdminExclusions& admin = Admin();
  std::lock_guard<std::mutex> hold(admin.mutex);
  const AdminExtensionRecord* record = admin.extensions.get();
  if (!record || !record->loaded || !(record->categories & category)) return 0;
  return IsExtensionInList(record->exts.c_str(), fileName);
}

// Replaces the content of the list. With a lock, the gate is passed before the write lock is taken
// and reopened once the list is empty, but the write lock stays until the last folder is in, so
// nobody who reads under that lock sees a half-filled list. Without one, the caller must keep
// others away from the list.
void LoadNoScanDirsFrom(const NoScanDirSettings& settings, ExclusionList* list, ExclusionListLock* lock) {
  if (lock) {
    lock->PassGate();
    lock->WriteLock();
  }
  FreeExclusionList(list);
  if (lock) lock->ReopenGate();
  // These two directories are excluded with their subfolders, without a setting to say otherwise.
  if (!settings.moveDir.empty()) AddLookedUp(list, settings.moveDir, 1);
  if (!settings.tmpDir.empty()) AddLookedUp(list, settings.tmpDir, 1);
  for (const auto& [folder, subfolders] : settings.noScanDirs) AddLookedUp(list, folder, subfolders);
  if (lock) lock->WriteUnlock();
}

namespace {

// Writes the value only when it exists as a full REG_DWORD, so on failure the caller's default
// stays.
bool QueryDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0, data = 0, length = sizeof data;
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &length) != ERROR_SUCCESS ||
      type != REG_DWORD || length != sizeof data)
    return false;
  *value = data;
  return true;
}

bool QueryString(HKEY key, const char* name, std::string* value) {
  // One byte more than the query may fill, all zero, so data stored without a terminator still
  // ends.
  std::vector<char> data(kExclusionTextChars + 1, 0);
  DWORD type = 0, length = kExclusionTextChars;  // the last byte stays a terminator
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &length) != ERROR_SUCCESS ||
      !IsRegStringType(type))
    return false;
  *value = data.data();
  return true;
}

class NoScanDirsLock : public ExclusionListLock {
 public:
  void PassGate() override {
    // A signal can interrupt the wait; going on then would enter without having taken the
    // semaphore.
    while (sem_wait(&PreReadNoScanDirsSema) != 0 && errno == EINTR) {
    }
  }
  void ReopenGate() override { sem_post(&PreReadNoScanDirsSema); }
  void WriteLock() override { RWLockWriteLock(&PreReadNoScanDirsRWLock); }
  void WriteUnlock() override { RWLockWriteUnlock(&PreReadNoScanDirsRWLock); }
};

}  // namespace

AdminExclusionSettings ReadAdminExclusionSettings(HKEY exclusionsKey) {
  AdminExclusionSettings settings;
  HKEY directories = 0;
  if (RegOpenKey(exclusionsKey, "ScanningEngines\\Directory\\Admin", &directories) == ERROR_SUCCESS) {
    char name[kExclusionTextChars + 1];
    for (DWORD index = 0; RegEnumKey(directories, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
      HKEY entry = 0;
      if (RegOpenKey(directories, name, &entry) != ERROR_SUCCESS) continue;
      AdminFolderSetting folder;
      bool named = QueryString(entry, "DirectoryName", &folder.directoryName);
      folder.hasExcludeSubDirs = QueryDword(entry, "ExcludeSubDirs", &folder.excludeSubDirs);
      // Optional: without the value the structure's default categories stay, while a missing name
      // or ExcludeSubDirs drops the entry.
      QueryDword(entry, "ScanCategories", &folder.scanCategories);
      RegCloseKey(entry);
      if (named && folder.hasExcludeSubDirs) settings.folders.push_back(std::move(folder));
    }
    RegCloseKey(directories);
  }
  HKEY extensions = 0;
  if (RegOpenKey(exclusionsKey, "ScanningEngines\\Extensions\\Admin\\Extensions", &extensions) == ERROR_SUCCESS) {
    // Set once the key opens, even if Exts is missing; InstallAdminExclusions marks the record as
    // loaded by it.
    settings.extensionsKeyOpened = true;
    QueryString(extensions, "Exts", &settings.exts);
    QueryDword(extensions, "ScanCategories", &settings.extsCategories);
    RegCloseKey(extensions);
  }
  return settings;
}

// Tries the given key first and the common key at most once after it. The second try comes only
// when HaveExceptionDirs is set but the NoScanDir subkey cannot be opened; a missing or zero
// HaveExceptionDirs ends the search at once.
NoScanDirSettings ReadNoScanDirSettings(HKEY settingsKey) {
  NoScanDirSettings settings;
  QueryString(settingsKey, "MoveDir", &settings.moveDir);
  QueryString(settingsKey, "TmpDir", &settings.tmpDir);
  HKEY current = settingsKey;
  bool triedCommon = false;
  for (;;) {
    DWORD have = 0;
    if (!QueryDword(current, "HaveExceptionDirs", &have) || !have) break;
    HKEY dirs = 0;
    if (RegOpenKey(current, "NoScanDir", &dirs) == ERROR_SUCCESS) {
      char name[kExclusionTextChars + 1];
      for (DWORD index = 0;; ++index) {
        // Set again on each pass, because RegEnumValue overwrites the lengths with the sizes it
        // returned.
        DWORD nameLength = sizeof name, type = 0, data = 0, dataLength = sizeof data;
        if (RegEnumValue(dirs, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                         &dataLength) != ERROR_SUCCESS)
          break;
        // The value's name is the folder and its data the subfolders flag.
        settings.noScanDirs.emplace_back(std::string(name, strnlen(name, sizeof name - 1)), data);
      }
      RegCloseKey(dirs);
      break;
    }
    HKEY common = triedCommon ? 0 : GetCommonKey();
    if (!common) break;
    triedCommon = true;
    current = common;
  }
  return settings;
}

void LoadAdminExclusions(HKEY exclusionsKey) { InstallAdminExclusions(ReadAdminExclusionSettings(exclusionsKey)); }

void LoadNoScanDirs(HKEY settingsKey, ExclusionList* list, bool lock) {
  // Read before any lock is taken, so the registry calls do not hold up the list's readers.
  NoScanDirSettings settings = ReadNoScanDirSettings(settingsKey);
  NoScanDirsLock locks;
  LoadNoScanDirsFrom(settings, list, lock ? &locks : nullptr);
}
