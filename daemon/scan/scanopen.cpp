#include "daemon/scan/scanopen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/platform/uniquefd.h"

namespace {

thread_local uint32_t t_reachFault = kNodeReachOk;
std::atomic<bool> g_readsEnded{false};

// A new open, with `flags`, of the file the descriptor `held` holds, through
// /proc/self/fd (never by a name another account can move); it must still
// be the regular file `expected` describes (ESTALE otherwise). An open
// refused O_NOATIME (a file of another owner without CAP_FOWNER) is made
// without it. `now`, when given, receives its status.
kor::UniqueFd ReopenThroughProc(int held, int flags, const struct stat& expected, struct stat* now) {
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", held);
  kor::UniqueFd fd(open(self, flags));
  if (!fd.valid() && errno == EPERM && (flags & O_NOATIME)) fd = kor::UniqueFd(open(self, flags & ~O_NOATIME));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return kor::UniqueFd();
  if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino || !S_ISREG(st.st_mode)) {
    errno = ESTALE;
    return kor::UniqueFd();
  }
  if (now) *now = st;
  return fd;
}

}  // namespace

const char* NodeReachText(uint32_t reach) {
  switch (reach) {
    case kNodeReachOther: return "the path no longer leads to the file that was opened";
    case kNodeReachNotRegular: return "not a regular file";
    case kNodeReachNoProc:
      return "/proc is not mounted where the daemon runs, and files are opened for reading through it";
    default: return "";
  }
}

void NoteScanReachFault(uint32_t reach) {
  if (reach != kNodeReachOk) t_reachFault = reach;
}

uint32_t TakeScanReachFault() {
  const uint32_t reach = t_reachFault;
  t_reachFault = kNodeReachOk;
  return reach;
}

uint32_t TakeScanReach(uint32_t nodeFault) {
  const uint32_t below = TakeScanReachFault();
  return nodeFault != kNodeReachOk ? nodeFault : below;
}

int OpenRegularAt(int directory, const char* name, int flags, struct stat* status) {
  kor::UniqueFd at(openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) return -1;
  struct stat st {};
  if (fstat(at.get(), &st) != 0) return -1;
  if (status) *status = st;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
    return -1;
  }
  // The path descriptor's own file, whatever the name leads to by now.
  struct stat now {};
  kor::UniqueFd fd = ReopenThroughProc(at.get(), (flags | O_CLOEXEC) & ~(O_NOFOLLOW | O_CREAT | O_EXCL), st, &now);
  if (!fd.valid()) return -1;
  if (status) *status = now;
  return fd.Release();
}

int OpenEntryForScan(int directory, const char* name, struct stat* status, bool* noAtime, uint32_t* reach) {
  *reach = kNodeReachOk;
  *noAtime = false;
  status->st_ino = 0;
  kor::UniqueFd at(openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) return -1;
  if (fstat(at.get(), status) != 0) return -1;
  if (!S_ISREG(status->st_mode)) {
    const bool link = S_ISLNK(status->st_mode);
    *reach = link || S_ISSOCK(status->st_mode) ? kNodeReachOther : kNodeReachNotRegular;
    errno = link ? ELOOP : ENXIO;
    return -1;
  }
  // The path descriptor's own file, whatever the name leads to by now: the
  // link of /proc/self/fd resolves to the very file the descriptor holds,
  // whose type no rename changes, so its status stands.
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", at.get());
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_LARGEFILE | O_CLOEXEC;
  int fd = open(self, kFlags | O_NOATIME);
  if (fd >= 0) {
    *noAtime = true;
  } else if (errno == EPERM) {
    fd = open(self, kFlags);
  }
  if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    *reach = kNodeReachNoProc;
    errno = ENOENT;
  }
  return fd;
}

int OpenScanFile(const char* path, bool checkIdentity, uint64_t device, uint64_t inode, uint32_t* reach) {
  if (reach) *reach = kNodeReachOk;
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  struct stat st {};
  kor::UniqueFd fd(OpenRegularAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOATIME | O_LARGEFILE, &st));
  if (!fd.valid()) {
    const int error = errno;
    const bool same = !checkIdentity || (static_cast<uint64_t>(st.st_dev) == device &&
                                         static_cast<uint64_t>(st.st_ino) == inode);
    // A link where the file was, a socket, or the file gone: the path leads
    // elsewhere. Another file that is no regular one, likewise; the file
    // itself no regular one: not regular.
    if (error == ENXIO && !S_ISSOCK(st.st_mode) && same) {
      if (reach) *reach = kNodeReachNotRegular;
      return -1;
    }
    const bool elsewhere = error == ELOOP || error == ENOENT || error == ENOTDIR || error == ENXIO || error == ESTALE;
    // The file was reached, but its reopen through /proc found nothing:
    // /proc itself is missing, not the file.
    const bool noProc = error == ENOENT && st.st_ino != 0 && access("/proc/self/fd", F_OK) != 0;
    if (reach && elsewhere) *reach = noProc ? kNodeReachNoProc : kNodeReachOther;
    errno = error == ELOOP || error == ENXIO ? ESTALE : error;
    return -1;
  }
  const bool same =
      !checkIdentity || (static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode);
  if (!same) {
    if (reach) *reach = kNodeReachOther;
    errno = ESTALE;
    return -1;
  }
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
  return fd.Release();
}

void EndScanReads(bool ended) { g_readsEnded.store(ended); }

bool ScanReadsEnded() { return g_readsEnded.load(std::memory_order_relaxed); }

int ReopenOpenedFile(int opened, uint64_t device, uint64_t inode) {
  if (opened < 0) {
    errno = EBADF;
    return -1;
  }
  struct stat st {};
  if (fstat(opened, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = ENXIO;
    return -1;
  }
  if (static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode) {
    errno = ESTALE;
    return -1;
  }
  // A description of its own (its own offset) of the very file the
  // descriptor holds, whatever its name shows now, even when it has none.
  kor::UniqueFd fd =
      ReopenThroughProc(opened, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOATIME | O_LARGEFILE, st, nullptr);
  if (!fd.valid()) return -1;
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
  return fd.Release();
}
