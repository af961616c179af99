#include "daemon/decomp/copyback.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files/writeall.h"
#include "base/platform/uniquefd.h"
#include "daemon/engine/veapi.h"
#include "daemon/scan/scannode.h"

namespace {

constexpr size_t kCopyBlock = 1 << 20;
constexpr int kNameTries = 100;
// The flags that keep a file from being replaced or rewritten; they are
// taken off for the copy-back and carried over to the new content.
constexpr unsigned kLockingFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string Cause(const std::string& what, int error) { return what + ": " + strerror(error); }

bool SameFile(const struct stat& st, const ScannedFileIdentity& identity) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == identity.device &&
         static_cast<uint64_t>(st.st_ino) == identity.inode;
}

// The recorded file, unchanged since the scan.
bool IsRecorded(const struct stat& st, const ScannedFileIdentity& identity) {
  return SameFile(st, identity) && static_cast<uint64_t>(st.st_size) == identity.size &&
         Nanoseconds(st.st_mtim) == identity.modifiedNs && Nanoseconds(st.st_ctim) == identity.changedNs;
}

ScannedFileIdentity IdentityOf(const struct stat& st, const ScannedFileIdentity& place) {
  ScannedFileIdentity now = place;
  now.valid = true;
  now.device = static_cast<uint64_t>(st.st_dev);
  now.inode = static_cast<uint64_t>(st.st_ino);
  now.size = static_cast<uint64_t>(st.st_size);
  now.modifiedNs = Nanoseconds(st.st_mtim);
  now.changedNs = Nanoseconds(st.st_ctim);
  return now;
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
// written, or -1 with the cause in *why.
int64_t CopyFrom(const ContentReader& read, int out, const char* what, std::string* why) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[kCopyBlock]);
  if (!block) {
    *why = Cause(what, ENOMEM);
    return -1;
  }
  int64_t total = 0;
  for (;;) {
    errno = 0;
    ssize_t n = read(block.get(), kCopyBlock);
    if (n < 0) {
      *why = errno ? Cause(std::string(what) + ", reading", errno) : std::string(what) + ": its content could not be read";
      return -1;
    }
    if (n == 0) return total;
    if (!kor::WriteAll(out, block.get(), static_cast<size_t>(n))) {
      *why = Cause(what, errno ? errno : EIO);
      return -1;
    }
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

// Carries every extended attribute of `from` over to `to`: ACLs
// (system.posix_acl_*), security labels (security.*), trusted.* and user.*.
// False with the cause when one cannot be read or set.
bool CopyAttributes(int from, int to, std::string* why) {
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return true;  // a file system without them
    *why = Cause("its extended attributes could not be listed", errno);
    return false;
  }
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = flistxattr(from, names.data(), names.size());
  if (size < 0) {
    *why = Cause("its extended attributes could not be listed", errno);
    return false;
  }
  for (ssize_t at = 0; at < size;) {
    const char* name = names.data() + at;
    at += static_cast<ssize_t>(strlen(name)) + 1;
    ssize_t length = fgetxattr(from, name, nullptr, 0);
    std::vector<char> value(length > 0 ? static_cast<size_t>(length) : 1);
    if (length >= 0) length = fgetxattr(from, name, value.data(), value.size());
    if (length < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0) != 0) {
      *why = Cause(std::string("its attribute ") + name + " could not be carried over", errno);
      return false;
    }
  }
  return true;
}

// The file's locking flags are taken off (after the identity check) and
// put back on whatever holds the content in the end.
class LockingFlags {
 public:
  explicit LockingFlags(int fd) {
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags_) != 0 || !(flags_ & kLockingFlags)) return;
    unsigned cleared = flags_ & ~kLockingFlags;
    cleared_ = ioctl(fd, FS_IOC_SETFLAGS, &cleared) == 0;
  }
  bool Cleared() const { return cleared_; }
  void PutOn(int fd) {
    if (cleared_) ioctl(fd, FS_IOC_SETFLAGS, &flags_);
  }

 private:
  unsigned flags_ = 0;
  bool cleared_ = false;
};

// One name: the new content goes to a file of its own beside the original,
// which is then exchanged with it; the exchanged-out entry must be the
// recorded file, else the exchange is undone.
CopyBackResult ReplaceWhole(int dirFd, const std::string& base, int original, const struct stat& st,
                            const ScannedFileIdentity& identity, const ContentReader& read) {
  CopyBackResult result;
  std::string temp;
  kor::UniqueFd out = CreateBeside(dirFd, &temp);
  if (!out.valid()) {
    result.why = Cause("no file could be made beside it", errno);
    return result;
  }
  struct RemoveTemp {
    int dirFd;
    const std::string& name;
    bool keep = false;
    ~RemoveTemp() {
      if (!keep) unlinkat(dirFd, name.c_str(), 0);
    }
  } removeTemp{dirFd, temp};
  if (CopyFrom(read, out.get(), "the rebuilt copy could not be written", &result.why) < 0) return result;
  if (fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    result.why = Cause("the rebuilt copy could not be given the file's owner", errno);
    return result;
  }
  if (fchmod(out.get(), st.st_mode & 07777) != 0) {
    result.why = Cause("the rebuilt copy could not be given the file's mode", errno);
    return result;
  }
  if (!CopyAttributes(original, out.get(), &result.why)) return result;
  if (fsync(out.get()) != 0) {
    result.why = Cause("the rebuilt copy could not be written", errno);
    return result;
  }
  struct stat written {};
  fstat(out.get(), &written);
  if (renameat2(dirFd, temp.c_str(), dirFd, base.c_str(), RENAME_EXCHANGE) == 0) {
    // The exchange changes the change times: the old entry is checked by
    // everything else.
    struct stat old {};
    if (fstatat(dirFd, temp.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(old, identity) &&
        static_cast<uint64_t>(old.st_size) == identity.size && Nanoseconds(old.st_mtim) == identity.modifiedNs) {
      result.outcome = CopyBackOutcome::kReplaced;
      fstat(out.get(), &written);
      result.now = IdentityOf(written, identity);
      return result;
    }
    // Another file was put in its place meanwhile: it goes back.
    renameat2(dirFd, temp.c_str(), dirFd, base.c_str(), RENAME_EXCHANGE);
    result.outcome = CopyBackOutcome::kChanged;
    result.why = "it changed while its rebuilt copy was made";
    return result;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    result.why = Cause("the rebuilt copy could not be put in its place", errno);
    return result;
  }
  // A file system without the exchange: the name is checked once more and
  // the new file renamed over it.
  struct stat now {};
  if (fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, identity)) {
    result.outcome = CopyBackOutcome::kChanged;
    result.why = "it changed while its rebuilt copy was made";
    return result;
  }
  if (renameat(dirFd, temp.c_str(), dirFd, base.c_str()) != 0) {
    result.why = Cause("the rebuilt copy could not be put in its place", errno);
    return result;
  }
  removeTemp.keep = true;
  result.outcome = CopyBackOutcome::kReplaced;
  fstat(out.get(), &written);
  result.now = IdentityOf(written, identity);
  return result;
}

// Several names: the file itself takes the new content. Its original is
// copied aside first and written back when the rewrite does not complete;
// when even that fails, the copy stays and is named.
CopyBackResult RewriteInPlace(int dirFd, int file, const struct stat& st,
                              const ScannedFileIdentity& identity, const std::string& directoryText,
                              const ContentReader& read) {
  CopyBackResult result;
  std::string keptName;
  kor::UniqueFd kept = CreateBeside(dirFd, &keptName);
  if (!kept.valid()) {
    result.why = Cause("no copy of the original could be made beside it", errno);
    return result;
  }
  bool keep = false;
  struct RemoveKept {
    int dirFd;
    const std::string& name;
    const bool& keep;
    ~RemoveKept() {
      if (!keep) unlinkat(dirFd, name.c_str(), 0);
    }
  } removeKept{dirFd, keptName, keep};
  if (lseek(file, 0, SEEK_SET) != 0) {
    result.why = Cause("the file could not be read", errno);
    return result;
  }
  const int64_t copied = CopyFrom(ReaderOf(file), kept.get(), "no copy of the original could be made beside it", &result.why);
  if (copied < 0) return result;
  if (copied != st.st_size || fsync(kept.get()) != 0) {
    if (result.why.empty()) result.why = Cause("no copy of the original could be made beside it", errno ? errno : EIO);
    return result;
  }
  if (lseek(file, 0, SEEK_SET) != 0) {
    result.why = Cause("the file could not be rewritten", errno);
    return result;
  }
  const int64_t written = CopyFrom(read, file, "the rebuilt content could not be written", &result.why);
  if (written >= 0) {
    if (ftruncate(file, written) == 0 && fsync(file) == 0) {
      struct stat now {};
      fstat(file, &now);
      result.outcome = CopyBackOutcome::kReplaced;
      result.now = IdentityOf(now, identity);
      return result;
    }
    result.why = Cause("the rebuilt content could not be written", errno);
  }
  // The original goes back whole.
  std::string again;
  if (lseek(kept.get(), 0, SEEK_SET) == 0 && lseek(file, 0, SEEK_SET) == 0 &&
      CopyFrom(ReaderOf(kept.get()), file, "the original could not be written back", &again) == st.st_size &&
      ftruncate(file, st.st_size) == 0 && fsync(file) == 0)
    return result;
  if (again.empty()) again = Cause("the original could not be written back", errno ? errno : EIO);
  keep = true;
  result.keptCopy = directoryText + keptName;
  result.why += "; " + again + "; the original is kept as " + result.keptCopy;
  return result;
}

// A copy-back that did not happen puts the file's flags back. That changes
// its change time: the result then records the file as it is now, when it
// is otherwise as scanned, so that what follows still knows it.
void PutBack(LockingFlags& flags, int file, const ScannedFileIdentity& identity, CopyBackResult* result) {
  if (!flags.Cleared()) return;
  flags.PutOn(file);
  struct stat st {};
  if (fstat(file, &st) == 0 && SameFile(st, identity) && static_cast<uint64_t>(st.st_size) == identity.size &&
      Nanoseconds(st.st_mtim) == identity.modifiedNs)
    result->now = IdentityOf(st, identity);
}

}  // namespace

ScannedFileIdentity RecordScannedFile(const char* path) {
  ScannedFileIdentity identity;
  if (!path || !*path) return identity;
  const std::string text = path;
  const size_t slash = text.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
  char resolved[PATH_MAX];
  if (!realpath(directory.c_str(), resolved)) return identity;
  identity.root = resolved;
  identity.prefix = slash == std::string::npos ? 0 : (slash == 0 ? 0 : slash);
  std::string leaf;
  kor::UniqueFd dir(OpenDirectoryNoFollow(path, identity.root.c_str(), identity.prefix, &leaf));
  struct stat st {};
  if (!dir.valid() || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return identity;
  return IdentityOf(st, identity);
}

ScannedFileIdentity ScannedFileFrom(const VeFileIdentity& from) {
  ScannedFileIdentity identity;
  if (!from.valid) return identity;
  identity.valid = true;
  identity.device = from.device;
  identity.inode = from.inode;
  identity.size = from.size;
  identity.modifiedNs = from.modifiedNs;
  identity.changedNs = from.changedNs;
  if (from.root) identity.root = from.root;
  identity.prefix = from.prefix;
  return identity;
}

bool IsScannedFileThere(const char* path, const ScannedFileIdentity& identity) {
  if (!path || !identity.valid) return false;
  std::string base;
  kor::UniqueFd dirFd(
      OpenDirectoryNoFollow(path, identity.root.empty() ? nullptr : identity.root.c_str(), identity.prefix, &base));
  struct stat st {};
  return dirFd.valid() && fstatat(dirFd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsRecorded(st, identity);
}

CopyBackResult ReplaceScannedFile(const char* path, const ScannedFileIdentity& identity, const ContentReader& read) {
  CopyBackResult result;
  result.outcome = CopyBackOutcome::kChanged;
  if (!path || !*path || !identity.valid) {
    result.why = "the scanned file is not known";
    return result;
  }
  std::string base;
  kor::UniqueFd dirFd(
      OpenDirectoryNoFollow(path, identity.root.empty() ? nullptr : identity.root.c_str(), identity.prefix, &base));
  if (!dirFd.valid()) {
    const int error = errno;
    if (error != ENOENT && error != ELOOP && error != ENOTDIR && error != EINVAL)
      result.outcome = CopyBackOutcome::kFailed;
    result.why = Cause("its directory could not be reached without following a link", error);
    return result;
  }
  // The identity before anything else touches the file.
  kor::UniqueFd file(openat(dirFd.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || fstat(file.get(), &st) != 0 || !IsRecorded(st, identity)) {
    result.why = "it is not the file that was scanned, or it changed since";
    return result;
  }
  LockingFlags flags(file.get());
  // Clearing the flags changed the change time: what follows checks the
  // file as it is now.
  ScannedFileIdentity checked = identity;
  if (flags.Cleared()) {
    fstat(file.get(), &st);
    checked = IdentityOf(st, identity);
  }
  const std::string text = path;
  const size_t slash = text.rfind('/');
  const std::string directoryText = slash == std::string::npos ? "" : text.substr(0, slash + 1);
  if (st.st_nlink > 1) {
    kor::UniqueFd writable(openat(dirFd.get(), base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat again {};
    if (!writable.valid() || fstat(writable.get(), &again) != 0 || !IsRecorded(again, checked)) {
      PutBack(flags, file.get(), identity, &result);
      result.outcome = writable.valid() ? CopyBackOutcome::kChanged : CopyBackOutcome::kFailed;
      result.why = writable.valid() ? "it changed while its rebuilt copy was made"
                                    : Cause("the file could not be opened for writing", errno);
      return result;
    }
    fcntl(writable.get(), F_SETFL, fcntl(writable.get(), F_GETFL) & ~O_NONBLOCK);
    result = RewriteInPlace(dirFd.get(), writable.get(), st, checked, directoryText, read);
    if (result.outcome == CopyBackOutcome::kReplaced) {
      flags.PutOn(file.get());
      fstat(writable.get(), &st);
      result.now = IdentityOf(st, identity);
    } else {
      PutBack(flags, file.get(), identity, &result);
    }
    return result;
  }
  result = ReplaceWhole(dirFd.get(), base, file.get(), st, checked, read);
  if (result.outcome == CopyBackOutcome::kReplaced) {
    // The new content keeps the original's flags.
    kor::UniqueFd now(openat(dirFd.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat nowStat {};
    if (now.valid() && fstat(now.get(), &nowStat) == 0 && SameFile(nowStat, result.now)) {
      flags.PutOn(now.get());
      fstat(now.get(), &nowStat);
      result.now = IdentityOf(nowStat, identity);
    }
  } else {
    PutBack(flags, file.get(), identity, &result);
  }
  return result;
}
