#include "base/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Closes a descriptor at the end of a scope, keeping errno.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};


// Reads until `size` bytes came or the file ends; the count read, -1 on error.
ssize_t ReadFull(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes all of the bytes; false with errno on failure.
bool WriteFull(int fd, const void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, static_cast<const char*>(buffer) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// "<path>:<stream>" in the stream name buffer; false when it does not fit.
constexpr size_t kStreamNameSize = 4196;
bool StreamFileName(const char* path, const char* stream, char (&name)[kStreamNameSize]) {
  if (!path || !stream) return false;
  int n = snprintf(name, sizeof name, "%s:%s", path, stream);
  return n >= 0 && static_cast<size_t>(n) < sizeof name;
}

}  // namespace

DWORD AttributesFromMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return FILE_ATTRIBUTE_DIRECTORY;
    case S_IFREG:
      return FILE_ATTRIBUTE_NORMAL;
    case S_IFCHR:
    case S_IFBLK:
      return FILE_ATTRIBUTE_UNIX_DEVICE;
    case S_IFIFO:
      return FILE_ATTRIBUTE_UNIX_FIFO;
    case S_IFLNK:
      return FILE_ATTRIBUTE_UNIX_LINK;
    case S_IFSOCK:
      return FILE_ATTRIBUTE_UNIX_SOCKET;
    default:
      return 0;
  }
}

void FillFileStat(const struct stat& st, FileStat* out) {
  out->device = st.st_dev;
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->mode = static_cast<uint16_t>(st.st_mode);
  out->links = static_cast<uint32_t>(st.st_nlink);
  out->owner = st.st_uid;
  out->group = st.st_gid;
  out->specialDevice = st.st_rdev;
  out->size = static_cast<uint64_t>(st.st_size);
  out->accessTime = static_cast<uint32_t>(st.st_atime);
  out->modificationTime = static_cast<uint32_t>(st.st_mtime);
  out->changeTime = static_cast<uint32_t>(st.st_ctime);
  out->accessTimeAgain = static_cast<uint32_t>(st.st_atime);
  out->attributes = AttributesFromMode(st.st_mode);
  out->blockSize = static_cast<uint32_t>(st.st_blksize);
  out->blocks = static_cast<uint32_t>(st.st_blocks);
}

int StatFile(const char* path, FileStat* out) {
  struct stat st;
  int rc = stat(path, &st);
  if (rc != 0) return rc;
  FillFileStat(st, out);
  return 0;
}

int StatFileHandle(int fd, FileStat* out) {
  struct stat st;
  int rc = fstat(fd, &st);
  if (rc != 0) return rc;
  FillFileStat(st, out);
  return 0;
}

int64_t _filelength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

int SetFileTimesAndOwner(const char* path, const FileStat& record) {
  // Restoring times and owner runs as root on paths in users' directories:
  // a link planted at the path must not redirect the change.
  struct timespec times[2] = {};
  times[0].tv_sec = record.accessTime;
  times[1].tv_sec = record.modificationTime;
  int result = 0;
  if (utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0) result = 1;
  if (fchownat(AT_FDCWD, path, record.owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
    result = 1;
  }
  return result;
}

DWORD ReadNamedStream(const char* path, const char* stream, void* buffer, size_t size) {
  char name[kStreamNameSize];
  if (!StreamFileName(path, stream, name)) return FILE_RESULT_STREAM_FAILED;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FILE_RESULT_STREAM_FAILED;
  FdCloser closer(fd);
  ssize_t n = ReadFull(fd, buffer, size);
  if (n < 0 || static_cast<size_t>(n) != size) return FILE_RESULT_STREAM_FAILED;
  return 0;
}

DWORD WriteNamedStream(const char* path, const char* stream, const void* buffer, size_t size) {
  char name[kStreamNameSize];
  if (!StreamFileName(path, stream, name)) return FILE_RESULT_STREAM_FAILED;
  // The stream is replaced whole, so a shorter write leaves no stale tail;
  // truncating follows no link planted in the stream's place.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0200);
  if (fd < 0) return FILE_RESULT_STREAM_FAILED;
  FdCloser closer(fd);
  if (!WriteFull(fd, buffer, size)) return FILE_RESULT_STREAM_FAILED;
  return 0;
}

DWORD CopyFdData(int source, int target, DWORD, DWORD, uint64_t size) {
  constexpr uint64_t kChunk = 1 << 20;
  // Small copies get a small buffer; one byte more lets the end be seen.
  size_t bufferSize = static_cast<size_t>(size < kChunk ? size + 1 : kChunk);
  if (bufferSize < 4096) bufferSize = 4096;
  std::unique_ptr<char, decltype(&free)> buffer(static_cast<char*>(malloc(bufferSize)), &free);
  if (!buffer) return FILE_RESULT_NO_MEMORY;

  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(source, buffer.get(), bufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<DWORD>(errno);
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > size - total) {
      // The source is longer than the caller expects: copy nothing more.
      return EIO;
    }
    if (!WriteFull(target, buffer.get(), static_cast<size_t>(n))) return static_cast<DWORD>(errno);
    total += static_cast<uint64_t>(n);
  }
  return total == size ? 0 : EIO;
}

int RemoveFile(const char* path) { return remove(path); }

void _flushall() { fflush(nullptr); }

int _eof(int fd) {
  char byte;
  for (;;) {
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 1;
    lseek(fd, -1, SEEK_CUR);
    return 0;
  }
}

BOOL _kbhit() {
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0) return FALSE;
  bool wasBlocking = (flags & O_NONBLOCK) == 0;
  if (wasBlocking) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  // Through the stream, so bytes it already buffered count and keep their order.
  int c = fgetc(stdin);
  if (c != EOF) {
    ungetc(c, stdin);
  } else {
    clearerr(stdin);
  }
  if (wasBlocking) fcntl(STDIN_FILENO, F_SETFL, flags);
  return c != EOF ? TRUE : FALSE;
}

int PathCheckStub() { return 0; }
