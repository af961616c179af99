/*
 * Files are reached by name under an open directory descriptor, which OpenDirectory supplies once
 * MakeDirectoryPath has made the path. A replacement goes through CreateFile, the write, the
 * optional sync, the close and the rename, in that order. So the final name leads to the old
 * content or the new, never a part of it.
 */
#include "config/dbfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files/writeall.h"

namespace kor::config {

bool MakeDirectoryPath(const std::string& dir) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also comes from a plain file of that name, so the type is checked here.
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

UniqueFd OpenDirectory(const std::string& dir) {
  return UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd CreateFile(int dirFd, const char* name) {
  if (!RemoveFile(dirFd, name)) return UniqueFd();
  return UniqueFd(openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

UniqueFd OpenForReading(int dirFd, const char* name) {
  return UniqueFd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

bool WriteAll(int fd, const void* data, size_t size) { return kor::WriteAll(fd, data, size); }

bool ReadSmallFile(int dirFd, const char* name, size_t limit, std::string* out) {
  out->clear();
  UniqueFd fd = OpenForReading(dirFd, name);
  if (!fd.valid()) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // A file of exactly `limit` bytes still passes.
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool RemoveFile(int dirFd, const char* name) { return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT; }

bool ReplaceFile(int dirFd, const char* temp, const char* name, const std::string& content, bool sync) {
  UniqueFd fd = CreateFile(dirFd, temp);
  bool ok = fd.valid() && WriteAll(fd.get(), content.data(), content.size()) && (!sync || fsync(fd.get()) == 0);
  // Close stands first so that it runs after a failed write too.
  ok = fd.Close() && ok;
  ok = ok && renameat(dirFd, temp, dirFd, name) == 0;
  if (!ok) {
    RemoveFile(dirFd, temp);
    return false;
  }
  // A failure here comes after the rename: the new content is already in place.
  return !sync || fsync(dirFd) == 0;
}

}  // namespace kor::config
