/*
 * Deletes, hides, restores and thins out pattern files in the pattern store, and rolls the store
 * back to an older version on request. A file mask built from the engine's template picks the
 * names, PatternNameToVersion turns each into a number to compare, and DeletePatternFile removes a
 * file with its companions. While the mask is empty, the routines that use it leave the store's
 * files alone. Moves are a copy followed by a delete, so a failed copy leaves the source in place.
 * A rollback request waits in two registry values until MakeActivePattern settles it or
 * RetryMakeActivePattern finds it expired.
 */
#include "daemon/patterns/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/files/writeall.h"
#include "base/platform/uniquefd.h"
#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/core/startup.h"
#include "daemon/enginedefs/defload.h"
#include "daemon/patterns/patternmgr.h"

namespace {

std::mutex g_maskMutex;
char g_mask[kPatternMaskSize] = "";
// Tells a mask that has been built from one still waiting for engine information, since both may
// be empty strings.
bool g_maskBuilt = false;

constexpr DWORD kDefaultPatternsToKeep = 3;
constexpr DWORD kDefaultRollbackTimeout = 120;  // minutes

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash) return slash + 1;
  // A colon separates only when the path has no slash, so "C:VD1.VDB" yields "VD1.VDB".
  const char* colon = strrchr(path, ':');
  return colon ? colon + 1 : path;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare name lives in the current directory, and "/a" has the parent "/" rather than an empty
  // string.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The regular files (and links, which are never followed) of dir whose
// names match the mask, case ignored.
std::vector<std::string> Matching(const std::string& dir, const char* mask) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (!listing) return names;
  while (struct dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (fnmatch(mask, entry->d_name, FNM_CASEFOLD) == 0) names.push_back(entry->d_name);
  }
  closedir(listing);
  // The caller gets a finished, sorted list, so it can delete files without disturbing an open
  // listing, and the order does not depend on the file system.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes name in dir without following it; a missing file counts.
bool RemoveIn(const std::string& dir, const std::string& name) {
  kor::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return errno == ENOENT;
  return unlinkat(dirFd.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

// Copies a regular file (never through a link) to target: written to a new
// temporary file beside the target, then renamed over it.
bool SafeCopy(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the fstat check then turns
  // away whatever is not a regular file.
  kor::UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The temporary file shares the target's directory because rename works only within one file
  // system. There it replaces the target in one step, so a reader sees the old file or the
  // complete new one.
  std::string temp = ParentOf(target) + "/.patcopyXXXXXX";
  int outFd = mkostemp(temp.data(), O_CLOEXEC);
  if (outFd < 0) return false;
  kor::UniqueFd out(outFd);
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a negative count a read error, which must not pass for a
      // complete copy.
      ok = n == 0;
      break;
    }
    if (!kor::WriteAll(out.get(), buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  // mkostemp creates the file with mode 0600, so the source's permission bits are put on before
  // the rename makes it visible; set-id and sticky bits are dropped.
  ok = ok && fchmod(out.get(), st.st_mode & 0777) == 0 && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Removes every entry of the directory that is not a directory itself.
void RemoveFilesAt(int dirFd) {
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and dirFd
  // stays open for the deletions below.
  int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!listing) {
    if (copy >= 0) close(copy);
    return;
  }
  // Names are gathered first because deleting entries while readdir is running leaves it open
  // which ones are still returned.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(listing)) {
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      names.push_back(entry->d_name);
  }
  closedir(listing);
  for (const std::string& name : names) unlinkat(dirFd, name.c_str(), 0);
}

int CreateParentsPrivate(const std::string& dir) {
  // Creates each level in turn, including the last: "/a/b/c" makes "/a", "/a/b" and "/a/b/c". The
  // search starts at 1 to pass over the leading slash, and levels that already exist are accepted.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (at == std::string::npos) break;
  }
  return 0;
}

}  // namespace

// Recognizes four name forms by prefix, after upper-casing the part before the first dot, and
// falls back to the dated form. A name that fits none of them yields 0, which callers treat as
// having no version.
uint32_t PatternNameToVersion(const char* name) {
  if (!name) return 0;
  const char* full = LastComponent(name);
  char shortName[16] = "";
  size_t n = 0;
  for (; n < 15 && full[n] && full[n] != '.'; ++n) shortName[n] = static_cast<char>(toupper(static_cast<unsigned char>(full[n])));
  shortName[n] = '\0';
  if (strncmp(shortName, "AV", 2) == 0 || strncmp(shortName, "QV", 2) == 0) {
    // The number goes above bit 20 and the letters from the fifth character on form base-27
    // digits: "AV05AB.DAT" gives 5 << 20 plus 1 * 27 + 2, which is 5242909.
    uint32_t number = static_cast<uint32_t>(strtoul(shortName + 2, nullptr, 10));
    uint32_t letters = 0;
    for (size_t i = 4; i < n; ++i)
      if (isupper(static_cast<unsigned char>(shortName[i]))) letters = letters * 27 + static_cast<uint32_t>(shortName[i] - 'A' + 1);
    return letters + (number << 20);
  }
  // The rest of this form is hexadecimal: "VD1A2B.VDB" is 6699.
  if (strncmp(shortName, "VD", 2) == 0) return static_cast<uint32_t>(strtoul(shortName + 2, nullptr, 16));
  // Here the version is the extension, so reading starts behind the seven letters and the dot:
  // "LPT$QVN.123" is 123.
  if (strncmp(shortName, "LPT$QVN", 7) == 0)
    return strlen(full) > 8 ? static_cast<uint32_t>(strtoul(full + 8, nullptr, 10)) : 0;
  return PatternVersionOfName(full);
}

std::string BuildPatternFileMask(const char* patternTemplate) {
  std::string mask;
  if (!patternTemplate) return mask;
  for (const char* p = patternTemplate; *p && mask.size() < kPatternMaskSize - 1; ++p) {
    if (*p == '#' && isdigit(static_cast<unsigned char>(p[1]))) {
      int count = p[1] - '0';
      ++p;
      if (count == 0) {
        mask += '*';
        const char* dot = strrchr(patternTemplate, '.');
        if (dot) mask += dot;
        break;
      }
      mask.append(static_cast<size_t>(count), '?');
    } else {
      mask += *p;
    }
  }
  // One step can append up to nine characters or a whole extension, so the loop's limit alone does
  // not keep the mask within the buffer.
  if (mask.size() > kPatternMaskSize - 1) mask.resize(kPatternMaskSize - 1);
  return mask;
}

const char* GetPatternFileMask() {
  std::lock_guard<std::mutex> lock(g_maskMutex);
  // Without engine information nothing is marked as built, so the empty mask is returned and the
  // next call tries again.
  if (!g_maskBuilt && VeInfo) {
    SafeStrCopy(g_mask, BuildPatternFileMask(VeInfo->szPatternTemplate).c_str(), sizeof g_mask);
    g_maskBuilt = true;
  }
  // The pointer refers to the shared buffer, which ClearPatternFileMask empties in place; it is
  // not a copy for the caller.
  return g_mask;
}

void ClearPatternFileMask() {
  std::lock_guard<std::mutex> lock(g_maskMutex);
  g_mask[0] = '\0';
  g_maskBuilt = false;
}

int DeletePatternFile(const char* path) {
  if (!path || !*path) return 0;
  const std::string file = path;
  const std::string dir = ParentOf(file);
  const std::string leaf = LastComponent(path);
  bool deleted = RemoveIn(dir, leaf);
  if (deleted) {
    DefMgmtLog("NukeExpandedDefsDir() : Delete pattern %s succeeded\n", path);
  } else {
    DefMgmtLog("NukeExpandedDefsDir() : Delete pattern %s failed. errno is %d\n", path, errno);
  }
  // Companions of a name with a three-character extension.
  const size_t dot = leaf.rfind('.');
  // The length counts the dot, so 4 means three characters. Deleting "VD1A2B.VDB" also removes
  // "VD1A2B.iad", "VD1A2B.iex" and "VD1A2B.xdb"; the result depends on the main file alone.
  if (dot != std::string::npos && leaf.size() - dot == 4) {
    for (const char* extension : {"iad", "iex", "xdb"}) RemoveIn(dir, leaf.substr(0, dot + 1) + extension);
  }
  return deleted ? 1 : 0;
}

int NukeExpandedDefsDir(const char* dir) {
  DefMgmtLog("NukeExpandedDefsDir() : %s\n", dir);
  const std::string top = dir;
  // Every step goes through descriptors of directories opened without
  // following links: a link named like one is removed, never walked.
  kor::UniqueFd parent(open(ParentOf(top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return 1;
  const std::string leaf = LastComponent(dir);
  kor::UniqueFd topFd(openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (topFd.get() >= 0) {
    kor::UniqueFd wild(openat(topFd.get(), "WILD", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (wild.get() >= 0) RemoveFilesAt(wild.get());
    // A directory must be empty to be removed, so WILD is emptied first and goes before its
    // parent. If WILD is a link, this call fails and the next one unlinks it as a file.
    unlinkat(topFd.get(), "WILD", AT_REMOVEDIR);
    RemoveFilesAt(topFd.get());
  }
  unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
  return 1;
}

DWORD HidePattern(const char* path) {
  DefMgmtLog("HidePattern() : Pattern %s is bad\n", path);
  // A definitions set is a directory of the definitions store: the store
  // itself sets it aside by going back to its last good set.
  struct stat st;
  if (path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return GiveUpRefusedSet(path) ? 0 : kHidePatternFailed;
  std::string target = std::string(PatternStoreDir) + "/BadPatts/" + LastComponent(path);
  // The conditions run in order: the original is deleted only after its copy is complete in
  // BadPatts, so a failure before that leaves it where it was.
  if (target.size() >= kPatternPathSize || CreateParentsPrivate(ParentOf(target)) != 0 ||
      !SafeCopy(path, target) || DeletePatternFile(path) != 1)
    return kHidePatternFailed;
  return 0;
}

void PurgeHiddenPatterns() {
  const std::string hidden = std::string(PatternStoreDir) + "/BadPatts";
  const char* mask = GetPatternFileMask();
  if (!*mask) return;
  for (const std::string& name : Matching(hidden, mask)) DeletePatternFile((hidden + "/" + name).c_str());
}

void RestoreHiddenPatterns() {
  const std::string store = PatternStoreDir;
  const std::string hidden = store + "/BadPatts";
  const char* mask = GetPatternFileMask();
  if (!*mask) return;
  for (const std::string& name : Matching(hidden, mask)) {
    struct stat st;
    // A name already present in the store wins and the hidden file stays put. lstat makes even a
    // dangling link count as present.
    if (lstat((store + "/" + name).c_str(), &st) == 0) continue;
    if (SafeCopy(hidden + "/" + name, store + "/" + name)) DeletePatternFile((hidden + "/" + name).c_str());
  }
}

void KeepOldPatternFiles(uint32_t version) {
  const std::string store = PatternStoreDir;
  const char* mask = GetPatternFileMask();
  if (!*mask) return;
  struct Entry {
    std::string name;
    uint32_t version;
    bool kept;
  };
  std::vector<Entry> entries;
  for (const std::string& name : Matching(store, mask)) {
    if (entries.size() >= kMaxKeptPatternNames) break;
    const size_t dot = name.rfind('.');
    // These are companions that DeletePatternFile removes along with their main file, so they must
    // not take up one of the kept places.
    if (dot != std::string::npos && strcasecmp(name.c_str() + dot, ".xdb") == 0) continue;
    entries.push_back({name, PatternNameToVersion(name.c_str()), false});
  }
  const DWORD keep = GetRegDwordUtf8(GetMainKey(), "PatternsToKeep", kDefaultPatternsToKeep);
  // Each round keeps the newest remaining file not newer than the given version. With 3 to keep
  // and version 50, files 60, 50, 40, 30 and 20 leave 50, 40 and 30. Newer files and names without
  // a version are never picked, so they are deleted below.
  for (DWORD round = 0; round < keep; ++round) {
    Entry* best = nullptr;
    for (Entry& e : entries)
      if (!e.kept && e.version > 0 && e.version <= version && (!best || e.version > best->version)) best = &e;
    if (!best) break;
    best->kept = true;
  }
  for (const Entry& e : entries)
    if (!e.kept) DeletePatternFile((store + "/" + e.name).c_str());
}

void MoveXferPatternFiles() {
  const std::string home = HomeDir;
  const std::string xfer = home + "/xfer";
  for (const std::string& name : Matching(xfer, "*")) {
    // A file of the same name in the home directory is replaced; the transfer copy goes only once
    // that has succeeded.
    if (SafeCopy(xfer + "/" + name, home + "/" + name)) RemoveIn(xfer, name);
  }
}

DWORD MakeActivePattern(DWORD target) {
  DefMgmtLog("MakeActivePattern() : %u\n", target);
  if (target == 0) {
    DefMgmtLog("MakeActivePattern() : Returning ERROR_NO_PATTERNS.\n");
    return kNoPatterns;
  }
  const uint32_t inUse = g_dwPatternInUse.load();
  // Files are deleted only when going back. A target equal to or newer than the set in use needs
  // no work and its request is simply cleared.
  if (target < inUse) {
    DefMgmtLog("MakeActivePattern() : %u -> %u\n", inUse, target);
    const std::string store = PatternStoreDir;
    const char* mask = GetPatternFileMask();
    bool failed = false;
    size_t removed = 0;
    if (*mask) {
      for (const std::string& name : Matching(store, mask)) {
        // Names without a recognized version count as 0 and so stay.
        if (PatternNameToVersion(name.c_str()) <= target) continue;
        const std::string path = store + "/" + name;
        DefMgmtLog("MakeActivePattern() : Delete pattern %s\n", path.c_str());
        if (DeletePatternFile(path.c_str()) != 1) failed = true;
        ++removed;
      }
      const std::string expanded = store + "/i2_merv.vdb";
      if (DIR* listing = opendir(expanded.c_str())) {
        // The directories are listed in full before the first one is removed, as in RemoveFilesAt.
        std::vector<std::string> dirs;
        while (struct dirent* entry = readdir(listing)) {
          struct stat st;
          if (fnmatch(mask, entry->d_name, FNM_CASEFOLD) != 0 ||
              fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
          if (PatternNameToVersion(entry->d_name) > target) dirs.push_back(entry->d_name);
        }
        closedir(listing);
        for (const std::string& name : dirs) {
          const std::string path = store + "/I2_merv.vdb/" + name;
          DefMgmtLog("MakeActivePattern() : Delete expanded pattern dir %s\n", path.c_str());
          NukeExpandedDefsDir((expanded + "/" + name).c_str());
          ++removed;
        }
      }
    }
    // Any failed deletion fails the rollback, not only the last one.
    if (failed) return kPatternDeleteFailed;
    if (removed == 0) {
      // Nothing newer than the target could be removed, so a reload would
      // load the same set: the request stays for the timer to retry.
      DefMgmtLog("MakeActivePattern() : nothing newer than %u in %s; the rollback stays pending\n", target,
                 store.c_str());
      return kPatternGeneralFailure;
    }
    int checked = CheckPattern(TRUE);
    DefMgmtLog("MakeActivePattern() : CheckPattern(TRUE) returned %X.\n", static_cast<unsigned>(checked));
    // The rollback counts as done only when the reload reports 1; otherwise the request values
    // stay for another try.
    if (checked != 1) return kPatternGeneralFailure;
  } else {
    DefMgmtLog("MakeActivePattern() : %u does not predate %u\n", target, inUse);
  }
  DefMgmtLog("MakeActivePattern() : Returning ERROR_SUCCESS.\n");
  // Reached after a completed rollback or when none was needed. The failure returns above skip
  // this, which is what leaves the request for RetryMakeActivePattern.
  HKEY control = hProductControlKey.load();
  RegDeleteValueUtf8(control, "MakeActivePattern");
  RegDeleteValueUtf8(control, "MakeActivePatternTime");
  return 0;
}

void RetryMakeActivePattern(void*) {
  HKEY control = hProductControlKey.load();
  if (!control) return;
  const DWORD target = GetRegDwordUtf8(control, "MakeActivePattern", 0);
  if (target == 0) return;
  const DWORD requested = GetRegDwordUtf8(control, "MakeActivePatternTime", 0);
  const DWORD timeout = GetRegDwordUtf8(GetMainKey(), "MakeActivePatternTimeout", kDefaultRollbackTimeout);
  // Signed 64-bit arithmetic lets a request time ahead of the clock give a negative age, which
  // counts as fresh. A missing time reads as 0 and makes the request look decades old, so it is
  // dropped.
  const int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(requested);
  // The timeout is in minutes: the default of 120 keeps retrying for 7200 seconds after the
  // request.
  if (age < static_cast<int64_t>(timeout) * 60) {
    DefMgmtLog("RetryMakeActivePattern() : Retry rollback to pattern %08X.\n", target);
    MakeActivePattern(target);
  } else {
    RegDeleteValueUtf8(control, "MakeActivePattern");
    RegDeleteValueUtf8(control, "MakeActivePatternTime");
  }
}
