#include "daemon/decomp/copyback.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "base/files/writeall.h"
#include "base/platform/uniquefd.h"

namespace {

constexpr size_t kCopyBlock = 1 << 20;
constexpr int kNameTries = 100;

bool IsRecorded(const struct stat& st, const ScannedFileIdentity& identity) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == identity.device &&
         static_cast<uint64_t>(st.st_ino) == identity.inode;
}

// A new file of mode 0600 under an unpredictable name in the directory.
kor::UniqueFd CreateBeside(int dirFd, std::string* name) {
  for (int i = 0; i < kNameTries; ++i) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) return kor::UniqueFd();
    char text[32];
    snprintf(text, sizeof text, ".kor%08x.tmp", random);
    kor::UniqueFd fd(openat(dirFd, text, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
      *name = text;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return kor::UniqueFd();
}

// Copies the reader's bytes to `out` from its current position; the count
// written, or -1.
int64_t CopyFrom(const ContentReader& read, int out) {
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(block.get(), kCopyBlock);
    if (n < 0) return -1;
    if (n == 0) return total;
    if (!kor::WriteAll(out, block.get(), static_cast<size_t>(n))) return -1;
    total += n;
  }
}

ContentReader ReaderOf(int fd) {
  return [fd](void* buffer, size_t size) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
}

// One name: the new content goes to a file of its own beside the original,
// which is then exchanged with it; the exchanged-out entry must be the
// recorded file, else the exchange is undone.
bool ReplaceWhole(int dirFd, const std::string& base, const struct stat& st, const ScannedFileIdentity& identity,
                  const ContentReader& read) {
  std::string temp;
  kor::UniqueFd out = CreateBeside(dirFd, &temp);
  if (!out.valid()) return false;
  bool ok = CopyFrom(read, out.get()) >= 0 && fchown(out.get(), st.st_uid, st.st_gid) == 0 &&
            fchmod(out.get(), st.st_mode & 07777) == 0 && fsync(out.get()) == 0;
  ok = out.Close() && ok;
  if (ok) {
    if (renameat2(dirFd, temp.c_str(), dirFd, base.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat old {};
      if (fstatat(dirFd, temp.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && IsRecorded(old, identity)) {
        unlinkat(dirFd, temp.c_str(), 0);
        return true;
      }
      // Another file was put in its place meanwhile: it goes back.
      renameat2(dirFd, temp.c_str(), dirFd, base.c_str(), RENAME_EXCHANGE);
      ok = false;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the exchange: the name is checked once more
      // and the new file renamed over it.
      struct stat now {};
      ok = fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && IsRecorded(now, identity) &&
           renameat(dirFd, temp.c_str(), dirFd, base.c_str()) == 0;
      if (ok) return true;
    } else {
      ok = false;
    }
  }
  unlinkat(dirFd, temp.c_str(), 0);
  return false;
}

// Several names: the file itself takes the new content. Its original is
// copied aside first and written back when the rewrite does not complete.
bool RewriteInPlace(int dirFd, const std::string& base, const ScannedFileIdentity& identity,
                    const ContentReader& read) {
  kor::UniqueFd file(openat(dirFd, base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || fstat(file.get(), &st) != 0 || !IsRecorded(st, identity)) return false;
  std::string keptName;
  kor::UniqueFd kept = CreateBeside(dirFd, &keptName);
  if (!kept.valid()) return false;
  struct RemoveKept {
    int dirFd;
    const std::string& name;
    ~RemoveKept() { unlinkat(dirFd, name.c_str(), 0); }
  } removeKept{dirFd, keptName};
  if (CopyFrom(ReaderOf(file.get()), kept.get()) != st.st_size || fsync(kept.get()) != 0) return false;
  if (lseek(file.get(), 0, SEEK_SET) != 0) return false;
  const int64_t written = CopyFrom(read, file.get());
  if (written >= 0 && ftruncate(file.get(), written) == 0 && fsync(file.get()) == 0) return true;
  // The original goes back whole.
  if (lseek(kept.get(), 0, SEEK_SET) == 0 && lseek(file.get(), 0, SEEK_SET) == 0 &&
      CopyFrom(ReaderOf(kept.get()), file.get()) == st.st_size && ftruncate(file.get(), st.st_size) == 0)
    fsync(file.get());
  return false;
}

}  // namespace

ScannedFileIdentity RecordScannedFile(const char* path) {
  ScannedFileIdentity identity;
  struct stat st {};
  if (path && stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    identity.valid = true;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
  }
  return identity;
}

bool ReplaceScannedFile(const char* path, const ScannedFileIdentity& identity, const ContentReader& read) {
  if (!path || !*path || !identity.valid) return false;
  const std::string text = path;
  const size_t slash = text.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  kor::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dirFd.valid() || fstatat(dirFd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsRecorded(st, identity))
    return false;
  if (st.st_nlink > 1) return RewriteInPlace(dirFd.get(), base, identity, read);
  return ReplaceWhole(dirFd.get(), base, st, identity, read);
}
