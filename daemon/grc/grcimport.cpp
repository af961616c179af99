/*
 * Applies a waiting policy file to the registry and then rearranges the scans it defines. CheckGRC
 * lets one caller in at a time, has the file checked, read and deleted under GRCLock, and after a
 * successful import clears old custom tasks before moving prefixed scans into their place. The
 * marking and recording functions save the state of scheduled scans before an import, and
 * FixUpScheduledScanKeys compares against that state afterwards. ImportingGRC tells the storage
 * manager, through a hook, that an import is running.
 */
#include "daemon/grc/grcimport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/startup.h"
#include "daemon/grc/grcline.h"
#include "daemon/grc/grcreader.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/scan/scanthread.h"
#include "daemon/timer/timer.h"

// A count rather than a flag, so overlapping imports keep it above 0 until the last one ends.
std::atomic<int32_t> ImportingGRC{0};
RWLock GRCLock;

namespace {

constexpr char kLocalScans[] = "\\Korvalis Bexguard\\AV\\LocalScans";
constexpr char kCustomTasks[] = "\\Korvalis Bexguard\\AV\\Custom Tasks";
constexpr char kCustomTaskDefaults[] = "\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults";
// IsAdminScheduledScan rejects these names before it looks at anything else.
constexpr const char* kDefaultScanNames[] = {"Default QuickScan Options", "Default CustomScan Options",
                                             "Default FullScan Options"};
constexpr const char* kAdminPrefixes[] = {"ClientServerScheduledScan_", "clientscheduledscan_"};
constexpr size_t kScanNameSize = 385;       // 384 characters
constexpr size_t kCustomTaskNameSize = 513;  // 512 characters
constexpr size_t kMoveNameSize = 4096;      // 4095 characters
constexpr size_t kCopyNameSize = 512;       // 511 characters
constexpr DWORD kCopyDataStep = 512;
// Stored in AdminDefined before an import. Being nonzero, it still passes as admin-defined; an
// import that writes the value again wipes the mark.
constexpr DWORD kStaleMark = 2;
constexpr DWORD kNoMemory = 0x20000002;

std::once_flag lockMade;
// Makes a second CheckGRC return at once instead of waiting for the first.
std::atomic<bool> checkRunning{false};
std::atomic<GrcFileReader> fileReader{nullptr};
// Guards createdBefore.
std::mutex createdMutex;
std::map<std::string, DWORD> createdBefore;  // upper-cased scan name -> Created

// Raises ImportingGRC for the life of the object.
class ImportingScope {
 public:
  ImportingScope() { ImportingGRC.fetch_add(1); }
  ~ImportingScope() { ImportingGRC.fetch_sub(1); }
  ImportingScope(const ImportingScope&) = delete;
  ImportingScope& operator=(const ImportingScope&) = delete;
};

// Ignores case: "CLIENTSCHEDULEDSCAN_7" matches.
bool HasAdminPrefix(const char* name) {
  for (const char* prefix : kAdminPrefixes)
    if (strncasecmp(name, prefix, strlen(prefix)) == 0) return true;
  return false;
}

// Returns 0 when the key cannot be opened for whatever reason; otherwise the caller closes it.
HKEY OpenPath(const char* path) {
  HKEY key = 0;
  return RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, path, 0, 0, &key) == ERROR_SUCCESS ? key : 0;
}

bool SubkeyExists(HKEY parent, const std::string& path) {
  HKEY key = 0;
  if (RegOpenKeyExUtf8(parent, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ValueExists(HKEY key, const char* name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG result = RegQueryValueExUtf8(key, name, nullptr, &type, nullptr, &size);
  // No data buffer is given, so "more data" also proves that the value is there.
  return result == ERROR_SUCCESS || result == static_cast<LONG>(ERROR_MORE_DATA);
}

// A regular file owned by root that nobody else may write.
bool TrustedFile(int fd, std::string* reason) {
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file judged is the one that is read
  // later.
  if (fstat(fd, &st) != 0) {
    *reason = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) *reason = "not a regular file";
  else if (st.st_uid != 0) *reason = "not owned by root";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) *reason = "writable by group or others";
  else return true;
  return false;
}

// Copies the applied file to "GRC-<GRCUpdateTime>.DAT" in the home
// directory, never over an existing file.
void ArchiveFile(int fd) {
  uint8_t stamp[8] = {};
  DWORD length = sizeof stamp;
  // A missing stamp or one of another length becomes zeros, and the name is then sixteen zero
  // digits.
  if (QueryRegBinaryUtf8(hMainKey, "GRCUpdateTime", stamp, &length) != ERROR_SUCCESS || length != sizeof stamp)
    memset(stamp, 0, sizeof stamp);
  char path[kDaemonPathSize];
  // The last two bytes are joined low byte first: 0x34, 0x12 prints as 1234.
  SafeSnprintf(path, sizeof path, "%s/GRC-%02X%02X%02X%02X%02X%02X%04X.DAT", HomeDir, stamp[0], stamp[1], stamp[2],
               stamp[3], stamp[4], stamp[5], static_cast<unsigned>(stamp[6] | (stamp[7] << 8)));
  kor::UniqueFd target(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target.valid()) return;
  char buffer[8192];
  off_t offset = 0;
  bool ok = true;
  for (;;) {
    // Reads from offset 0 by its own count, because the import has already moved the descriptor's
    // position.
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    offset += n;
    // write may take fewer bytes than asked, so the rest is offered again until the block is
    // through.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(target.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  target.Close();
  // A partial copy is removed rather than left looking like a full archive.
  if (!ok) unlink(path);
}

void StartVirusSweepIfNew() {
  const DWORD sweep = GetRegDwordUtf8(hMainKey, "VirusSweep", 0);
  if (sweep == GetRegDwordUtf8(hMainKey, "LastVirusSweep", 0)) return;
  // Noted before the key is opened: if the key is missing, the same number is not tried again at
  // the next check.
  SetRegDwordUtf8(hMainKey, "LastVirusSweep", sweep);
  HKEY key = 0;
  if (RegOpenKeyExUtf8(hMainKey, "LocalScans\\VirusSweep", 0, 0, &key) != ERROR_SUCCESS) return;
  SetRegStringUtf8(key, "TransmanStatusDialogTitle", "VirusSweep");
  StartServerScan(key, nullptr);  // keeps the key
}

bool CopyValues(HKEY source, HKEY destination) {
  bool all = true;
  std::vector<BYTE> data(kCopyDataStep);
  for (DWORD index = 0;; ++index) {
    char name[kCopyNameSize] = {};
    DWORD nameLength = sizeof name - 1;  // room for the terminator
    DWORD type = 0;
    DWORD dataLength = static_cast<DWORD>(data.size());
    LONG result = RegEnumValueUtf8(source, index, name, &nameLength, nullptr, &type, data.data(), &dataLength);
    // The buffer grows in steps of 512: a value of 1300 bytes gives (2 + 1) * 512 = 1536. It keeps
    // its size for later values, and growing stops once it has reached 64 MiB.
    while (result == static_cast<LONG>(ERROR_MORE_DATA) && dataLength > data.size() && data.size() < (64u << 20)) {
      data.resize((dataLength / kCopyDataStep + 1) * kCopyDataStep);
      // The failed call may have overwritten both lengths, so they are set again before the retry.
      nameLength = sizeof name - 1;
      dataLength = static_cast<DWORD>(data.size());
      result = RegEnumValueUtf8(source, index, name, &nameLength, nullptr, &type, data.data(), &dataLength);
    }
    if (result == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    if (result != ERROR_SUCCESS) {
      all = false;
      // A value that is too large is skipped and the copy goes on. Another error could repeat at
      // each index, so it ends the loop.
      if (result != static_cast<LONG>(ERROR_MORE_DATA)) break;
      continue;
    }
    if (RegSetValueExUtf8(destination, name, 0, type, data.data(), dataLength) != ERROR_SUCCESS) all = false;
  }
  return all;
}

}  // namespace

bool GrcTraceOn(uint32_t tag) { return DebugOn(tag); }

void GrcTrace(const char* format, ...) {
  if (!GrcTraceOn(kGrcTag)) return;
  char text[kDebugLineSize];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // The finished text goes through "%s", so percent signs in a path or name are not taken as
  // formats.
  Real_dprintfTagged(kGrcTag, 0, "%s", text);
}

// Callable any number of times; call_once keeps a later call from initialising a lock that is in
// use.
void InitGRCLock() {
  // The hook is set once, at start-up before the on-access threads that
  // read it start: each policy check calls here again while they run.
  std::call_once(lockMade, [] {
    RWLockInit(&GRCLock);
    gStorageManagerHooks.importingGRC = [] { return ImportingGRC.load() != 0; };
  });
}

// A null reader brings back ReadGRCDescriptor as the default.
void SetGrcFileReader(GrcFileReader reader) { fileReader.store(reader); }

int ImportGRCFile(const char* path) {
  ImportingScope importing;
  return ReadGRCFile(path);
}

// Collects the flags over the whole file before writing, and leaves a registry value alone when
// its flag is absent. It consumes the descriptor, so the caller has to rewind before the real
// import.
void ScanGRCProcessFlags(int fd) {
  GrcProcessFlags flags;
  GrcLineSource next = GrcDescriptorLines(fd, kGrcMaxFlagLine);
  std::string line;
  while (next(&line) > 0) ScanGrcProcessFlagsLine(line, &flags);
  if (flags.hasProcessGrc) SetRegDwordUtf8(hMainKey, "ProcessGRC", flags.processGrc);
  if (flags.hasVirusSweep) SetRegDwordUtf8(hMainKey, "VirusSweep", flags.virusSweep);
}

int DeleteGRCFile(const char* path) {
  int result = unlink(path);
  if (result == 0) GrcTrace("GRC: Delete: %s\n", path);
  else GrcTrace("GRC: Error %d unlinking GRC file (%s), errno = %d.\n", result, path, errno);
  return result;
}

namespace {

// One pass of CheckGRC under its busy flag; true when a file was applied.
bool CheckPolicyFile() {
  RWLockWriting writing(&GRCLock);
  char directory[kDaemonPathSize];
  GetGRCDir(directory, sizeof directory);
  std::string path = directory;
  // Either kind of slash counts as an ending, so "/a" and "/a/" both give "/a/GRC.DAT".
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  path += "GRC.DAT";
  // O_NONBLOCK keeps the open from hanging on a pipe, which TrustedFile then turns away.
  // O_NOFOLLOW refuses a symbolic link as the last part of the path.
  kor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is the ordinary case of no new policy and is not traced.
    if (errno != ENOENT) GrcTrace("GRC: Error opening GRC file, errno = %d\n", errno);
    return false;
  }
  GrcTrace("GRC: Open: %s\n", path.c_str());
  std::string reason;
  if (!TrustedFile(fd.get(), &reason)) {
    GrcTrace("GRC: Refusing %s: %s.\n", path.c_str(), reason.c_str());
    return false;
  }
  bool applied = false;
  // While processing is switched off, the file is still searched for flags, since it may itself
  // switch processing back on.
  if (GetRegDwordUtf8(hMainKey, "ProcessGRC", 1) == 0) {
    ScanGRCProcessFlags(fd.get());
    lseek(fd.get(), 0, SEEK_SET);
  }
  // Read again because the scan above may just have changed it.
  if (GetRegDwordUtf8(hMainKey, "ProcessGRC", 1) == 1) {
    GrcTrace("GRC: Client Side Read of GRC file.\n");
    int imported = 0;
    {
      ImportingScope importing;
      GrcFileReader reader = fileReader.load();
      imported = reader ? reader(fd.get()) : ReadGRCDescriptor(fd.get());
    }
    GrcTrace("GRC: Close: %s\n", path.c_str());
    // Only 1 means read whole. Any other result leaves the file in place, so the next check tries
    // again.
    if (imported == 1) {
      if (GetRegDwordUtf8(hMainKey, "ArchiveGRC", 0) != 0) ArchiveFile(fd.get());
      applied = true;
      // The pattern thread starts only once the file is gone.
      if (DeleteGRCFile(path.c_str()) == 0) StartNamedThread(MakeActivePatternThread, nullptr, "WDN Pattern Check 2");
    } else {
      GrcTrace("GRC: %s was not read whole and stays for the next check.\n", path.c_str());
    }
  }
  // Also reached when nothing was imported, because the flag scan alone can bring a new VirusSweep
  // number.
  StartVirusSweepIfNew();
  return applied;
}

}  // namespace

DWORD CheckGRC() {
  GrcTrace("GRC: CheckGRC: Entered function.\n");
  if (checkRunning.exchange(true)) return 0;
  // Has to come before CheckPolicyFile, which takes GRCLock.
  InitGRCLock();
  DWORD result = 0;
  try {
    if (CheckPolicyFile()) {
      // This order matters: moved scans carry an admin prefix, so removing afterwards would delete
      // the tasks just created.
      RemoveAdminCustomTasks();
      MoveAdminScheduledScans();
    }
  } catch (const std::bad_alloc&) {
    // Caught here so that the busy flag below is still cleared; otherwise later checks would
    // return without doing anything.
    result = kNoMemory;
  }
  checkRunning.store(false);
  return result;
}

// Decides by name first: the default option sets are out, a known prefix is in. Other scans need a
// nonzero AdminDefined and a Schedule subkey, so an admin-defined scan without a schedule gives 0.
int IsAdminScheduledScan(HKEY parent, const char* name) {
  for (const char* standard : kDefaultScanNames)
    if (strcasecmp(name, standard) == 0) return 0;
  if (HasAdminPrefix(name)) return 1;
  HKEY key = 0;
  if (RegOpenKeyExUtf8(parent, name, 0, 0, &key) != ERROR_SUCCESS) return 0;
  DWORD adminDefined = 0;
  const bool admin = QueryRegDwordUtf8(key, "AdminDefined", &adminDefined) == ERROR_SUCCESS && adminDefined != 0;
  const bool scheduled = admin && SubkeyExists(key, "Schedule");
  RegCloseKey(key);
  return scheduled ? 1 : 0;
}

// Run before an import; scans the import does not write again keep the mark, and
// FixUpScheduledScanKeys takes them as stale.
void MarkAdminScheduledScans() {
  HKEY scans = OpenPath(kLocalScans);
  if (!scans) return;
  char name[kScanNameSize];
  for (DWORD index = 0; RegEnumKeyUtf8(scans, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
    if (!IsAdminScheduledScan(scans, name)) continue;
    std::string path = std::string(name) + "\\AdminDefined";
    SetRegDwordUtf8(scans, path.c_str(), kStaleMark);
  }
  RegCloseKey(scans);
}

void RecordAdminScheduleCreated() {
  std::lock_guard<std::mutex> lock(createdMutex);
  // Cleared even when the scans key cannot be opened, so values of an earlier import do not
  // linger.
  createdBefore.clear();
  HKEY scans = OpenPath(kLocalScans);
  if (!scans) return;
  char name[kScanNameSize];
  for (DWORD index = 0; RegEnumKeyUtf8(scans, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
    if (!IsAdminScheduledScan(scans, name)) continue;
    std::string path = std::string(name) + "\\Schedule\\Created";
    DWORD created = 0;
    GetRegValueUtf8(scans, path.c_str(), &created, sizeof created, &created, nullptr);
    createdBefore[GrcUpper(name)] = created;
  }
  RegCloseKey(scans);
}

// After this, FixUpScheduledScanKeys compares against 0 and sees any nonzero Created as a change.
void ForgetAdminScheduleCreated() {
  std::lock_guard<std::mutex> lock(createdMutex);
  createdBefore.clear();
}

void FixUpScheduledScanKeys(bool dropStale) {
  HKEY scans = OpenPath(kLocalScans);
  if (!scans) return;
  char name[kScanNameSize];
  // The index moves on only when the key stays, because a deletion shifts the next key into the
  // same position.
  for (DWORD index = 0; RegEnumKeyUtf8(scans, index, name, sizeof name) == ERROR_SUCCESS;) {
    if (!IsAdminScheduledScan(scans, name)) {
      ++index;
      continue;
    }
    HKEY scan = 0;
    HKEY schedule = 0;
    bool stale = false;
    bool ranBefore = false;
    if (RegOpenKeyExUtf8(scans, name, 0, 0, &scan) == ERROR_SUCCESS) {
      DWORD adminDefined = 0;
      stale = QueryRegDwordUtf8(scan, "AdminDefined", &adminDefined) == ERROR_SUCCESS && adminDefined == kStaleMark;
      if (RegOpenKeyExUtf8(scan, "Schedule", 0, 0, &schedule) == ERROR_SUCCESS) {
        DWORD created = 0;
        if (QueryRegDwordUtf8(schedule, "Created", &created) != ERROR_SUCCESS) created = 0;
        // A scan that was not recorded counts as 0, so a new one with a nonzero Created is treated
        // as changed.
        DWORD recorded = 0;
        {
          std::lock_guard<std::mutex> lock(createdMutex);
          auto found = createdBefore.find(GrcUpper(name));
          if (found != createdBefore.end()) recorded = found->second;
        }
        // For example, Created 5 before and 6 now: LocalCreated is set to the present time and
        // LastStart goes back to 0. Equal values leave both untouched.
        if (created != recorded) {
          GrcTrace("GRC: FixUpScheduledScanKeys: schedule for '%s' has changed\n", name);
          SetRegDwordUtf8(schedule, "LocalCreated", static_cast<DWORD>(time(nullptr)));
          SetRegDwordUtf8(schedule, "LastStart", 0);
        }
        // Presence counts, not the number: a LastStart of 0 is enough.
        ranBefore = ValueExists(schedule, "LastStart");
      }
    }
    bool deleted = false;
    // A stale scan with a LastStart is kept but disabled; one without is deleted with its whole
    // tree.
    if (stale && dropStale) {
      if (ranBefore && schedule) SetRegDwordUtf8(schedule, "Enabled", 0);
      else deleted = RegDeleteTreeUtf8(scans, name) == ERROR_SUCCESS;
    }
    if (schedule) RegCloseKey(schedule);
    if (scan) RegCloseKey(scan);
    if (!deleted) ++index;
  }
  RegCloseKey(scans);
}

void RemoveAdminCustomTasks() {
  HKEY tasks = OpenPath(kCustomTasks);
  if (!tasks) return;
  char name[kCustomTaskNameSize];
  for (DWORD index = 0; RegEnumKeyUtf8(tasks, index, name, sizeof name) == ERROR_SUCCESS;) {
    // After a deletion the index stays for the key that moved up. A failed deletion falls through
    // to the increment, which keeps the loop from meeting the same key forever.
    if (IsAdminScheduledScan(tasks, name) && RegDeleteTreeUtf8(tasks, name) == ERROR_SUCCESS) continue;
    ++index;
  }
  RegCloseKey(tasks);
}

int MoveAdminScheduledScans() {
  HKEY scans = OpenPath(kLocalScans);
  if (!scans) return 0;
  int moved = 0;
  std::vector<char> name(kMoveNameSize);
  for (DWORD index = 0; RegEnumKeyUtf8(scans, index, name.data(), kMoveNameSize) == ERROR_SUCCESS;) {
    // Only the name prefix counts here; AdminDefined alone does not move a scan.
    if (!HasAdminPrefix(name.data())) {
      ++index;
      continue;
    }
    const std::string taskPath = std::string(kCustomTasks) + "\\" + name.data();
    HKEY task = 0;
    if (RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, taskPath.c_str(), &task) != ERROR_SUCCESS) {
      ++index;
      continue;
    }
    // Defaults go in first, so the scan's own values, copied next, replace those of the same name.
    CopyKeyTree(task, kCustomTaskDefaults, false);
    const std::string sourcePath = std::string(kLocalScans) + "\\" + name.data();
    CopyKeyTree(task, sourcePath.c_str(), true);
    SetRegStringUtf8(task, "StatusDialogTitle", name.data());
    RegCloseKey(task);
    // Counted only when the original is gone; otherwise the index passes over it.
    if (RegDeleteTreeUtf8(scans, name.data()) == ERROR_SUCCESS) ++moved;
    else ++index;
  }
  RegCloseKey(scans);
  return moved;
}

// Copies a tree by calling itself for each subkey and then copying the key's own values. The
// source path is taken below HKEY_LOCAL_MACHINE; the destination stays open for the caller. Values
// found only in the destination survive.
bool CopyKeyTree(HKEY destination, const char* sourcePath, bool deleteSourceSubkeys) {
  HKEY source = OpenPath(sourcePath);
  if (!source) return false;
  bool all = true;
  std::vector<std::string> copied;
  char name[kCopyNameSize];
  for (DWORD index = 0; RegEnumKeyUtf8(source, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
    HKEY child = 0;
    if (RegCreateKeyUtf8(destination, name, &child) != ERROR_SUCCESS) continue;
    const std::string childPath = std::string(sourcePath) + "\\" + name;
    if (!CopyKeyTree(child, childPath.c_str(), deleteSourceSubkeys)) all = false;
    RegCloseKey(child);
    // Deleting during the enumeration would shift the indexes and skip subkeys, so the names are
    // kept for the loop below.
    if (deleteSourceSubkeys) copied.push_back(name);
  }
  // Only subkeys go; the source key and its values remain, and MoveAdminScheduledScans deletes
  // those itself.
  for (const std::string& child : copied) RegDeleteTreeUtf8(source, child.c_str());
  if (!CopyValues(source, destination)) all = false;
  RegCloseKey(source);
  return all;
}
