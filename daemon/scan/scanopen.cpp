#include "daemon/scan/scanopen.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/platform/uniquefd.h"

namespace {

thread_local uint32_t t_reachFault = kNodeReachOk;
std::atomic<bool> g_readsEnded{false};

}  // namespace

const char* NodeReachText(uint32_t reach) {
  switch (reach) {
    case kNodeReachOther: return "the path no longer leads to the file that was opened";
    case kNodeReachNotRegular: return "not a regular file";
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

int OpenScanFile(const char* path, bool checkIdentity, uint64_t device, uint64_t inode, uint32_t* reach) {
  if (reach) *reach = kNodeReachOk;
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking: a FIFO put in the file's place must not hold the open.
  const int extra = O_NOFOLLOW | O_NONBLOCK | O_NOATIME | O_LARGEFILE | O_CLOEXEC;
  kor::UniqueFd fd(open(path, O_RDONLY | extra));
  if (!fd.valid() && errno == EPERM) fd = kor::UniqueFd(open(path, O_RDONLY | (extra & ~O_NOATIME)));
  if (!fd.valid()) {
    const int error = errno;
    // A link where the file was, a socket, or the file gone: the path leads
    // elsewhere.
    const bool elsewhere = error == ELOOP || error == ENOENT || error == ENOTDIR || error == ENXIO;
    if (reach && elsewhere) *reach = kNodeReachOther;
    errno = error == ELOOP || error == ENXIO ? ESTALE : error;
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  const bool same =
      !checkIdentity || (static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode);
  if (!same || !S_ISREG(st.st_mode)) {
    if (reach) *reach = same ? kNodeReachNotRegular : kNodeReachOther;
    errno = same ? ENXIO : ESTALE;
    return -1;
  }
  if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
  return fd.Release();
}

void EndScanReads(bool ended) { g_readsEnded.store(ended); }

bool ScanReadsEnded() { return g_readsEnded.load(std::memory_order_relaxed); }
