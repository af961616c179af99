// Path operations of the Windows-style emulation: attributes, deleting,
// copying and moving files, temporary names, directories and libraries.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "definitions/compat/winemul.h"
#include "definitions/compat/winemul_records.h"
#include "base/platform/uniquefd.h"

namespace defcompat {

namespace {

// Carries out operations on paths by mapping them to POSIX calls. Where contents or modes change,
// the file is opened first and checked through its descriptor, so check and change concern the
// same file; deleting and moving act on names after an lstat. MoveFileEx falls back on CopyFile
// between file systems. The temporary-name counter is shared by all threads and guarded by its
// mutex.
void FillTimes(const struct stat& st, FILETIME* access, FILETIME* write) {
  UnixTimeToFileTime(st.st_atime, access);
  UnixTimeToFileTime(st.st_mtime, write);
}

using Fd = kor::UniqueFd;

std::mutex g_tempCounterMutex;
unsigned int g_tempCounter = 1;

// The next counter value, wrapping from 0xfffff to 1.
unsigned int NextTempNumber() {
  std::lock_guard<std::mutex> lock(g_tempCounterMutex);
  unsigned int value = g_tempCounter;
  // 0 is skipped because GetTempFileName returns it for failure.
  g_tempCounter = g_tempCounter >= 0xfffff ? 1 : g_tempCounter + 1;
  return value;
}

}  // namespace

DWORD GetFileAttributes(const char* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0) return kInvalidDword;
  DWORD attributes = detail::AttributesOf(st);
  // A link or device exists but has no attributes, so it is reported like a missing file.
  return attributes != 0 ? attributes : kInvalidDword;
}

BOOL GetFileAttributesEx(const char* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data) {
  struct stat st;
  if (path == nullptr || level != 0 || data == nullptr || lstat(path, &st) != 0) return 0;
  DWORD attributes = detail::AttributesOf(st);
  if (attributes == 0) return 0;
  data->dwFileAttributes = attributes;
  FillTimes(st, &data->ftLastAccessTime, &data->ftLastWriteTime);
  data->nFileSizeHigh = 0;
  data->nFileSizeLow = static_cast<DWORD>(st.st_size);
  return 1;
}

BOOL SetFileAttributes(const char* path, DWORD attributes) {
  if (path == nullptr || (attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL)) != 0) return 0;
  // fchmod needs ownership rather than write access, so a descriptor open for reading will do even
  // for a read-only file.
  Fd fd(detail::OpenNoFollow(path, O_RDONLY));
  struct stat st;
  // A second name may lead to any file of the system: its mode is not ours.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return 0;
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    if ((mode & 0222) == 0) return 1;
    // 0644 becomes 0444. The mask also drops the set-user-ID, set-group-ID and sticky bits.
    return fchmod(fd.get(), mode & 0555) == 0 ? 1 : 0;
  }
  if ((mode & 0222) != 0) return 1;
  // Only the owner's write bit comes back: 0664 made read-only is 0444, and making it writable
  // again gives 0644.
  return fchmod(fd.get(), mode | 0200) == 0 ? 1 : 0;
}

BOOL DeleteFile(const char* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0) return 0;
  // Links are refused as well, because lstat describes the link and not its target.
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return 0;
  }
  return unlink(path) == 0 ? 1 : 0;
}

BOOL CopyFile(const char* source, const char* target, BOOL failIfExists) {
  if (source == nullptr || target == nullptr) return 0;
  Fd in(detail::OpenNoFollow(source, O_RDONLY));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The open does not truncate: an existing target must pass the checks below before its contents
  // are given up.
  Fd out(detail::OpenNoFollow(target, O_CREAT | O_WRONLY | (failIfExists ? O_EXCL : 0), 0666));
  // An existing target with a second name (a hard link planted in a
  // directory others may write) would carry the copy into another file.
  if (out.get() < 0 || fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
      ftruncate(out.get(), 0) != 0)
    return 0;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    // A write may take only part of the data: if 5000 of 8192 bytes go out, the next round sends
    // the remaining 3192.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 0;
      done += w;
    }
  }
  // Some file systems report a failed write only on closing, so the result of Close is part of the
  // answer.
  return out.Close() ? 1 : 0;
}

BOOL MoveFileEx(const char* source, const char* target, DWORD flags) {
  struct stat from, to;
  if (source == nullptr || target == nullptr || lstat(source, &from) != 0) return 0;
  if (!S_ISDIR(from.st_mode) && !S_ISREG(from.st_mode)) return 0;
  if (lstat(target, &to) == 0) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      errno = EEXIST;
      return 0;
    }
    // A file may replace only a file and a directory only a directory; a link at the target
    // matches neither.
    if (S_ISDIR(from.st_mode) != S_ISDIR(to.st_mode) || S_ISREG(from.st_mode) != S_ISREG(to.st_mode)) return 0;
  }
  if (rename(source, target) == 0) return 1;
  // EXDEV means that the two paths lie on different file systems, where rename cannot work. Only
  // regular files are then copied, and only if the caller allowed it.
  if (errno != EXDEV || !S_ISREG(from.st_mode) || !(flags & MOVEFILE_COPY_ALLOWED)) return 0;
  if (!CopyFile(source, target, (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : 1)) return 0;
  // The source goes last, after a complete copy. If this fails, both files exist and the result is
  // 0.
  return unlink(source) == 0 ? 1 : 0;
}

// With a nonzero unique the name is only put together and no file is made: "/tmp", "backup" and 26
// give "/tmp/bac1a.tmp". With 0 an empty file is created under the first free number. The buffer
// must hold kMaxPath + 1 bytes.
unsigned int GetTempFileName(const char* directory, const char* prefix, unsigned int unique, char* name) {
  if (directory == nullptr || prefix == nullptr || name == nullptr || *directory == '\0' || *prefix == '\0')
    return 0;
  size_t dirLength = strlen(directory);
  // Slash, prefix, digits and ".tmp" add at most 1 + 3 + 5 + 4 = 13 characters, so the name stays
  // within 4096.
  if (dirLength > 4083 || unique > 0xfffff) return 0;
  std::string shortPrefix;
  mbstate_t state{};
  const char* p = prefix;
  for (int i = 0; i < 3 && *p != '\0'; ++i) {
    size_t n = mbrlen(p, MB_CUR_MAX, &state);
    // The prefix is cut by bytes, so a multibyte character among the first three is refused.
    if (n != 1) return 0;
    shortPrefix += *p++;
  }
  const char* slash = directory[dirLength - 1] == '/' ? "" : "/";
  if (unique != 0) {
    snprintf(name, kMaxPath + 1, "%s%s%s%x.tmp", directory, slash, shortPrefix.c_str(), unique);
    return unique;
  }
  // A created name is predictable, so it is made only where nobody else can
  // place anything: a directory of the caller's own that no one else may write.
  Fd dir(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0) return 0;
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    errno = EPERM;
    return 0;
  }
  unsigned int number = NextTempNumber();
  // The bound equals the count of numbers from 1 to 0xfffff, so each is tried at most once,
  // wherever the counter started.
  for (unsigned int tries = 0; tries < 0xfffff; ++tries) {
    char leaf[32];
    snprintf(leaf, sizeof leaf, "%s%x.tmp", shortPrefix.c_str(), number);
    // Opening relative to the checked directory keeps the file in it even if the path is changed
    // meanwhile.
    int fd = openat(dir.get(), leaf, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      close(fd);
      snprintf(name, kMaxPath + 1, "%s%s%s", directory, slash, leaf);
      return number;
    }
    if (errno != EEXIST) return 0;
    number = number >= 0xfffff ? 1 : number + 1;
  }
  return 0;
}

// The security argument is ignored; the umask applies to the mode.
BOOL CreateDirectory(const char* path, const SECURITY_ATTRIBUTES*) {
  return path != nullptr && mkdir(path, 0755) == 0 ? 1 : 0;
}

BOOL RemoveDirectory(const char* path) { return path != nullptr && rmdir(path) == 0 ? 1 : 0; }

// The directory belongs to the whole process, so relative paths change their meaning for all
// threads.
BOOL SetCurrentDirectory(const char* path) { return path != nullptr && chdir(path) == 0 ? 1 : 0; }

// Returns the length without the terminator on success, else the size needed with it. For "/tmp" a
// size of 5 gives 4, while a size of 4 gives 5 and leaves the buffer untouched.
DWORD GetCurrentDirectory(DWORD size, char* buffer) {
  char cwd[kMaxPath + 1];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
  DWORD length = static_cast<DWORD>(strlen(cwd));
  if (length >= size || buffer == nullptr) return length + 1;
  memcpy(buffer, cwd, length + 1);
  return length;
}

void* LoadLibrary(const char* path) { return path != nullptr ? dlopen(path, RTLD_LAZY) : nullptr; }

void* GetProcAddress(void* library, const char* name) {
  return library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
}

// dlclose gives up one reference, so a library loaded twice has to be freed twice.
BOOL FreeLibrary(void* library) { return library != nullptr && dlclose(library) == 0 ? 1 : 0; }

}  // namespace defcompat
