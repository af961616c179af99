#include "daemon/scan/scannode.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
#include "daemon/scan/scancontext.h"
#include "base/files/files.h"
#include "base/text/strings.h"
#include "base/platform/uniquefd.h"

namespace {

// Messages of the table used here.
constexpr DWORD kMsgScanningMemory = 1149;
constexpr DWORD kMsgMasterBoot = 1663;  // "...Physical drive number %u"
constexpr DWORD kMsgBootSector = 1664;  // "...drive %c:"
constexpr DWORD kMsgDestroyed = 1924;
// The overwrite is the message's 22 bytes, without a terminator.
constexpr size_t kDestroyedLength = 22;

// Inode flags cleared before a delete: immutable, append-only and the other
// low flags.
constexpr unsigned kClearedInodeFlags = 0x380FF;

std::atomic<bool> g_stepwiseWalk{false};

// The walk's node whose own read descriptor this thread's engine has open
// now: its close leaves the descriptor open.
thread_local ScanNode* t_lentNode = nullptr;

bool SameIdentity(const struct stat& st, uint64_t device, uint64_t inode) {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The status is the node's recorded file (and, with `content`, its size and
// times are as recorded).
bool IsRecordedFile(const ScanNode* node, const struct stat& st, bool content) {
  if (!node->identityValid || node->identityExtension != 0 || node->identityChanged) return false;
  if (S_ISLNK(st.st_mode) || !SameIdentity(st, node->device, node->inode)) return false;
  return !content || (static_cast<uint64_t>(st.st_size) == node->size && Nanoseconds(st.st_mtim) == node->modifiedNs &&
                      Nanoseconds(st.st_ctim) == node->changedNs);
}

// The directory part of a path ("" for a bare name, "/" for one under "/").
std::string DirectoryPart(const std::string& path, std::string* leaf) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *leaf = path;
    return "";
  }
  *leaf = path.substr(slash + 1);
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One component at a time, each opened with O_NOFOLLOW.
int WalkStepwise(const std::string& path) {
  kor::UniqueFd dir(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  while (dir.valid() && pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    dir = kor::UniqueFd(openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir.Release();
}

// The whole path in one call where the kernel can refuse every link on the
// way (openat2 with RESOLVE_NO_SYMLINKS); -2 where it cannot.
int WalkAtOnce(const std::string& path) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS && errno != EINVAL && errno != E2BIG && errno != EPERM) return -1;
#endif
  return -2;
}

// Opens the entry without following a link, and only when it is the node's
// recorded file; errno ESTALE when it is another.
int OpenRecordedEntry(const ScanNode* node, int directory, const std::string& name, int flags, bool content,
                      struct stat* status) {
  // Only a regular file is ever opened: the recorded file was one, so
  // anything else at the name (a FIFO, a socket, a device) is another file.
  struct stat st {};
  kor::UniqueFd fd(OpenRegularAt(directory, name.c_str(), flags | O_NONBLOCK | O_NOATIME, &st));
  if (!fd.valid()) {
    if (errno == ENXIO) errno = ESTALE;
    return -1;
  }
  if (!IsRecordedFile(node, st, content)) {
    errno = ESTALE;
    return -1;
  }
  // Reads and writes through the descriptor wait like those of a plain open.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (status) *status = st;
  return fd.Release();
}

// What a failed reach means: the path no longer leads to the scanned file
// (it is gone, a link or another file is met), or another failure.
DWORD ReachFailure(int error) {
  return error == ENOENT || error == ELOOP || error == ENOTDIR || error == ESTALE || error == EINVAL ? kNodeFileChanged
                                                                                                    : static_cast<DWORD>(-1);
}

void FillNames(ScanNode* node) {
  const char* path = node->path ? node->path : "";
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  SafeStrCopy(node->baseName, base, sizeof node->baseName);
  const char* dot = strrchr(node->baseName, '.');
  SafeStrCopy(node->extension, dot ? dot + 1 : "", sizeof node->extension);
}

// The entry's name in its directory: the path after its last '/' (a '\\'
// is a character of a name here).
const char* EntryNameOf(const ScanNode* node) {
  const char* slash = node->path ? strrchr(node->path, '/') : nullptr;
  return slash ? slash + 1 : node->path ? node->path : "";
}

// The device's descriptor of the opened file, while it holds the node's
// recorded file (a rebuilt container that replaced it is reached by name).
int OpenedDescriptor(const ScanNode* node) {
  if (!node->record || node->record->descriptor < 0 || !node->identityValid || node->identityExtension != 0)
    return -1;
  struct stat st {};
  if (fstat(node->record->descriptor, &st) != 0 || !SameIdentity(st, node->device, node->inode)) return -1;
  return node->record->descriptor;
}

// A read open of the file a walk's node holds: its own descriptor, from
// its start, while the engine does not have it open already; a
// description of its own (its own offset) of that very file otherwise.
// Once the descriptor is gone, the entry again, through the walk's
// directory, only when it is still the recorded file.
int OpenHeldFile(ScanNode* node, bool append) {
  // Not once the node stands for another file (a rebuilt container that
  // replaced the one the walk opened).
  const bool same = SameIdentity(node->heldStatus, node->device, node->inode);
  const int own = !same ? -1 : node->heldLentTo >= 0 ? node->heldLentTo : node->heldFile;
  if (own >= 0 && !node->heldOpen && !append) {
    if (node->heldUsed && lseek(own, 0, SEEK_SET) != 0) return -1;
    node->heldOpen = 1;
    node->heldUsed = 1;
    t_lentNode = node;
    return own;
  }
  int fd = -1;
  if (own >= 0) {
    fd = ReopenOpenedFile(own, node->device, node->inode);
  } else {
    struct stat st {};
    bool noAtime = false;
    uint32_t reach = kNodeReachOk;
    fd = OpenEntryForScan(node->heldDirectory, EntryNameOf(node), &st, &noAtime, &reach);
    if (fd >= 0 && !SameIdentity(st, node->device, node->inode)) {
      close(fd);
      fd = -1;
      reach = kNodeReachOther;
      errno = ESTALE;
    }
    if (fd < 0 && (reach != kNodeReachOk || errno == ENOENT)) {
      node->reachFault = reach != kNodeReachOk ? reach : kNodeReachOther;
      if (node->reachFault == kNodeReachOther) node->identityChanged = 1;
    }
  }
  if (fd >= 0 && append && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int IoOpen(ScanNode* node, int flags) { return OpenNodeFile(node, flags); }
int IoClose(int fd) {
  if (t_lentNode && ReturnNodeFile(t_lentNode, fd)) return 0;
  return close(fd);
}
ssize_t IoRead(int fd, void* buffer, size_t size) {
  if (ScanReadsEnded()) {
    errno = ECANCELED;
    return -1;
  }
  return read(fd, buffer, size);
}
ssize_t IoWrite(int fd, const void* buffer, size_t size) { return write(fd, buffer, size); }
int64_t IoSeek(int fd, int64_t offset, int whence) { return lseek(fd, offset, whence); }
// With the opened file's descriptor, what the name shows now plays no part:
// the file exists as long as the descriptor does.
int IoAccess(ScanNode* node, int mode) {
  if (const int opened = OpenedDescriptor(node); opened >= 0)
    return mode == F_OK ? 0 : faccessat(opened, "", mode, AT_EMPTY_PATH);
  return node->path ? access(node->path, mode) : -1;
}
int IoGetInfo(ScanNode* node, FileStat* record) {
  if (const int opened = OpenedDescriptor(node); opened >= 0) return StatFileHandle(opened, record);
  return node->path ? GetFileInfo(node->path, record) : -1;
}
int IoSetInfo(ScanNode* node, const FileStat& record) { return node->path ? SetFileInfo(node->path, record) : -1; }
DWORD IoUnsupported(ScanNode*) { return kNodeNotSupported; }
int IoStat(ScanNode* node, FileStat* record) {
  if (const int opened = OpenedDescriptor(node); opened >= 0) return StatFileHandle(opened, record);
  return node->path ? StatFile(node->path, record) : -1;
}

DWORD OpMarkReported(ScanNode* node) {
  node->flags |= kNodeReported;
  return 0;
}

}  // namespace

const FileIoOps kNodeFileIo = {IoOpen,  IoClose,   IoRead,        IoWrite,       IoSeek,      IoAccess,
                               IoGetInfo, IoSetInfo, IoUnsupported, IoUnsupported, GetNodePath, IoStat};
const NodeOps kNodeOperations = {ReleaseNode, OpMarkReported, RenameNodeExtension, TruncateNodeFile};

namespace {

// InitScanNode with the file's identity from `st` (null: none).
void FillScanNode(FILE_ACTION* record, ScanNode* node, const struct stat* st) {
  node->record = record;
  node->sid = record->sid;
  node->io = &kNodeFileIo;
  node->ops = &kNodeOperations;
  node->flags |= kNodeFile;
  node->accessId = record->value;
  node->path = record->path;
  node->accessFlags = record->access;
  if (st) {
    node->device = static_cast<uint64_t>(st->st_dev);
    node->inode = static_cast<uint64_t>(st->st_ino);
    node->size = static_cast<uint64_t>(st->st_size);
    node->modifiedNs = Nanoseconds(st->st_mtim);
    node->changedNs = Nanoseconds(st->st_ctim);
    node->identityExtension = 0;
    node->identityValid = 1;
  }
  node->identityChanged = 0;
  FillNames(node);
}

}  // namespace

DWORD InitScanNode(FILE_ACTION* record, ScanNode* node) {
  struct stat st;
  // The device handed over the opened file: the node stands for it, and
  // reaches it, whatever the path shows now (renamed, unlinked, replaced).
  if (record->descriptor >= 0 && fstat(record->descriptor, &st) == 0) {
    FillScanNode(record, node, &st);
    node->reachFault = S_ISREG(st.st_mode) ? kNodeReachOk : kNodeReachNotRegular;
    return 0;
  }
  // The entry itself: a link at the path is no file a scan reads.
  const bool found = record->path[0] && lstat(record->path, &st) == 0;
  node->reachFault = kNodeReachOk;
  if (!record->hasIdentity) {
    FillScanNode(record, node, found ? &st : nullptr);
    if (found && !S_ISREG(st.st_mode)) node->reachFault = kNodeReachOther;
    return 0;
  }
  // The device said which file was opened: the node stands for that one,
  // whatever the path shows now.
  const bool same = found && SameIdentity(st, record->fileDev, record->fileIno);
  FillScanNode(record, node, same ? &st : nullptr);
  if (!same) {
    node->device = record->fileDev;
    node->inode = record->fileIno;
    node->identityExtension = 0;
    node->identityValid = 1;
    node->reachFault = kNodeReachOther;
  } else if (!S_ISREG(st.st_mode)) {
    node->reachFault = kNodeReachNotRegular;
  }
  return 0;
}

namespace {

// A node without a record gets one of its own (cleared first); false when
// none can be had. *allocated says whether this call made it.
bool TakeNodeRecord(ScanNode* node, bool* allocated) {
  if (node->record) return true;
  memset(static_cast<void*>(node), 0, sizeof *node);
  node->record = new (std::nothrow) FILE_ACTION;
  if (!node->record) return false;
  node->ownsRecord = 1;
  *allocated = true;
  return true;
}

// Gives back the record TakeNodeRecord made, when the node came to nothing.
void DropNodeRecord(ScanNode* node) {
  delete node->record;
  node->record = nullptr;
  node->ownsRecord = 0;
}

}  // namespace

DWORD OpenNode(DWORD volume, const char* path, ScanNode* node) {
  bool allocated = false;
  if (!TakeNodeRecord(node, &allocated)) return kNodeNoMemory;
  FILE_ACTION* record = node->record;
  record->sid = MainSid;
  if (volume == kVolumeMemory) {
    SafeStrCopy(node->displayName, GetMessageString(kMsgScanningMemory), sizeof node->displayName);
    SafeStrCopy(record->path, node->displayName, sizeof record->path);
    node->volume = volume;
    InitScanNode(record, node);
    node->flags = kNodeMemory;
    return 0;
  }
  if (volume >= kVolumeFirstBootSector && volume <= kVolumeLastMasterBoot) {
    char letter;
    if (volume <= kVolumeLastBootSector) {
      letter = static_cast<char>('A' + (volume - kVolumeFirstBootSector));
      snprintf(node->displayName, sizeof node->displayName, GetMessageString(kMsgBootSector), letter);
    } else {
      letter = static_cast<char>('C' + (volume - kVolumeFirstMasterBoot));
      snprintf(node->displayName, sizeof node->displayName, GetMessageString(kMsgMasterBoot),
               volume - kVolumeFirstMasterBoot);
    }
    snprintf(record->path, sizeof record->path, "%c:", letter);
    node->volume = volume;
    InitScanNode(record, node);
    node->flags = kNodeBootRecord;
    return 0;
  }
  SafeStrCopy(record->path, path ? path : "", sizeof record->path);
  // One look at the entry says both that it exists and what it is (a link
  // is resolved by the walk, when its options say so, before it gets here).
  struct stat st;
  if (lstat(record->path, &st) != 0) {
    if (allocated) DropNodeRecord(node);
    return kNodeFileMissing;
  }
  node->volume = volume;
  ShortenPathForDisplay(record->path, node->displayName, sizeof node->displayName);
  FillScanNode(record, node, &st);
  node->reachFault = S_ISREG(st.st_mode) ? kNodeReachOk : kNodeReachNotRegular;
  return 0;
}

DWORD OpenNodeBelow(DWORD volume, const char* path, int directory, const char* name, ScanNode* node) {
  bool allocated = false;
  if (!TakeNodeRecord(node, &allocated)) return kNodeNoMemory;
  FILE_ACTION* record = node->record;
  record->sid = MainSid;
  SafeStrCopy(record->path, path ? path : "", sizeof record->path);
  struct stat st {};
  bool noAtime = false;
  uint32_t reach = kNodeReachOk;
  const int fd = OpenEntryForScan(directory, name, &st, &noAtime, &reach);
  // Nothing there (or nothing to be reached): as OpenNode's look at a name
  // that led to nothing.
  if (fd < 0 && st.st_ino == 0) {
    if (allocated) DropNodeRecord(node);
    return kNodeFileMissing;
  }
  node->volume = volume;
  ShortenPathForDisplay(record->path, node->displayName, sizeof node->displayName);
  FillScanNode(record, node, &st);
  node->held = 1;
  node->heldDirectory = directory;
  node->heldFile = fd;
  node->heldLentTo = -1;
  node->heldOpen = 0;
  node->heldUsed = 0;
  node->heldNoAtime = noAtime ? 1 : 0;
  node->heldStatus = st;
  node->reachFault = reach;
  // A link where the listing gave a file: what the name leads to now is no
  // file of the listing.
  if (reach == kNodeReachOther) node->identityChanged = 1;
  return 0;
}

int HandNodeFileToScan(ScanNode* node, bool keep) {
  if (!node->held || node->heldFile < 0) return -1;
  if (keep) return fcntl(node->heldFile, F_DUPFD_CLOEXEC, 0);
  node->heldLentTo = node->heldFile;
  node->heldFile = -1;
  return node->heldLentTo;
}

void ScanOfNodeEnded(ScanNode* node) {
  node->heldLentTo = -1;
  node->heldOpen = 0;
  if (t_lentNode == node) t_lentNode = nullptr;
}

bool ReturnNodeFile(ScanNode* node, int fd) {
  if (!node || !node->held || !node->heldOpen || fd < 0) return false;
  if (fd != node->heldFile && fd != node->heldLentTo) return false;
  node->heldOpen = 0;
  return true;
}

int OpenNodeDirectory(const ScanNode* node, std::string* leaf) {
  if (node->held && node->heldDirectory >= 0) {
    if (leaf) *leaf = EntryNameOf(node);
    return fcntl(node->heldDirectory, F_DUPFD_CLOEXEC, 0);
  }
  return OpenDirectoryNoFollow(node->path, node->actionRoot, node->actionPrefix, leaf);
}

DWORD ReleaseNode(ScanNode* node) {
  if (t_lentNode == node) t_lentNode = nullptr;
  if (node->held && node->heldFile >= 0) close(node->heldFile);
  node->held = 0;
  node->heldFile = -1;
  node->heldLentTo = -1;
  if (node->ownsRecord) delete node->record;
  node->record = nullptr;
  node->path = nullptr;  // it pointed into the record
  node->ownsRecord = 0;
  return 0;
}

int OpenNodeFile(ScanNode* node, int flags) {
  if (!node->path) {
    errno = ENOENT;
    return -1;
  }
  int access;
  switch (flags & 3) {
    case kNodeOpenRead: access = O_RDONLY; break;
    case kNodeOpenWrite: access = O_WRONLY; break;
    default: access = O_RDWR;
  }
  const bool truncate = (flags & kNodeOpenTruncate) != 0;
  if (access != O_RDONLY || truncate) {
    // A write is an action: it reaches the recorded file only, unchanged
    // since the scan, without following a link; the truncation waits for
    // that check.
    NodeEntry entry;
    const DWORD reached = ReachNodeFile(node, access, true, &entry);
    if (reached != 0) {
      if (reached == kNodeFileChanged) errno = ESTALE;
      return -1;
    }
    if ((flags & kNodeOpenAppend) && fcntl(entry.file.get(), F_SETFL, fcntl(entry.file.get(), F_GETFL) | O_APPEND) != 0)
      return -1;
    if (truncate && ftruncate(entry.file.get(), 0) != 0) return -1;
    return entry.file.Release();
  }
  if (node->held) return OpenHeldFile(node, (flags & kNodeOpenAppend) != 0);
  if (const int opened = OpenedDescriptor(node); opened >= 0) {
    kor::UniqueFd own(ReopenOpenedFile(opened, node->device, node->inode));
    if (own.valid()) return own.Release();
    // Not to be had again (no /proc): the name, as without a descriptor.
  }
  uint32_t reach = kNodeReachOk;
  kor::UniqueFd fd(OpenScanFile(node->path, node->identityValid != 0, node->device, node->inode, &reach));
  if (!fd.valid()) {
    // What was scanned may not be what an action would find: the node stays
    // marked for good.
    if (reach != kNodeReachOk) node->reachFault = reach;
    if (reach == kNodeReachOther) node->identityChanged = 1;
    return -1;
  }
  if ((flags & kNodeOpenAppend) && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_APPEND) != 0) return -1;
  return fd.Release();
}

DWORD GetNodePath(ScanNode* node, char* buffer, size_t length) {
  if (!node->path) return kNodeNoPath;
  if (buffer && length) SafeStrCopy(buffer, node->path, length);
  return 0;
}

DWORD RenameNodeExtension(ScanNode* node, char* extension) {
  if (!node->path || !extension) return kNodeRenameFailed;
  std::string path(node->path);
  size_t separator = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  std::string stem = (dot != std::string::npos && (separator == std::string::npos || dot > separator))
                         ? path.substr(0, dot)
                         : path;
  // Only the file the node was built from is renamed, in its own directory;
  // a link or another file put in its place is left alone.
  std::string entry;
  kor::UniqueFd directory(OpenNodeDirectory(node, &entry));
  if (!directory.valid()) return ReachFailure(errno) == kNodeFileChanged ? kNodeFileChanged : kNodeRenameFailed;
  if (!NodeEntryIsRecorded(node, directory.get(), entry, false)) return kNodeFileChanged;
  size_t slash = stem.rfind('/');
  std::string stemName = slash == std::string::npos ? stem : stem.substr(slash + 1);
  std::string wanted = extension;
  for (int counter = 0; counter <= 99; ++counter) {
    std::string used = wanted;
    if (counter > 0) {
      char text[8];
      snprintf(text, sizeof text, "%.1s%02d", wanted.c_str(), counter);
      used = text;
    }
    std::string target = stemName + "." + used;
    struct stat st;
    if (fstatat(directory.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    // RENAME_NOREPLACE keeps a name that appeared since the test.
    int rc = renameat2(directory.get(), entry.c_str(), directory.get(), target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS))
      rc = renameat(directory.get(), entry.c_str(), directory.get(), target.c_str());
    if (rc == 0) {
      SafeStrCopy(extension, used.c_str(), kNodeExtensionSize);
      return 0;
    }
  }
  return kNodeRenameFailed;
}

namespace {

// The careful delete, on a node's recorded file (`node` supplies the
// identity, the path and where the walk starts): kNodeFileChanged without
// touching anything when the entry is not that file.
DWORD TruncateAndDelete(const ScanNode* node) {
  const char* path = node->path;
  if (!node->identityValid || node->identityExtension != 0 || node->identityChanged) {
    Real_dprintf("Failed to TruncateAndDeleteFile: %s\n", path);
    return kNodeFileChanged;
  }
  std::string name;
  kor::UniqueFd directory(OpenNodeDirectory(node, &name));
  if (!directory.valid()) {
    const DWORD failure = ReachFailure(errno);
    Real_dprintf("Failed to TruncateAndDeleteFile: %s\n", path);
    return failure;
  }
  // 1. The identity before anything else: the flags are read and cleared on
  //    the recorded file only.
  struct stat st {};
  kor::UniqueFd file(OpenRecordedEntry(node, directory.get(), name, O_RDONLY, false, &st));
  if (!file.valid()) {
    const DWORD failure = ReachFailure(errno);
    Real_dprintf("Failed to TruncateAndDeleteFile: %s\n", path);
    return failure;
  }
  unsigned original = 0;
  bool flagsCleared = false;
  if (ioctl(file.get(), FS_IOC_GETFLAGS, &original) == 0 && (original & kClearedInodeFlags)) {
    unsigned flags = original & ~kClearedInodeFlags;
    flagsCleared = ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

  // 2. Mandatory locking.
  kor::UniqueFd locked;
  struct statvfs vfs;
  if (fstatvfs(directory.get(), &vfs) == 0 && (vfs.f_flag & ST_MANDLOCK) && (st.st_mode & S_ISGID) &&
      !(st.st_mode & S_IXGRP)) {
    locked = kor::UniqueFd(OpenRecordedEntry(node, directory.get(), name, O_WRONLY, false, nullptr));
    if (DebugOn(kDebugScan | kDebugPrint))
      Real_dprintfTagged(kDebugScan | kDebugPrint, 0, "locking<wr> for truncate and delete: %s\n", path);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (locked.get() < 0 || fcntl(locked.get(), F_SETLK, &lock) != 0) {
      if (DebugOn(kDebugScan | kDebugPrint))
        Real_dprintfTagged(kDebugScan | kDebugPrint, 0, "failed to lock for delete%s\n", path);
      if (flagsCleared) ioctl(file.get(), FS_IOC_SETFLAGS, &original);
      return kTruncateLocked;
    }
  }

  // 3. Overwrite the recorded file.
  bool overwritten = false;
  {
    kor::UniqueFd fd(OpenRecordedEntry(node, directory.get(), name, O_WRONLY, false, nullptr));
    if (fd.get() < 0) {
      Real_dprintf("Failed to TruncateAndDeleteFile: %s\n", path);
    } else {
      Real_dprintf("TruncateAndDeleteFile: %s\n", path);
      if (ftruncate(fd.get(), 0) == 0) {
        overwritten = write(fd.get(), GetMessageString(kMsgDestroyed), kDestroyedLength) ==
                      static_cast<ssize_t>(kDestroyedLength);
      }
    }
  }

  // 4. Remove the entry: never one that has become another file since.
  bool removed = false;
  struct stat now {};
  if (fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(now.st_mode) &&
      SameIdentity(now, node->device, node->inode))
    removed = unlinkat(directory.get(), name.c_str(), 0) == 0;
  // A file that stays keeps the flags it had.
  if (!removed && flagsCleared) ioctl(file.get(), FS_IOC_SETFLAGS, &original);

  return (!removed && !overwritten) ? static_cast<DWORD>(-1) : 0;
}

}  // namespace

DWORD TruncateNodeFile(ScanNode* node) {
  if (!node->path) return static_cast<DWORD>(-1);
  return TruncateAndDelete(node);
}

int TruncateAndDeleteFile(const char* path, uint32_t identityValid, uint64_t device, uint64_t inode,
                          uint32_t identityExtension) {
  if (!path) return -1;
  auto node = std::make_unique<ScanNode>();
  std::memset(static_cast<void*>(node.get()), 0, sizeof *node);
  node->path = const_cast<char*>(path);
  node->identityValid = identityValid;
  node->device = device;
  node->inode = inode;
  node->identityExtension = identityExtension;
  const DWORD result = TruncateAndDelete(node.get());
  return result == 0 || result == static_cast<DWORD>(kTruncateLocked) ? static_cast<int>(result) : -1;
}

void SetNodeActionRoot(ScanNode* node, const char* root, size_t prefix) {
  if (!node) return;
  node->actionRoot[0] = 0;
  node->actionPrefix = 0;
  if (!root || !*root || root[0] != '/' || !node->path) return;
  const size_t length = strlen(node->path);
  if (prefix > length || (prefix < length && node->path[prefix] != '/' && prefix > 0)) return;
  if (strlen(root) >= sizeof node->actionRoot) return;
  SafeStrCopy(node->actionRoot, root, sizeof node->actionRoot);
  node->actionPrefix = static_cast<uint32_t>(prefix);
}

int OpenDirectoryNoFollow(const char* path, const char* root, size_t prefix, std::string* leaf) {
  std::string name;
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  const std::string text(path);
  std::string directory = DirectoryPart(text, &name);
  if (root && *root) {
    if (prefix > directory.size()) {
      // The root stands for the whole directory part ("a.zip" below a
      // resolved working directory).
      directory.clear();
    } else {
      directory = directory.substr(prefix);
    }
    directory = std::string(root) + (directory.empty() || directory[0] == '/' ? "" : "/") + directory;
  } else if (directory.empty()) {
    directory = ".";
  }
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  // A path that climbs is no path of a scanned file.
  for (size_t at = 0; (at = directory.find("..", at)) != std::string::npos; at += 2) {
    const bool starts = at == 0 || directory[at - 1] == '/';
    const bool ends = at + 2 == directory.size() || directory[at + 2] == '/';
    if (starts && ends) {
      errno = EINVAL;
      return -1;
    }
  }
  if (leaf) *leaf = name;
  if (!g_stepwiseWalk.load()) {
    const int fd = WalkAtOnce(directory);
    if (fd != -2) return fd;
  }
  return WalkStepwise(directory);
}

DWORD ReachNodeFile(ScanNode* node, int openFlags, bool content, NodeEntry* out) {
  if (!node || !node->path || !out) return static_cast<DWORD>(-1);
  if (!node->identityValid || node->identityExtension != 0 || node->identityChanged) return kNodeFileChanged;
  out->directory = kor::UniqueFd(OpenNodeDirectory(node, &out->name));
  if (!out->directory.valid()) return ReachFailure(errno);
  out->file = kor::UniqueFd(OpenRecordedEntry(node, out->directory.get(), out->name, openFlags, content, &out->status));
  if (!out->file.valid()) return ReachFailure(errno);
  return 0;
}

bool NodeEntryIsRecorded(const ScanNode* node, int directory, const std::string& name, bool content) {
  struct stat st;
  return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsRecordedFile(node, st, content);
}

bool NodeInActionTree(const ScanNode* node) {
  if (!node || !node->path || !node->actionRoot[0]) return true;
  std::string name;
  kor::UniqueFd directory(OpenDirectoryNoFollow(node->path, node->actionRoot, node->actionPrefix, &name));
  return directory.valid() && NodeEntryIsRecorded(node, directory.get(), name, false);
}

void SetStepwiseDirectoryWalkForTests(bool stepwise) { g_stepwiseWalk.store(stepwise); }

int NodeOpenedDescriptor(const ScanNode& node) { return OpenedDescriptor(&node); }

VeFileIdentity NodeFileIdentity(const ScanNode& node) {
  VeFileIdentity identity{};
  if (!node.identityValid || node.identityExtension != 0 || node.identityChanged) return identity;
  identity.valid = 1;
  identity.device = node.device;
  identity.inode = node.inode;
  identity.size = node.size;
  identity.modifiedNs = node.modifiedNs;
  identity.changedNs = node.changedNs;
  identity.root = node.actionRoot[0] ? node.actionRoot : nullptr;
  identity.prefix = node.actionPrefix;
  return identity;
}

void CopyNodeIdentity(const ScanNode& from, ScanNode* to) {
  if (!to) return;
  to->identityValid = from.identityValid;
  to->device = from.device;
  to->inode = from.inode;
  to->identityExtension = from.identityExtension;
  to->size = from.size;
  to->modifiedNs = from.modifiedNs;
  to->changedNs = from.changedNs;
  to->identityChanged = from.identityChanged;
  SafeStrCopy(to->actionRoot, from.actionRoot, sizeof to->actionRoot);
  to->actionPrefix = from.actionPrefix;
}

uint32_t NoteScannedFileReplaced(void* argument) {
  auto* info = static_cast<VEREPLACEDINFO*>(argument);
  if (!info || info->wSize != kVeReplacedInfoSize || !info->identity.valid) return 0;
  auto* request = reinterpret_cast<ScanContext*>(info->appContext);
  ScanNode* node = request ? request->node : nullptr;
  if (!node) return 0;
  node->identityValid = 1;
  node->identityExtension = 0;
  node->device = info->identity.device;
  node->inode = info->identity.inode;
  node->size = info->identity.size;
  node->modifiedNs = info->identity.modifiedNs;
  node->changedNs = info->identity.changedNs;
  return 0;
}
