// The lock files through which processes sharing the store keep out of each
// other's way ("tflock.dat" for updates, "inlock.dat" for the incoming
// directory), and the small path helpers of the object.
//
// A lock file's existence is the lock; it is created exclusively. A lock
// older than 30 minutes may be taken over, but only when its holder is gone:
// the holder writes its process id and start time into the file, and a lock
// whose recorded holder still runs is never broken, however long it is held.
// A lock without a readable record of ours (an empty file, or one another
// user made) falls back to the age rule alone. While one process breaks a
// lock it holds the companion file name + ".l2".
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "definitions/defutils.h"
#include "definitions/storefs.h"

namespace {

constexpr time_t kAbandonedAfter = 1800;

// The start time of a process in clock ticks since boot (field 22 of its
// stat file); 0 when it cannot be read. `zombie` tells whether it has ended
// without being reaped.
unsigned long long ProcessStartTime(pid_t pid, bool* zombie = nullptr) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) return 0;
  char text[1024];
  size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  const char* after = strrchr(text, ')');
  if (after == nullptr || after[1] != ' ') return 0;
  if (zombie != nullptr) *zombie = after[2] == 'Z' || after[2] == 'X';
  // Fields after the command name start with field 3 (state).
  int field = 2;
  for (const char* p = after + 1; *p != '\0'; ++p) {
    if (*p == ' ') {
      ++field;
      if (field == 22) return strtoull(p + 1, nullptr, 10);
    }
  }
  return 0;
}

// Creates the lock file exclusively and records this process as its holder.
bool CreateLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  char record[64];
  int n = snprintf(record, sizeof record, "%d %llu\n", static_cast<int>(getpid()), ProcessStartTime(getpid()));
  if (n > 0 && write(fd, record, static_cast<size_t>(n)) < 0) {
    // An empty lock still locks; it only loses the holder record.
  }
  close(fd);
  return true;
}

// True when the lock file names a holder process of ours that still runs.
bool HolderAlive(const std::string& path) {
  defstore::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  char text[64];
  ssize_t n = read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  int pid = 0;
  unsigned long long started = 0;
  if (sscanf(text, "%d %llu", &pid, &started) != 2 || pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  bool zombie = false;
  unsigned long long now = ProcessStartTime(pid, &zombie);
  if (zombie) return false;
  // A different start time means the id was reused by another process.
  return now == 0 || started == 0 || now == started;
}

}  // namespace

bool CDefUtils::TakeFileLock(const char* dir, const char* name, int* phLock) {
  if (dir == nullptr || name == nullptr || phLock == nullptr || *dir == '\0' || *name == '\0') {
    if (phLock != nullptr) *phLock = 0;
    Log("CDefUtils::TakeFileLock() - invalid input parameter, returning: %s.\n", "failure");
    return false;
  }
  Log("CDefUtils::TakeFileLock( %s, %s ) - start.\n", dir, name);
  *phLock = 0;
  char lock[kDuPathSize];
  DuStrCopy(lock, dir, sizeof lock);
  if (!DuAppendFileName(lock, name, sizeof lock)) return false;
  const std::string lockPath = lock;
  if (!CreateLock(lockPath)) {
    const std::string breaker = lockPath + ".l2";
    int fd = open(breaker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      Log("CDefUtils::TakeFileLock( %s, %s ) - end, returning: %s.\n", dir, name, "failure");
      return false;
    }
    close(fd);
    struct stat st;
    bool found = lstat(lockPath.c_str(), &st) == 0;
    bool held = found && (time(nullptr) - st.st_mtime < kAbandonedAfter || HolderAlive(lockPath));
    bool taken = false;
    if (!held) {
      if (found) unlink(lockPath.c_str());
      taken = CreateLock(lockPath);
    }
    unlink(breaker.c_str());
    if (!taken) {
      Log("CDefUtils::TakeFileLock( %s, %s ) - end, returning: %s.\n", dir, name, "failure");
      return false;
    }
  }
  *phLock = -1;
  Log("CDefUtils::TakeFileLock( %s, %s ) - end, returning: %s.\n", dir, name, "success");
  return true;
}

void CDefUtils::RemoveFileLock(const char* dir, const char* name, int hLock) {
  if (dir == nullptr || name == nullptr || *dir == '\0' || *name == '\0') {
    Log("CDefUtils::RemoveFileLock() - invalid input parameter, returning.\n");
    return;
  }
  Log("CDefUtils::RemoveFileLock( %s, %s ) - start.\n", dir, name);
  if (hLock != -1) {
    Log("CDefUtils::RemoveFileLock() - the handle to the lock file indicates TakeFileLock was not successful, "
        "returning.\n");
    return;
  }
  char lock[kDuPathSize];
  DuStrCopy(lock, dir, sizeof lock);
  if (DuAppendFileName(lock, name, sizeof lock)) unlink(lock);
  Log("CDefUtils::RemoveFileLock(%s, %s) - end.\n", dir, name);
}

bool CDefUtils::LockTidefetch() {
  Log("CDefUtils::LockTidefetch() - start.\n");
  int handle = 0;
  if (!m_pszDefsDir.empty() && TakeFileLock(m_pszDefsDir.c_str(), "tflock.dat", &handle)) {
    m_bUpdateLocked = true;
    m_hUpdateLock = handle;
    Log("CDefUtils::LockTidefetch returns true.\n");
    return true;
  }
  Log("CDefUtils::LockTidefetch() returns false\n");
  return false;
}

void CDefUtils::UnLockTidefetch() {
  Log("CDefUtils::UnLockTidefetch() - start.\n");
  if (!m_bUpdateLocked) {
    Log("CDefUtils::UnLockTidefetch() - Tidefetch lock was not acquired prior to the call to UnLockTidefetch, "
        "returning.\n");
    return;
  }
  RemoveFileLock(m_pszDefsDir.c_str(), "tflock.dat", m_hUpdateLock);
  m_hUpdateLock = 0;
  m_bUpdateLocked = false;
  Log("CDefUtils::UnLockTidefetch() - end.\n");
}

bool CDefUtils::LockIncomingDir() {
  Log("CDefUtils::LockIncomingDir - start\n");
  char incoming[kDuPathSize] = "";
  GetIncomingDir(incoming, sizeof incoming);
  int handle = 0;
  if (TakeFileLock(incoming, "inlock.dat", &handle)) {
    m_hIncomingLock = handle;
    Log("CDefUtils::LockIncomingDir - end, returning success.\n");
    return true;
  }
  Log("CDefUtils::LockIncomingDir - end, returning fail.\n");
  return false;
}

void CDefUtils::UnLockIncomingDir() {
  Log("CDefUtils::UnLockIncomingDir - start\n");
  char incoming[kDuPathSize] = "";
  GetIncomingDir(incoming, sizeof incoming);
  RemoveFileLock(incoming, "inlock.dat", m_hIncomingLock);
  m_hIncomingLock = 0;
  Log("CDefUtils::UnLockIncomingDir - end\n");
}

int CDefUtils::OpenFileAnyCase(const char* path, int flags, int mode) const {
  if (path == nullptr) return -1;
  // Set directories are writable by the store's group: a FIFO or a device
  // under a set file's name is neither waited on nor read as the file.
  auto openRegular = [flags, mode](const std::string& name) {
    int fd = open(name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
    struct stat st;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
        fcntl(fd, F_SETFL, (status & ~O_NONBLOCK) | (flags & O_NONBLOCK)) != 0) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    return fd;
  };
  std::string tried = path;
  int fd = openRegular(tried);
  for (char* (*convert)(char*) : {defcompat::CharUpper, defcompat::CharLower}) {
    if (fd >= 0) break;
    size_t slash = tried.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    convert(tried.data() + start);
    fd = openRegular(tried);
  }
  return fd;
}

bool CDefUtils::PathExists(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void CDefUtils::RemoveTrailingSlash(char* path) {
  if (path == nullptr) return;
  size_t length = strlen(path);
  if (length > 0 && path[length - 1] == '/') path[length - 1] = '\0';
}

bool CDefUtils::IsNumeric(const char* text, bool bAllowDot) {
  if (text == nullptr || *text == '\0') return false;
  bool dotSeen = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (isdigit(static_cast<unsigned char>(*p))) continue;
    if (*p == '.' && bAllowDot && !dotSeen) {
      dotSeen = true;
      continue;
    }
    return false;
  }
  return true;
}
