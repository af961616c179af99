#include "config/dbfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kor::config {
namespace {

SaveHook g_saveHook = nullptr;

bool Step(SaveStep step) {
  if (g_saveHook == nullptr || g_saveHook(step)) return true;
  errno = EIO;
  return false;
}

// Copies `from` into a fresh `to` in blocks of up to 1000 bytes and syncs
// it. An empty source or any read or write error fails the copy.
bool CopyFile(int dirFd, const char* from, const char* to) {
  UniqueFd in = OpenForReading(dirFd, from);
  if (!in.valid()) return false;
  UniqueFd out = CreateFile(dirFd, to);
  if (!out.valid()) return false;
  char block[1000];
  size_t total = 0;
  for (;;) {
    size_t filled = 0;
    while (filled < sizeof block) {
      ssize_t n = read(in.get(), block + filled, sizeof block - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled == 0) break;
    if (!WriteAll(out.get(), block, filled)) return false;
    total += filled;
    if (filled < sizeof block) break;
  }
  return total > 0 && fsync(out.get()) == 0 && out.Close();
}

bool Exists(int dirFd, const char* name) {
  struct stat st {};
  return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

void SetSaveHook(SaveHook hook) { g_saveHook = hook; }

bool FileSource::Read(void* buffer, size_t size) {
  bool failed = false;
  return ReadUpTo(buffer, size, &failed) == size;
}

size_t FileSource::ReadUpTo(void* buffer, size_t size, bool* failed) {
  *failed = false;
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    if (begin_ == end_) {
      ssize_t n = read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *failed = true;
      if (n <= 0) break;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size - done, end_ - begin_);
    memcpy(out + done, buffer_ + begin_, take);
    begin_ += take;
    done += take;
  }
  return done;
}

LONG WriteDatabase(const std::string& dir, const std::string& image) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return LONG(ERROR_REGISTRY_IO_FAILED);
  const int d = dirFd.get();

  // The new database goes to the work file and to the disk first.
  UniqueFd work;
  if (Step(SaveStep::kCreateWork)) work = CreateFile(d, kWorkFile);
  bool ok = work.valid();
  for (size_t at = 0; ok && at < image.size(); at += kSaveWriteSize) {
    ok = Step(SaveStep::kWriteWork) && WriteAll(work.get(), image.data() + at, std::min(kSaveWriteSize, image.size() - at));
  }
  ok = ok && Step(SaveStep::kSyncWork) && fsync(work.get()) == 0;
  ok = work.Close() && ok;
  if (!ok) {
    RemoveFile(d, kWorkFile);
    return LONG(ERROR_REGISTRY_IO_FAILED);
  }

  // The old database stays as the backup: a second name for the same file,
  // so "QVREGDB.DAT" never goes missing. Where a second name cannot be
  // made, a copy serves. A backup that cannot be made does not stop the save.
  if (Step(SaveStep::kRemoveBackup) && RemoveFile(d, kBackupFile)) {
    if (!Step(SaveStep::kLinkBackup) || linkat(d, kDatabaseFile, d, kBackupFile, 0) != 0) {
      if (errno != ENOENT) CopyFile(d, kDatabaseFile, kBackupFile);
    }
  }

  // One atomic step replaces the old database with the new one.
  if (!Step(SaveStep::kRename) || renameat(d, kWorkFile, d, kDatabaseFile) != 0) {
    RemoveFile(d, kWorkFile);
    return LONG(ERROR_REGISTRY_IO_FAILED);
  }
  if (!Step(SaveStep::kSyncDirectory) || fsync(d) != 0) return LONG(ERROR_REGISTRY_IO_FAILED);
  return 0;
}

LONG SetAsideDatabase(const std::string& dir, std::string* name) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return -1;
  const int d = dirFd.get();
  char damaged[32];
  for (unsigned n = 0; n <= kLastDamagedNumber; ++n) {
    snprintf(damaged, sizeof damaged, "QVREGDB.%03x", n);
    if (!Exists(d, damaged)) break;
  }
  if (name) *name = damaged;
  if (renameat(d, kDatabaseFile, d, damaged) != 0) return -1;
  if (fsync(d) != 0) return -1;
  return 0;
}

LONG PutCopyInPlace(const std::string& dir, const char* copy) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return -1;
  const int d = dirFd.get();
  bool ok = CopyFile(d, copy, kWorkFile) && renameat(d, kWorkFile, d, kDatabaseFile) == 0 && fsync(d) == 0;
  const int error = errno;
  RemoveFile(d, kWorkFile);
  errno = error;
  return ok ? 0 : -1;
}

LONG RestoreDatabase(const std::string& dir) {
  {
    UniqueFd dirFd = OpenDirectory(dir);
    if (!dirFd.valid()) return -1;
    RemoveFile(dirFd.get(), kBadFile);
  }
  // The damaged file is kept; when it cannot be moved aside, nothing is
  // put over it.
  if (SetAsideDatabase(dir, nullptr) != 0 && errno != ENOENT) return -1;
  return PutCopyInPlace(dir, kSavedFile);
}

LONG SaveCopy(const std::string& dir) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return -1;
  const int d = dirFd.get();
  RemoveFile(d, kWorkFile);
  bool ok = CopyFile(d, kDatabaseFile, kWorkFile) && renameat(d, kWorkFile, d, kSavedFile) == 0 && fsync(d) == 0;
  RemoveFile(d, kWorkFile);
  return ok ? 0 : -1;
}

}  // namespace kor::config
