// File handles of the Windows-style emulation: opening and creating files,
// reading, writing, sizes, positions and times through a tagged record.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "definitions/compat/winemul.h"
#include "definitions/compat/winemul_records.h"

namespace defcompat {
namespace detail {

// Turns POSIX descriptors into opaque handles. The opening functions check their arguments, settle
// on a path, open it through OpenNoFollow and wrap the descriptor with NewFileHandle; later calls
// get the record back through AsFile. The tag at its start separates file handles from find
// handles, so it is tested before the cast. The granted access is kept in the record and tested
// again before reading, writing, resizing or changing times. The file position lives in the
// descriptor, so reads, writes and SetFilePointer on one handle share it. After CloseHandle the
// handle must not be used.
DWORD HandleTag(HANDLE handle) {
  DWORD tag;
  memcpy(&tag, handle, sizeof tag);
  return tag;
}

// Null and INVALID_HANDLE_VALUE are sorted out first because HandleTag reads memory through the
// handle. A find handle fails the tag comparison, so callers need only test for null.
FileRecord* AsFile(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return HandleTag(handle) == kFileHandleTag ? static_cast<FileRecord*>(handle) : nullptr;
}

bool MakeAbsolute(const char* path, std::string* absolute) {
  if (path == nullptr || *path == '\0' || strlen(path) > kMaxPath) return false;
  // An absolute path is stored as given, with "." and ".." left in.
  if (path[0] == '/') {
    *absolute = path;
    return true;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  std::string joined = cwd;
  // In the root directory the current path already ends in '/', so "a" becomes "/a" and not "//a".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += path;
  if (joined.size() > kMaxPath) return false;
  *absolute = std::move(joined);
  return true;
}

int OpenNoFollow(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    // O_NOFOLLOW covers only the last component of the path; links among its directories are still
    // followed.
    fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Later reads and writes should wait as usual, so the flag is dropped again. A failure of either
  // fcntl is ignored and the descriptor still returned.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

DWORD AttributesOf(const struct stat& st) {
  // Read-only means that no write bit is set for owner, group or others: 0444 qualifies, 0464 does
  // not. The rights of the calling user play no part.
  DWORD readOnly = (st.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | readOnly;
  if (S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_NORMAL | readOnly;
  return 0;
}

}  // namespace detail

namespace {

using detail::AsFile;
using detail::FileRecord;

// Callers must rule out 0 beforehand, since it would land in the default branch and open for both
// reading and writing.
int AccessFlags(DWORD access) {
  switch (access & 3) {
    case 1:
      return O_RDONLY;
    case 2:
      return O_WRONLY;
    default:
      return O_RDWR;
  }
}

// Wraps an open descriptor in a new handle; closes it when memory runs out.
HANDLE NewFileHandle(int fd, const std::string& path, DWORD access) {
  auto* record = new (std::nothrow) FileRecord;
  if (record == nullptr) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = ENOMEM;
    return INVALID_HANDLE_VALUE;
  }
  record->fd = fd;
  record->access = access;
  // The record starts zero-filled, so copying one byte less than the array holds leaves a
  // terminator even when the path is cut.
  strncpy(record->path, path.c_str(), sizeof record->path - 1);
  return record;
}

bool IsRegularFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Both public entry points end here and differ only in requiredShare. All argument checks come
// before the file system is touched, so a call refused by them neither creates nor removes a file.
HANDLE CreateFileImpl(const char* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                      DWORD disposition, DWORD flags, HANDLE templateFile, DWORD requiredShare) {
  if (path == nullptr || *path == '\0' || access < 1 || access > 3) return INVALID_HANDLE_VALUE;
  // Every bit of requiredShare must be present: if it were 0x30, a share of 0x10 would be refused,
  // because 0x10 & 0x30 is not 0x30.
  if ((share & ~0x70u) != 0 || (share & requiredShare) != requiredShare) return INVALID_HANDLE_VALUE;
  if ((flags & ~0x7Cu) != 0) return INVALID_HANDLE_VALUE;
  if (security != nullptr && (security->lpSecurityDescriptor != nullptr || security->bInheritHandle))
    return INVALID_HANDLE_VALUE;
  if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_EXISTING &&
      disposition != OPEN_ALWAYS && disposition != TRUNCATE_EXISTING)
    return INVALID_HANDLE_VALUE;
  if (templateFile != nullptr) return INVALID_HANDLE_VALUE;
  // The ftruncate below needs a descriptor open for writing.
  if (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) return INVALID_HANDLE_VALUE;

  std::string absolute;
  if (!detail::MakeAbsolute(path, &absolute)) return INVALID_HANDLE_VALUE;
  struct stat st;
  // With lstat a symbolic link counts as existing even when its target is missing.
  bool exists = lstat(absolute.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return INVALID_HANDLE_VALUE;
  if (exists && disposition == CREATE_NEW) {
    errno = EEXIST;
    return INVALID_HANDLE_VALUE;
  }
  if (exists && disposition == CREATE_ALWAYS) {
    if (!S_ISREG(st.st_mode)) return INVALID_HANDLE_VALUE;
    // The old file is unlinked rather than truncated, so the new one gets its own inode and mode,
    // while other hard links and open descriptors keep the old contents.
    if (unlink(absolute.c_str()) != 0) return INVALID_HANDLE_VALUE;
  }

  int openFlags = AccessFlags(access);
  // O_EXCL lets the kernel decide: if something appears at the path after the lstat, the open
  // fails with EEXIST instead of using it.
  if (disposition == CREATE_NEW || disposition == CREATE_ALWAYS) openFlags |= O_CREAT | O_EXCL;
  if (disposition == OPEN_ALWAYS) openFlags |= O_CREAT;
  // The mode matters only when the open creates the file, and the umask is applied to it. A file
  // created with 0444 can still be written through this descriptor, as the bits are checked at
  // later opens.
  mode_t mode = (flags & FILE_FLAG_READONLY) ? 0444 : 0666;
  int fd = detail::OpenNoFollow(absolute.c_str(), openFlags, mode);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // The descriptor is examined anew because the path may have changed since the lstat. Truncation
  // waits until the file is known to be regular, which is why O_TRUNC is not among the open flags.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
      (disposition == TRUNCATE_EXISTING && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0))) {
    int saved = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = saved;
    return INVALID_HANDLE_VALUE;
  }
  return NewFileHandle(fd, absolute, access);
}

// The name itself is judged, so a symbolic link to a regular file does not count.
bool IsRegularName(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path OpenFile uses for a name that is not absolute.
bool ResolveOpenFilePath(const char* path, DWORD flags, std::string* resolved) {
  if (path[0] == '/') {
    *resolved = path;
    return resolved->size() <= kMaxPath;
  }
  std::string inCwd;
  if (!detail::MakeAbsolute(path, &inCwd)) return false;
  // A name with a slash or one to be created stays bound to the current directory, and an existing
  // regular file there wins over the PATH search.
  if (strchr(path, '/') != nullptr || (flags & OF_CREATE) || IsRegularName(inCwd)) {
    *resolved = inCwd;
    return true;
  }
  if (const char* search = getenv("PATH")) {
    std::string list = search;
    size_t start = 0;
    // The comparison with <= ends the loop after the last element: in "/bin:/usr/bin" (13
    // characters) the elements start at 0 and 5, and start then becomes 14.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string dir = list.substr(start, end - start);
      start = end + 1;
      // An empty element would mean the current directory to a shell; that place has already been
      // tried above.
      if (dir.empty()) continue;
      if (dir.back() != '/') dir += '/';
      std::string candidate = dir + path;
      if (candidate.size() <= kMaxPath && IsRegularName(candidate)) {
        *resolved = candidate;
        return true;
      }
    }
  }
  *resolved = inCwd;
  // Finding nothing is no failure here: the caller gets the path in the current directory and
  // learns from a later open or unlink that it is missing.
  return true;
}

// Leaves the error in both places a caller may look, the record and errno.
HANDLE OpenFileFail(OFSTRUCT* record, int error) {
  if (record != nullptr) record->nErrCode = static_cast<DWORD>(error);
  errno = error;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE CreateFile(const char* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileImpl(path, access, share, security, disposition, flags, templateFile, FILE_SHARE_REQUIRED);
}

HANDLE CreateFileShared(const char* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                        DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileImpl(path, access, share, security, disposition, flags, templateFile,
                        FILE_SHARE_REQUIRED | FILE_SHARE_READ);
}

// A null result is not a failure: parsing, deleting and testing for existence succeed without a
// handle to give back. Callers must compare with INVALID_HANDLE_VALUE.
HANDLE OpenFile(const char* path, OFSTRUCT* record, DWORD flags) {
  if (record == nullptr) return INVALID_HANDLE_VALUE;
  const DWORD accessBits = flags & (OF_READ | OF_WRITE);
  // Contradictory flags are refused before any path is looked at. Creating needs OF_WRITE and
  // excludes OF_DELETE and OF_EXIST, the two share flags exclude each other, and a call without
  // read or write must carry a bit of 0xe0.
  if (flags > 0x1ff || ((flags & OF_DELETE) && (flags & 0x5f)) || ((flags & OF_PARSE) && (flags & 0x13f)) ||
      ((flags & OF_CREATE) && ((flags & (OF_DELETE | OF_EXIST)) || !(flags & OF_WRITE))) ||
      ((flags & OF_SHARE_A) && (flags & OF_SHARE_B)) || (accessBits == 0 && (flags & 0xe0) == 0))
    return OpenFileFail(record, EINVAL);
  DWORD access = accessBits != 0 ? accessBits : ((flags & OF_EXIST) ? 1 : 0);

  std::string resolved;
  // A reopen takes its name from a record that an earlier call filled, so path must be null and
  // the record must show the marks set in the other branch.
  if (flags & OF_REOPEN) {
    if (path != nullptr || record->cBytes != kOfStructSize || record->fFixedDisk == 0 ||
        record->szPathName[0] == '\0')
      return OpenFileFail(record, EINVAL);
    resolved.assign(record->szPathName, strnlen(record->szPathName, sizeof record->szPathName));
    record->nErrCode = 0;
  } else {
    record->cBytes = kOfStructSize;
    record->fFixedDisk = 1;
    record->nErrCode = 0;
    // Cleared first, so that a call whose path cannot be resolved leaves no old name for a later
    // OF_REOPEN to accept.
    record->szPathName[0] = '\0';
    if (path == nullptr || *path == '\0') return OpenFileFail(record, EINVAL);
    if (!ResolveOpenFilePath(path, flags, &resolved) || resolved.size() > kMaxPath)
      return OpenFileFail(record, ENAMETOOLONG);
    memcpy(record->szPathName, resolved.c_str(), resolved.size());
    record->szPathName[std::min(resolved.size(), sizeof record->szPathName - 1)] = '\0';
  }
  // Only the name was wanted; the record holds it by now and nothing has been opened.
  if (flags & OF_PARSE) return nullptr;

  struct stat st;
  // A missing file passes this test and is left to unlink or open, which may report it or create
  // it.
  if (lstat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return OpenFileFail(record, EISDIR);
  if (flags & OF_DELETE) {
    if (unlink(resolved.c_str()) != 0) return OpenFileFail(record, errno);
    return nullptr;
  }
  int openFlags = AccessFlags(access == 0 ? 1 : access);
  if (flags & OF_CREATE) openFlags |= O_CREAT | O_TRUNC;
  int fd = detail::OpenNoFollow(resolved.c_str(), openFlags, 0666);
  if (fd < 0) return OpenFileFail(record, errno);
  // The successful open was the test, so the descriptor is not needed any longer.
  if (flags & OF_EXIST) {
    close(fd);
    return nullptr;
  }
  return NewFileHandle(fd, resolved, access);
}

// The two low bits of flags give the access and at most one bit of 0x0c may be added: 6 opens for
// writing, 4 fails for want of access bits, and 14 fails because both upper bits are set.
HANDLE _lopen(const char* path, int flags) {
  if (flags < 0 || flags >= 16 || (flags & 3) == 0 || (flags & 0x0c) == 0x0c) return INVALID_HANDLE_VALUE;
  std::string absolute;
  if (!detail::MakeAbsolute(path, &absolute)) return INVALID_HANDLE_VALUE;
  int fd = detail::OpenNoFollow(absolute.c_str(), AccessFlags(flags & 3));
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // Tested on the descriptor, so the file that was checked is the one that gets used.
  if (!IsRegularFd(fd)) {
    close(fd);
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return NewFileHandle(fd, absolute, static_cast<DWORD>(flags & 3));
}

// An existing file is emptied and opened for reading and writing, a new one is opened for writing
// only, and the record's access follows. The attribute affects only a new file.
HANDLE _lcreat(const char* path, int attribute) {
  if (attribute != 0 && attribute != 1) return INVALID_HANDLE_VALUE;
  std::string absolute;
  if (!detail::MakeAbsolute(path, &absolute)) return INVALID_HANDLE_VALUE;
  // The file may vanish or appear between lstat and open. ENOENT in the first branch and EEXIST in
  // the second mean just that, so the look is repeated, up to four times in all.
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st;
    if (lstat(absolute.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
      }
      int fd = detail::OpenNoFollow(absolute.c_str(), O_RDWR | O_TRUNC);
      if (fd >= 0) return NewFileHandle(fd, absolute, 3);
      if (errno != ENOENT) return INVALID_HANDLE_VALUE;
    } else {
      if (errno != ENOENT) return INVALID_HANDLE_VALUE;
      int fd = detail::OpenNoFollow(absolute.c_str(), O_CREAT | O_EXCL | O_WRONLY, attribute ? 0444 : 0666);
      if (fd >= 0) return NewFileHandle(fd, absolute, 2);
      if (errno != EEXIST) return INVALID_HANDLE_VALUE;
    }
  }
  return INVALID_HANDLE_VALUE;
}

// The record is freed even when close reports an error, so a result of 0 for a valid handle does
// not mean that it may be closed again.
BOOL CloseHandle(HANDLE handle) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr) return 0;
  record->tag = 0;
  int rc = close(record->fd);
  delete record;
  return rc == 0 ? 1 : 0;
}

// One successful read is enough, so fewer bytes than asked for may arrive. End of file is a
// success with a count of 0.
BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* count, void* overlapped) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr || overlapped != nullptr || (record->access & GENERIC_READ) == 0) return 0;
  struct stat st;
  if (fstat(record->fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  if (count != nullptr) *count = 0;
  if (length == 0) return 1;
  if (buffer == nullptr) return 0;
  ssize_t n;
  do {
    n = read(record->fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  if (count != nullptr) *count = static_cast<DWORD>(n);
  return 1;
}

// A short write also returns 1, so callers must compare the count with length.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* count, void* overlapped) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr || overlapped != nullptr || (record->access & GENERIC_WRITE) == 0) return 0;
  if (!IsRegularFd(record->fd)) return 0;
  if (count != nullptr) *count = 0;
  // With a null argument futimens sets both times to now; an empty write thus touches the file
  // without changing its contents.
  if (length == 0) return futimens(record->fd, nullptr) == 0 ? 1 : 0;
  if (buffer == nullptr) return 0;
  ssize_t n;
  do {
    n = write(record->fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  if (count != nullptr) *count = static_cast<DWORD>(n);
  return 1;
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr) return kInvalidDword;
  struct stat st;
  if (fstat(record->fd, &st) != 0) return kInvalidDword;
  if (sizeHigh != nullptr) *sizeHigh = 0;
  return static_cast<DWORD>(st.st_size);
}

// The target is worked out first and then set as an absolute offset, so a refused move leaves the
// position alone. From position 10 with FILE_CURRENT, -4 leads to 6, while -11 gives -1 and fails.
// A target beyond the end is allowed.
DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr || (distanceHigh != nullptr && *distanceHigh != 0)) return kInvalidDword;
  struct stat st;
  if (fstat(record->fd, &st) != 0 || !S_ISREG(st.st_mode)) return kInvalidDword;
  off_t base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = lseek(record->fd, 0, SEEK_CUR);
      if (base < 0) return kInvalidDword;
      break;
    case FILE_END:
      base = st.st_size;
      break;
    default:
      return kInvalidDword;
  }
  off_t target = base + distance;
  if (target < 0 || lseek(record->fd, target, SEEK_SET) != target) return kInvalidDword;
  return static_cast<DWORD>(target);
}

// Cuts or extends the file at the current position, which does not move: 100 bytes at position 40
// become 40, and at position 150 they become 150 with zeros in the gap.
BOOL SetEndOfFile(HANDLE handle) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr || (record->access & GENERIC_WRITE) == 0 || !IsRegularFd(record->fd)) return 0;
  off_t position = lseek(record->fd, 0, SEEK_CUR);
  return position >= 0 && ftruncate(record->fd, position) == 0 ? 1 : 0;
}

// futimens has no place for a creation time, so asking for one fails instead of being dropped
// silently.
BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
  FileRecord* record = AsFile(handle);
  if (record == nullptr || creation != nullptr || (record->access & GENERIC_WRITE) == 0 ||
      !IsRegularFd(record->fd))
    return 0;
  if (access == nullptr && write == nullptr) return 1;
  struct timespec times[2];
  // UTIME_OMIT leaves a time that was not given as it is; a given one is set in whole seconds.
  times[0] = access ? timespec{FileTimeToUnixTime(access), 0} : timespec{0, UTIME_OMIT};
  times[1] = write ? timespec{FileTimeToUnixTime(write), 0} : timespec{0, UTIME_OMIT};
  return futimens(record->fd, times) == 0 ? 1 : 0;
}

}  // namespace defcompat
