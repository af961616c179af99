#include "daemon/scan/scannode.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "daemon/core/debugflags.h"
#include "daemon/core/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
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

// Opens the directory that holds `path` and gives the entry's name in it.
int OpenParent(const char* path, std::string* name) {
  std::string text(path);
  size_t slash = text.rfind('/');
  std::string directory;
  if (slash == std::string::npos) {
    directory = ".";
    *name = text;
  } else {
    directory = slash == 0 ? "/" : text.substr(0, slash);
    *name = text.substr(slash + 1);
  }
  if (name->empty() || *name == "." || *name == "..") {
    errno = EINVAL;
    return -1;
  }
  return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool SameIdentity(const struct stat& st, uint64_t device, uint64_t inode) {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

// True when the entry itself (not what a link names) is the recorded file.
bool EntryIsRecordedFile(int directory, const std::string& name, uint64_t device, uint64_t inode) {
  struct stat st;
  if (fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The recorded identity is never that of a link (it was taken through the
  // link); a link that was given a freed inode number is not the file.
  return !S_ISLNK(st.st_mode) && SameIdentity(st, device, inode);
}

// Opens the entry without following a link; with `checkIdentity`, only when
// it is the recorded file (else -1 with errno ESTALE).
int OpenEntry(int directory, const std::string& name, int flags, bool checkIdentity, uint64_t device,
              uint64_t inode) {
  kor::UniqueFd fd(openat(directory, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (checkIdentity && !SameIdentity(st, device, inode)) {
    errno = ESTALE;
    return -1;
  }
  // Reads and writes through the node wait like those of a plain open.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.Release();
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

int IoOpen(ScanNode* node, int flags) { return OpenNodeFile(node, flags); }
int IoClose(int fd) { return close(fd); }
ssize_t IoRead(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
ssize_t IoWrite(int fd, const void* buffer, size_t size) { return write(fd, buffer, size); }
int64_t IoSeek(int fd, int64_t offset, int whence) { return lseek(fd, offset, whence); }
int IoAccess(ScanNode* node, int mode) { return node->path ? access(node->path, mode) : -1; }
int IoGetInfo(ScanNode* node, FileStat* record) { return node->path ? GetFileInfo(node->path, record) : -1; }
int IoSetInfo(ScanNode* node, const FileStat& record) { return node->path ? SetFileInfo(node->path, record) : -1; }
DWORD IoUnsupported(ScanNode*) { return kNodeNotSupported; }
int IoStat(ScanNode* node, FileStat* record) { return node->path ? StatFile(node->path, record) : -1; }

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
    node->device = st->st_dev;
    node->inode = static_cast<uint64_t>(st->st_ino);
    node->identityExtension = 0;
    node->identityValid = 1;
  }
  FillNames(node);
}

}  // namespace

DWORD InitScanNode(FILE_ACTION* record, ScanNode* node) {
  struct stat st;
  const bool found = stat(record->path, &st) == 0;
  FillScanNode(record, node, found ? &st : nullptr);
  return 0;
}

DWORD OpenNode(DWORD volume, const char* path, ScanNode* node) {
  bool allocated = false;
  if (!node->record) {
    memset(node, 0, sizeof *node);
    node->record = new (std::nothrow) FILE_ACTION;
    if (!node->record) return kNodeNoMemory;
    node->ownsRecord = 1;
    allocated = true;
  }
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
  // One look at the file says both that it exists and what it is.
  struct stat st;
  if (stat(record->path, &st) != 0) {
    if (allocated) {
      delete record;
      node->record = nullptr;
      node->ownsRecord = 0;
    }
    return kNodeFileMissing;
  }
  node->volume = volume;
  ShortenPathForDisplay(record->path, node->displayName, sizeof node->displayName);
  FillScanNode(record, node, &st);
  return 0;
}

DWORD ReleaseNode(ScanNode* node) {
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
  int extra = O_NOATIME | O_LARGEFILE | O_CLOEXEC;
  if (flags & kNodeOpenAppend) extra |= O_APPEND;
  bool truncate = (flags & kNodeOpenTruncate) != 0;
  kor::UniqueFd fd;
  if (access == O_RDONLY && !truncate) {
    fd = kor::UniqueFd(open(node->path, access | extra));
    if (fd.get() < 0 && errno == EPERM) fd = kor::UniqueFd(open(node->path, access | (extra & ~O_NOATIME)));
    if (fd.get() < 0) return -1;
  } else {
    // A write never goes through a link, and never into a file other than
    // the one the node was built from; the truncation waits for that check.
    std::string name;
    kor::UniqueFd directory(OpenParent(node->path, &name));
    if (directory.get() < 0) return -1;
    fd = kor::UniqueFd(OpenEntry(directory.get(), name, access | extra, false, 0, 0));
    if (fd.get() < 0 && errno == EPERM)
      fd = kor::UniqueFd(OpenEntry(directory.get(), name, access | (extra & ~O_NOATIME), false, 0, 0));
    if (fd.get() < 0) return -1;
    struct stat st;
    if (node->identityValid && (fstat(fd.get(), &st) != 0 || !SameIdentity(st, node->device, node->inode))) {
      node->identityValid = 0;
      errno = ESTALE;
      return -1;
    }
    if (truncate && ftruncate(fd.get(), 0) != 0) return -1;
    return fd.Release();
  }
  struct stat st;
  if (node->identityValid && (fstat(fd.get(), &st) != 0 || !SameIdentity(st, node->device, node->inode)))
    node->identityValid = 0;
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
  std::string entry;
  kor::UniqueFd directory(OpenParent(node->path, &entry));
  if (directory.get() < 0) return kNodeRenameFailed;
  // Only the file the node was built from is renamed; a link or another file
  // put in its place is left alone.
  if (node->identityValid && !EntryIsRecordedFile(directory.get(), entry, node->device, node->inode))
    return kNodeRenameFailed;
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

DWORD TruncateNodeFile(ScanNode* node) {
  if (!node->path) return static_cast<DWORD>(-1);
  return static_cast<DWORD>(
      TruncateAndDeleteFile(node->path, node->identityValid, node->device, node->inode, node->identityExtension));
}

int TruncateAndDeleteFile(const char* path, uint32_t identityValid, uint64_t device, uint64_t inode,
                          uint32_t identityExtension) {
  std::string name;
  kor::UniqueFd directory(OpenParent(path, &name));
  if (directory.get() < 0) return -1;
  bool checked = identityValid != 0;
  if (checked && identityExtension != 0) {
    Real_dprintf("Failed to TruncateAndDeleteFile: %s\n", path);
    return -1;
  }

  struct stat st;
  bool present = fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // 1. Flags that would keep the file from being changed or removed.
  {
    kor::UniqueFd fd(OpenEntry(directory.get(), name, O_RDONLY, checked, device, inode));
    unsigned flags = 0;
    if (fd.get() >= 0 && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & kClearedInodeFlags)) {
      flags &= ~kClearedInodeFlags;
      ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
  }

  // 2. Mandatory locking.
  kor::UniqueFd locked;
  struct statvfs vfs;
  if (present && fstatvfs(directory.get(), &vfs) == 0 && (vfs.f_flag & ST_MANDLOCK) && (st.st_mode & S_ISGID) &&
      !(st.st_mode & S_IXGRP)) {
    locked = kor::UniqueFd(OpenEntry(directory.get(), name, O_WRONLY, checked, device, inode));
    if (DebugOn(kDebugScan | kDebugPrint))
      Real_dprintfTagged(kDebugScan | kDebugPrint, 0, "locking<wr> for truncate and delete: %s\n", path);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (locked.get() < 0 || fcntl(locked.get(), F_SETLK, &lock) != 0) {
      if (DebugOn(kDebugScan | kDebugPrint))
        Real_dprintfTagged(kDebugScan | kDebugPrint, 0, "failed to lock for delete%s\n", path);
      return kTruncateLocked;
    }
  }

  // 3. Overwrite the recorded file.
  bool overwritten = false;
  if (checked) {
    kor::UniqueFd fd(OpenEntry(directory.get(), name, O_WRONLY, true, device, inode));
    if (fd.get() < 0) {
      Real_dprintf("Failed to TruncateAndDeleteFile: %s\n", path);
    } else {
      Real_dprintf("TruncateAndDeleteFile: %s\n", path);
      if (ftruncate(fd.get(), 0) == 0) {
        overwritten = write(fd.get(), GetMessageString(kMsgDestroyed), kDestroyedLength) == static_cast<ssize_t>(kDestroyedLength);
      }
    }
  }

  // 4. Remove the entry: never one that has become another file since.
  bool removed = false;
  if (!checked || EntryIsRecordedFile(directory.get(), name, device, inode))
    removed = unlinkat(directory.get(), name.c_str(), 0) == 0;

  return (!removed && !overwritten) ? -1 : 0;
}
