/*
 * Makes one private directory for each run, remembers it and removes it at the end.
 * SetUpEngineWorkDirectory calls MakeEngineWorkDirectory and records the path, the descriptor or
 * the reason for failure under gWorkMutex; the other entry points work from that record. Removal
 * goes through directory descriptors, so that a link is deleted and not entered.
 */
#include "daemon/core/workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/text/strings.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/pending.h"

namespace {

constexpr unsigned kWorkDirectoryMessage = 1499;
constexpr unsigned kServiceEventType = 14;

std::mutex gWorkMutex;
std::string gWorkPath;       // under gWorkMutex
std::string gWorkReason;     // why it cannot be had, under gWorkMutex
// Also under gWorkMutex; -1 when no directory is held.
int gWorkFd = -1;            // held for the run

// Mode 0755 passes; 0775 and 01777 fail on the write bits in 022, and the sticky bit does not
// excuse them.
bool OnlyRootWrites(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 022) == 0; }

void SayMissing(const std::string& reason) {
  char text[1024];
  SafeSnprintf(text, sizeof text, GetMessageString(kWorkDirectoryMessage), reason.c_str());
  Real_dprintf("%s\n", text);
  LogServiceEvent(kServiceEventType, text);
}

}  // namespace

bool RemoveDirectoryTree(int parentFd, const char* name) {
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A plain file fails O_DIRECTORY and a link fails O_NOFOLLOW; unlinkat then removes the name
  // itself. A name already gone counts as removed.
  if (fd < 0) return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  // Names are gathered before anything is deleted, since readdir need not give a consistent
  // listing while entries disappear.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  // Failures are not checked here: an entry that stays makes the final rmdir fail, and that gives
  // false.
  for (const std::string& entry : names) RemoveDirectoryTree(dirfd(dir), entry.c_str());
  closedir(dir);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool MakeEngineWorkDirectory(const char* parent, std::string* path, int* directoryFd, std::string* reason) {
  if (mkdir(parent, 0700) != 0 && errno != EEXIST) {
    *reason = std::string(parent) + " cannot be made: " + strerror(errno);
    return false;
  }
  int parentFd = open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parentFd < 0) {
    *reason = std::string(parent) + " is not a directory: " + strerror(errno);
    return false;
  }
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very directory used below, whatever
  // happens to its name.
  if (fstat(parentFd, &st) != 0 || !OnlyRootWrites(st)) {
    close(parentFd);
    *reason = std::string(parent) + " must belong to root and must not be writable by others";
    return false;
  }
  // What earlier runs left (a run that did not end cleanly).
  if (DIR* dir = fdopendir(fcntl(parentFd, F_DUPFD_CLOEXEC, 0))) {
    // The stream owns a duplicate descriptor, so closedir leaves parentFd open. This clearing must
    // precede mkdtemp, whose new name carries the same stem.
    std::vector<std::string> left;
    while (dirent* e = readdir(dir)) {
      if (strncmp(e->d_name, kEngineWorkStem, sizeof kEngineWorkStem - 1) == 0) left.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : left) RemoveDirectoryTree(parentFd, name.c_str());
  }
  std::string made = std::string(parent) + "/" + kEngineWorkStem + "XXXXXX";
  if (!mkdtemp(made.data())) {
    *reason = std::string(parent) + ": no directory can be made there: " + strerror(errno);
    close(parentFd);
    return false;
  }
  const char* name = made.c_str() + strlen(parent) + 1;
  // mkdtemp worked by path; opening the name relative to parentFd proves that it lies in the
  // directory checked above.
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat own {};
  if (fd < 0 || fstat(fd, &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != geteuid() ||
      (own.st_mode & 07777) != 0700) {
    if (fd >= 0) close(fd);
    RemoveDirectoryTree(parentFd, name);
    close(parentFd);
    *reason = made + " is not a private directory of root's";
    return false;
  }
  // The outputs are set only on success, and the caller then owns the descriptor.
  close(parentFd);
  *path = made;
  *directoryFd = fd;
  return true;
}

std::string EngineWorkDirectory() {
  std::lock_guard lock(gWorkMutex);
  return gWorkPath;
}

bool SetUpEngineWorkDirectory() {
  std::string path, reason;
  int fd = -1;
  const bool made = MakeEngineWorkDirectory(kEngineWorkParent, &path, &fd, &reason);
  {
    std::lock_guard lock(gWorkMutex);
    // A repeated setup would otherwise leak the earlier descriptor. After a failure fd is -1 and
    // path is empty, which clears the old record.
    if (gWorkFd >= 0) close(gWorkFd);
    gWorkFd = fd;
    gWorkPath = path;
    gWorkReason = made ? "" : reason;
  }
  if (!made) SayMissing(reason);
  return made;
}

void RemindMissingEngineWorkDirectory() {
  std::string reason;
  {
    std::lock_guard lock(gWorkMutex);
    // Silent while a directory exists, before any setup, and after the removal that follows a
    // successful one.
    if (!gWorkPath.empty() || gWorkReason.empty()) return;
    reason = gWorkReason;
  }
  SayMissing(reason);
}

void RemoveEngineWorkDirectory() {
  std::lock_guard lock(gWorkMutex);
  if (gWorkFd >= 0) close(gWorkFd);
  gWorkFd = -1;
  if (!gWorkPath.empty()) {
    int parentFd = open(kEngineWorkParent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd >= 0) {
      // Skips the parent and its slash to get the bare name that openat needs.
      RemoveDirectoryTree(parentFd, gWorkPath.c_str() + strlen(kEngineWorkParent) + 1);
      close(parentFd);
    }
  }
  gWorkPath.clear();
}
