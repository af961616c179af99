/*
 * Takes a non-blocking exclusive flock and keeps the descriptor in fd_, because closing it gives
 * the lock up. Each failure path closes the local descriptor and leaves fd_ at -1, so a later call
 * can try again.
 */
#include "base/service/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kor {

namespace {

// Parses the decimal id at the start of the file: "4711\n" gives 4711, while an empty file, a read
// error or a value below 2 gives 0.
pid_t LockHolderPid(int fd) {
  char text[32];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  long value = strtol(text, nullptr, 10);
  return value > 1 ? static_cast<pid_t>(value) : 0;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

bool InstanceLock::TryLock(const std::string& path, pid_t* holder, std::string* error) {
  *holder = 0;
  error->clear();
  if (fd_ >= 0) return true;
  // Never through a symbolic link; readable by all, written by root only.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    close(fd);
    return false;
  }
  int taken;
  while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    if (errno == EWOULDBLOCK) *holder = LockHolderPid(fd);
    else *error = "cannot lock " + path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  // Written only once the lock is held, and open does not truncate, so a refused start leaves the
  // holder's id readable.
  char text[32];
  int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
    // The lock holds without the id; a refused start then names no process.
  }
  fd_ = fd;
  return true;
}

}  // namespace kor
