/*
 * Opens the listening and connecting ends of local service sockets. ServiceListen checks the
 * runtime directory, clears away a leftover socket file, then binds, sets the mode and listens, in
 * that order. ServiceConnectIn tries the file first and turns to the abstract name for errors that
 * mean the file cannot be used. Failures are reported through errno, which ServiceListenCause can
 * put into words.
 */
#include "base/service/servicesocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/service/socket.h"

namespace kor {

namespace {

constexpr int kBacklog = 128;

// The address of the socket file `path` (no longer than kSocketPathMax) and
// its length.
socklen_t FileAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.data(), path.size());
  // The length counts the path without a terminating NUL. The copy above has no bound of its own,
  // so callers check the path against kSocketPathMax first.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

// A socket file a live service answers on: a connect that is made, or that
// meets a full backlog. Nobody listening (ECONNREFUSED): a leftover.
bool SomeoneListens(const std::string& path) {
  sockaddr_un address;
  const socklen_t length = FileAddress(path, &address);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  // The connect is non-blocking, so a full backlog shows as EAGAIN instead of a wait. errno is
  // read before close, which may change it.
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  close(fd);
  return live;
}

bool FallBack(int error) { return error == ENOENT || error == ECONNREFUSED || error == EACCES || error == EPERM; }

}  // namespace

std::string ServiceSocketPath(const char* directory, const char* name) {
  return std::string(directory) + "/" + name;
}

int PrepareRuntimeDirectory(const char* directory) {
  // EEXIST is no failure, but whatever exists must pass the checks below. An existing directory's
  // mode is not corrected: 0775 is refused with EPERM.
  if (mkdir(directory, 0755) != 0 && errno != EEXIST) return -1;
  struct stat st;
  // lstat does not follow a link, so a link to a directory fails the next test with ENOTDIR.
  if (lstat(directory, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  // Whoever may write the directory may put a socket of their own there.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

std::string ServiceListenCause(const char* directory, int error) {
  struct stat st;
  const std::string dir = directory ? directory : "";
  // Other calls can also fail with these two codes, so the directory is examined again, in the
  // order PrepareRuntimeDirectory uses. If it shows no fault now, the system's text is returned.
  if (error == ENOTDIR || error == EPERM) {
    if (lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return "the runtime directory " + dir + " is not a directory";
      if (st.st_uid != geteuid())
        return "the runtime directory " + dir + " is owned by user id " + std::to_string(st.st_uid) +
               ", not by this service's user";
      if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        // The mask drops the file type bits, leaving at most four octal digits, which fit in the
        // array with their NUL.
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the runtime directory " + dir + " may be written by others (mode " + mode +
               "): refused, since they could put a socket of their own there";
      }
    }
  }
  return strerror(error);
}

int ServiceListen(const char* directory, const char* name, mode_t mode) {
  if (!directory || !name || !*name) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = ServiceSocketPath(directory, name);
  // Has to come before SomeoneListens and FileAddress, which copy the path into the fixed-size
  // sun_path.
  if (path.size() > kSocketPathMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (PrepareRuntimeDirectory(directory) != 0) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;  // not a socket: not ours to remove
      return -1;
    }
    if (SomeoneListens(path)) {
      errno = EADDRINUSE;
      return -1;
    }
    // bind fails with EADDRINUSE while the file exists, even if nobody listens on it. ENOENT means
    // it vanished since the lstat, which serves as well.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  sockaddr_un address;
  const socklen_t length = FileAddress(path, &address);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The mode is set before listen: until then a connect is refused, so no
  // one gets in through the umask's mode in between.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || chmod(path.c_str(), mode) != 0 ||
      listen(fd, kBacklog) != 0) {
    // close may change errno, so the cause is kept across it. If bind had succeeded, the socket
    // file remains, and a later call replaces it as a leftover.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ServiceListenAbstract(const char* name) { return SocketListen(0, name, true); }

int ServiceConnectIn(const char* directory, const char* name, const struct timeval* timeout) {
  if (!name) {
    errno = EINVAL;
    return kSocketError;
  }
  // ServiceSocketPath reads the name as a C string, so a leading NUL would leave it empty.
  if (name[0] == '\0') ++name;
  const std::string path = ServiceSocketPath(directory, name);
  int fd = SocketConnect(path.c_str(), 0, timeout, false);
  // A time-out is final: trying the abstract name as well could make the caller wait a second
  // time.
  if (fd >= 0 || fd == kSocketTimeout) return fd;
  const int fileError = errno;
  // ENAMETOOLONG is added because the directory prefix may make the path too long while the bare
  // name still fits.
  if (!FallBack(fileError) && fileError != ENAMETOOLONG) return fd;
  return SocketConnect(name, 0, timeout, true);
}

int ServiceConnect(const char* name, const struct timeval* timeout) {
  return ServiceConnectIn(kRuntimeDirectory, name, timeout);
}

}  // namespace kor
