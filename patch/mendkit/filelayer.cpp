/*
 * Maps Windows-style file calls onto POSIX. A file handle is a descriptor held in a long, while a
 * mapping handle is the address of a heap record, so each kind has its own close function.
 * CreateFile and CopyFile open through OpenRegular, and the file CRC by name is built from
 * CreateFile, ReadFile and CloseHandle. Return conventions differ: some functions give 1 for
 * success and 0 for failure, others 0 and -1, so check the one being called.
 */
#include "patch/mendkit/filelayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct MappingRecord {
  uint32_t marker;
  void* view;
  uint64_t size;
  int fd;
};

// A null path counts as too long, which spares the callers a null check.
bool TooLong(const char* path, size_t limit) { return !path || std::strlen(path) > limit; }

// Opens a name that must be a regular file. The hub and the store are
// writable by their group: a FIFO or a device put under a file's name is
// neither waited on nor read or written as the file, and a file with a
// second name (a hard link to any file of the system) is not written.
// Truncation waits until the file is known to be one to write.
int OpenRegular(const char* path, int flags, mode_t mode = 0) {
  // O_NOFOLLOW refuses a link in the last component only; links among the parent directories are
  // still followed. O_NONBLOCK serves the open alone and is taken off again below.
  int fd = open(path, (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st;
  int status = fcntl(fd, F_GETFL);
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (writing && st.st_nlink > 1) || status < 0 ||
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || ((flags & O_TRUNC) && writing && ftruncate(fd, 0) != 0)) {
    close(fd);
    // CreateFile reads errno after a failure: EINVAL, unlike ENOENT, stops it from going on to
    // create the file.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Zero is a valid answer (kOpenExisting needs no extra flag), so an unknown code is marked by -1.
int OpenFlagsFor(uint32_t creation) {
  switch (creation) {
    case kOpenAlways:
      return O_CREAT;
    case kCreateNew:
      return O_CREAT | O_EXCL;
    case kCreateAlways:
      return O_CREAT | O_TRUNC;
    case kOpenExisting:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

// The reflected CRC-32 table (polynomial 0xEDB88320), filled from zlib's
// own table when the library loads, so both agree by construction.
extern "C" {
uint32_t gadwCRC32Table[256] = {};
}

namespace {
struct CrcTableInit {
  CrcTableInit() {
    const z_crc_t* table = get_crc_table();
    for (int i = 0; i < 256; ++i) gadwCRC32Table[i] = table[i];
  }
} crcTableInit;
}  // namespace

long CreateFile(const char* path, uint32_t access, uint32_t, void*, uint32_t creation, uint32_t, long) {
  if (TooLong(path, kMaxLayerPath) || !*path) return -1;
  // Missing parent directories are made for these two codes only; kCreateAlways needs them to
  // exist.
  if ((creation == kOpenAlways || creation == kCreateNew) && CreateContainingHierarchy(path) != 0) return -1;
  int accessFlags = access == kAccessWrite ? O_WRONLY : O_RDONLY;
  int creationFlags = OpenFlagsFor(creation);
  // An unknown creation code fails for reading, but for writing it acts like kOpenExisting.
  if (creationFlags < 0) {
    if (accessFlags == O_RDONLY) return -1;
    creationFlags = 0;
  }
  // A file is made 0744 only when this call created it, through its own
  // descriptor; an existing file keeps its mode.
  bool created = false;
  int fd = -1;
  if (creationFlags & O_CREAT) {
    // Without O_EXCL an existing file is tried first. Only ENOENT leads on to creation; a file
    // that was refused ends the call.
    if (!(creationFlags & O_EXCL)) {
      fd = OpenRegular(path, accessFlags | (creationFlags & ~O_CREAT));
      if (fd < 0 && errno != ENOENT) return -1;
    }
    if (fd < 0) {
      // O_EXCL makes this succeed only if this call creates the file. If another process creates
      // it in between, the call fails and that file's mode is left alone.
      fd = OpenRegular(path, accessFlags | O_CREAT | O_EXCL, 0600);
      created = fd >= 0;
    }
  } else {
    fd = OpenRegular(path, accessFlags);
  }
  // Unlike a mode given to open, this one is not narrowed by the umask.
  if (created) fchmod(fd, 0744);
  return fd;
}

int ReadFile(long handle, void* buffer, uint32_t count, uint32_t* done, void*) {
  ssize_t n;
  do n = read(static_cast<int>(handle), buffer, count);
  while (n < 0 && errno == EINTR);
  // On failure this stores -1 cast to 0xFFFFFFFF, so check the return value first. End of file is
  // a success with a count of 0.
  if (done) *done = static_cast<uint32_t>(n);
  return n < 0 ? 0 : 1;
}

// Makes one write, which may be short and still return 1; compare done with count.
int WriteFile(long handle, const void* buffer, uint32_t count, uint32_t* done, void*) {
  ssize_t n;
  do n = write(static_cast<int>(handle), buffer, count);
  while (n < 0 && errno == EINTR);
  if (done) *done = static_cast<uint32_t>(n);
  return n < 0 ? 0 : 1;
}

long SetFilePointer(long handle, long offset, long*, int origin) {
  return static_cast<long>(lseek(static_cast<int>(handle), offset, origin));
}

uint32_t GetFileSize(long handle, uint32_t*) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(st.st_size);
}

// Makes the current position the file's length: a longer file is cut, a shorter one grows with
// zeros.
int SetEndOfFile(long handle) {
  off_t at = lseek(static_cast<int>(handle), 0, SEEK_CUR);
  if (at < 0) return 0;
  return ftruncate(static_cast<int>(handle), at) == 0 ? 1 : 0;
}

int CloseHandle(long handle) { return close(static_cast<int>(handle)); }

// Maps the whole file privately; protection goes to mmap as its PROT_ bits. On success the mapping
// owns the descriptor, so the caller must not close it too; on failure it stays with the caller.
// An empty file is refused, as mmap cannot map zero bytes.
long CreateFileMapping(long handle, void*, uint32_t protection, uint32_t, uint32_t, const char*) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return -1;
  auto* record = static_cast<MappingRecord*>(std::malloc(sizeof(MappingRecord)));
  if (!record) return -1;
  void* view = mmap(nullptr, static_cast<size_t>(st.st_size), static_cast<int>(protection), MAP_PRIVATE,
                    static_cast<int>(handle), 0);
  if (view == MAP_FAILED || view == nullptr) {
    std::free(record);
    return -1;
  }
  *record = {0xFFFF, view, static_cast<uint64_t>(st.st_size), static_cast<int>(handle)};
  // The handle is the record's address, which needs a long as wide as a pointer.
  return reinterpret_cast<long>(record);
}

void* MapViewOfFile(long mapping, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (mapping == -1 || mapping == 0) return nullptr;
  return reinterpret_cast<MappingRecord*>(mapping)->view;
}

uint64_t MappingSize(long mapping) {
  if (mapping == -1 || mapping == 0) return 0;
  return reinterpret_cast<MappingRecord*>(mapping)->size;
}

// Does nothing: the view stays valid until CloseMappingHandle unmaps it.
int UnmapViewOfFile(const void*) { return 1; }

int CloseMappingHandle(long mapping) {
  if (mapping == -1 || mapping == 0) return -1;
  auto* record = reinterpret_cast<MappingRecord*>(mapping);
  munmap(record->view, static_cast<size_t>(record->size));
  int fd = record->fd;
  std::free(record);
  return close(fd);
}

int DeleteFile(const char* path) { return path && std::remove(path) == 0 ? 0 : -1; }

// Overwrites an existing target whatever the third argument says. A copy that fails midway leaves
// the partial target behind.
int CopyFile(const char* from, const char* to, int) {
  if (TooLong(from, kMaxLayerPath) || TooLong(to, kMaxLayerPath)) return 0;
  int in = OpenRegular(from, O_RDONLY);
  if (in < 0) return 0;
  int out = OpenRegular(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    close(in);
    return 0;
  }
  // In bounded pieces: the source is never held whole in memory.
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      // write may take less than asked: if 40000 of 65536 bytes go out, the next round sends the
      // other 25536 from offset 40000.
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // close can report a delayed write error, which makes the copy a failure.
  if (close(out) != 0) ok = false;
  return ok ? 1 : 0;
}

// In flags, 1 allows replacing an existing target and 2 allows a copy across file systems; other
// bits are refused. lstat does not follow links, so a link as source is refused as well.
int MoveFileEx(const char* from, const char* to, uint32_t flags) {
  if (!from || !to || !*from || !*to || (flags & ~3u) || TooLong(from, 2048) || TooLong(to, 2048)) return 0;
  struct stat src;
  if (lstat(from, &src) != 0) return 0;
  if (!S_ISDIR(src.st_mode) && !S_ISREG(src.st_mode)) return 0;
  struct stat dst;
  if (lstat(to, &dst) == 0) {
    if (!(flags & 1)) return 0;
    if (S_ISDIR(src.st_mode) != S_ISDIR(dst.st_mode) || (!S_ISDIR(dst.st_mode) && !S_ISREG(dst.st_mode))) return 0;
  }
  if (rename(from, to) == 0) return 1;
  // EXDEV means the paths lie on different file systems, where rename cannot work. If the copy
  // succeeds but the unlink fails, the result is 0 with both files present.
  if (errno == EXDEV && !S_ISDIR(src.st_mode) && (flags & 2))
    return CopyFile(from, to, 0) == 1 && unlink(from) == 0 ? 1 : 0;
  return 0;
}

// The creation time is ignored, as utimes sets only access and modification times. Fractions of a
// second are dropped.
int SetFileTime(const char* path, const FILETIME*, const FILETIME* access, const FILETIME* write) {
  if (!path) return 0;
  struct timeval times[2] = {};
  auto seconds = [](const FILETIME* t) {
    return static_cast<time_t>(WindowsToLunixDate((uint64_t{t->dwHighDateTime} << 32) | t->dwLowDateTime));
  };
  if (access) times[0].tv_sec = seconds(access);
  if (write) times[1].tv_sec = seconds(write);
  return utimes(path, times) == 0 ? 1 : 0;
}

// File times count 100 ns ticks from 1601, and the constant is 1970 on that scale: 1 gives
// 116444736010000000. Widening before the multiplication avoids 32-bit overflow.
uint64_t LunixToWindowsDate(uint32_t unixTime) { return uint64_t{unixTime} * 10000000u + 116444736000000000ull; }

// Rounds down to whole seconds. The subtraction is unsigned, so fileTime must not lie before 1970.
uint32_t WindowsToLunixDate(uint64_t fileTime) {
  return static_cast<uint32_t>((fileTime - 116444736000000000ull) / 10000000u);
}

// Creates the directories above the last component and leaves that one alone: "/a/b/c.txt" makes
// "/a" and "/a/b".
int CreateContainingHierarchy(const char* path) {
  if (TooLong(path, 1023)) return -1;
  std::string copy = path;
  size_t slash = copy.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = copy.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return 0;
  if (dir.size() > 254) return -1;
  std::string built = dir[0] == '/' ? "/" : "";
  size_t at = 0;
  // For "/a/b" the parts are "", "a" and "b"; at then becomes 5, past the size of 4, and the loop
  // ends. Empty parts from leading or doubled slashes are skipped.
  while (at <= dir.size()) {
    size_t next = dir.find('/', at);
    if (next == std::string::npos) next = dir.size();
    std::string part = dir.substr(at, next - at);
    at = next + 1;
    if (part.empty()) continue;
    built += part;
    errno = 0;
    if (stat(built.c_str(), &st) != 0) {
      if (errno != ENOENT) return -1;
      if (::mkdir(built.c_str(), 0755) != 0) return -1;
    }
    built += '/';
  }
  return 0;
}

// Handles the direct entries only, without descending. count is added to, not reset, so the caller
// must set it first.
int PerformActionOnAllFiles(PAFileAction action, const char* directory, const char* second, unsigned* count) {
  struct stat st;
  if (!directory || stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  DIR* dir = opendir(directory);
  if (!dir) return -1;
  int result = 0;
  while (struct dirent* e = readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string path = std::string(directory) + "/" + e->d_name;
    std::string other = second ? std::string(second) + "/" + e->d_name : std::string();
    if (path.size() > kMaxLayerPath || other.size() > kMaxLayerPath) {
      if (action == PA_COPY) result = -1;
      continue;
    }
    if (action == PA_DELETE) {
      DeleteFile(path.c_str());
    } else if (action == PA_COUNT) {
      if (count) ++*count;
    } else if (!second || CopyFile(path.c_str(), other.c_str(), 0) != 1) {
      // A failed copy does not stop the walk, but the call ends with -1. A subdirectory counts as
      // one, since CopyFile takes regular files only.
      result = -1;
    }
  }
  closedir(dir);
  return result;
}

// To checksum data in pieces, start with 0xFFFFFFFF and pass each result into the next call. A
// length of zero or less returns crc unchanged.
uint32_t ComputeCRC32(const unsigned char* buffer, int length, uint32_t crc) {
  if (length <= 0) return crc;
  // zlib's crc32 inverts on the way in and out; undo both.
  return ~static_cast<uint32_t>(crc32(~crc & 0xFFFFFFFFu, buffer, static_cast<uInt>(length)));
}

int ComputeFileCRC(long handle, uint32_t* crc) {
  if (!crc) return -1;
  // Rewinding first covers the whole file whatever the position was; a successful call leaves the
  // position at the end.
  if (SetFilePointer(handle, 0, nullptr, SEEK_SET) != 0) return -1;
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) return -1;
  std::vector<unsigned char> buffer(0x200000);
  uint64_t left = static_cast<uint64_t>(st.st_size);
  // Kept in zlib's form during the loop and complemented once at the end, so an empty file gives
  // 0xFFFFFFFF.
  uLong running = crc32(0L, Z_NULL, 0);
  while (left > 0) {
    uint32_t piece = static_cast<uint32_t>(left < buffer.size() ? left : buffer.size());
    uint32_t done = 0;
    // A short read is a failure: if the file shrinks after its size was taken, no CRC is stored.
    if (!ReadFile(handle, buffer.data(), piece, &done, nullptr) || done != piece) return -1;
    running = crc32(running, buffer.data(), piece);
    left -= piece;
  }
  *crc = ~static_cast<uint32_t>(running);
  return 0;
}

int ComputeFileNameCRC(const char* path, uint32_t* crc) {
  long handle = CreateFile(path, kAccessRead, 0, nullptr, kOpenExisting, 0, 0);
  if (handle == -1) return -1;
  int r = ComputeFileCRC(handle, crc);
  CloseHandle(handle);
  return r == 0 ? 0 : -1;
}

namespace mendkit {

bool PlainName(const char* name) {
  if (!name || !*name) return false;
  size_t n = std::strlen(name);
  if (n > NAME_MAX) return false;
  if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
  return std::strchr(name, '/') == nullptr;
}

long OpenPatchFile(const char* path) {
  if (TooLong(path, kMaxLayerPath)) return -1;
  // O_NONBLOCK keeps the open from waiting on a FIFO. The type is then checked on the open
  // descriptor, so swapping the name afterwards changes nothing.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace mendkit
