/*
 * Decides whether a file is read-locked during its scan, takes that lock, and works out the count
 * and text for container members. NeedsScanLock gives the answer; LockFileForScan opens a path
 * itself, while LockDescriptorForScan uses a descriptor the scan already has. Both ask without
 * waiting.
 */
#include "daemon/scan/perfilescan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/scan/scanopen.h"

inline constexpr size_t kArchiveTextSize = 8202;

bool KnownEngineInterface(uint16_t version) {
  return version == kEngineInterfaceNew || version == kEngineInterfaceOld;
}

bool NeedsScanLock(bool realTime, DWORD accessFlags, mode_t mode) {
  if (realTime) return (accessFlags & kAccessLockRequested) != 0;
  // Mode 02644 needs the lock; 02755 has group execute and does not.
  return (mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

int LockFileForScan(const char* path, int* fd) {
  // As a scan opens its file: a FIFO or a link put at the path is not opened.
  *fd = OpenScanFile(path, false, 0, 0, nullptr);
  if (*fd < 0) return 0;
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(*fd, F_SETLK, &lock) != 0) {
    close(*fd);
    *fd = -1;
    return kScanNotLocked;
  }
  return 0;
}

int LockDescriptorForScan(int fd) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  int rc = fcntl(fd, F_OFD_SETLK, &lock);
  // A kernel without open file description locks answers EINVAL, and the classic process-owned
  // lock is tried instead.
  if (rc != 0 && errno == EINVAL) rc = fcntl(fd, F_SETLK, &lock);
  return rc == 0 ? 0 : kScanNotLocked;
}

uint32_t MembersAdded(bool membersReported, uint32_t memberCount) {
  // Testing for 0 first keeps the unsigned subtraction from wrapping.
  return membersReported && memberCount > 0 ? memberCount - 1 : 0;
}

std::string ArchiveMemberText(const char* displayName, const char* memberName) {
  std::string text = std::string(displayName ? displayName : "") + "(" + (memberName ? memberName : "") + ")";
  if (text.size() > kArchiveTextSize - 1) text.resize(kArchiveTextSize - 1);
  return text;
}
