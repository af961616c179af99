#include "daemon/actions/quarstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "base/files/writeall.h"
#include "base/registry/regkept.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/startup.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"

namespace {

// The copy block: the format does not depend on it.
constexpr size_t kCopyBlock = 1 << 20;
constexpr DWORD kDebugQuarantine = 0x8001;
// Mandatory locking mount flag of statvfs.
constexpr unsigned long kMountMandatoryLock = 0x40;
constexpr int kTempTries = 100;

using kor::WriteAll;

ssize_t ReadFull(int fd, void* buffer, size_t size) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool IsItemName(const char* name, DWORD* number) {
  if (strlen(name) != 12 || strcasecmp(name + 8, kQuarantineItemExtension) != 0) return false;
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  *number = static_cast<DWORD>(strtoul(std::string(name, 8).c_str(), nullptr, 16));
  return true;
}

std::string MemberDirName(DWORD number) {
  char name[16];
  snprintf(name, sizeof name, "%08X", number);
  return name;
}

// Reads the header of `name` inside the open directory.
// `contentOffset` receives the offset of the content, which is the size of
// the header as stored (an old item's content starts earlier).
DWORD ReadHeaderAt(int dirFd, const char* name, QuarantineItemHeader* header, kor::UniqueFd* keep = nullptr,
                   uint32_t* contentOffset = nullptr) {
  kor::UniqueFd fd(openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return kQuarUnreadable;
  auto bytes = std::make_unique<uint8_t[]>(kQuarantineHeaderSize);
  ssize_t n = ReadFull(fd.get(), bytes.get(), kQuarantineHeaderSize);
  if (n < 0) return kQuarUnreadable;
  DWORD result = ParseQuarantineHeader(bytes.get(), static_cast<size_t>(n), header);
  if (result == 0 && contentOffset) std::memcpy(contentOffset, bytes.get(), sizeof *contentOffset);
  if (result == 0 && keep) *keep = std::move(fd);
  return result;
}

// Opens a directory path walking it one component at a time without
// following symbolic links, except links owned by root (the system's own,
// such as /var/run).
kor::UniqueFd OpenRestoreParent(const std::string& path) {
  kor::UniqueFd dir(open(path.empty() || path[0] != '/' ? "." : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  while (dir.valid() && pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (fstatat(dir.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
          link.st_uid == 0)
        next = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    dir = kor::UniqueFd(next);
  }
  return dir;
}

void DebugRestoreStep(const char* what, unsigned long a, unsigned long b, const std::string& item, int error) {
  if (strcmp(what, "fchown") == 0)
    Real_dprintfTagged(kDebugQuarantine, 0, "Quarantine: fchown to uid %lu and gid %lu failed from quar item %s: '%s' (%lu)\n",
                       a, b, item.c_str(), strerror(error), static_cast<unsigned long>(error));
  else if (strcmp(what, "fchmod") == 0)
    Real_dprintfTagged(kDebugQuarantine, 0, "Quarantine: fchmod to perms %lx failed from quar item %s: '%s' (%lu)\n", a,
                       item.c_str(), strerror(error), static_cast<unsigned long>(error));
  else
    Real_dprintfTagged(kDebugQuarantine, 0, "Quarantine: ioctl to flags %lx failed from quar item %s: '%s' (%lu)\n", a,
                       item.c_str(), strerror(error), static_cast<unsigned long>(error));
}

// Why the calling thread's last item was not written, for the caller's line.
thread_local std::string t_failureCause;
thread_local int t_failureErrno = 0;
thread_local bool t_pastBound = false;
// The name the calling thread's last restore took beside a file it could
// not replace, or "".
thread_local std::string t_restoredBeside;
constexpr int kBesideTries = 100;

DWORD Failed(const char* directory, int error) {
  t_failureCause = std::string(directory) + ": " + strerror(error);
  t_failureErrno = error;
  t_pastBound = false;
  return kQuarNotWritten;
}

// The store's use of its file system (allocated blocks of every item and
// member directory), counted once and then kept up as items are written;
// counted again when it is old, when the store seems past its bound (items
// another process removed), and after a removal here.
struct StoreUsage {
  std::mutex lock;
  std::string directory;
  uint64_t bytes = 0;
  // The same bytes by the account that owned each item's file: one
  // account's files, found again and again, must not take the room that
  // every other account's backups need.
  std::map<uint32_t, uint64_t> byOwner;
  bool known = false;
  std::chrono::steady_clock::time_point counted{};
};

// An account's items may take at most this share of the store's bound.
constexpr uint64_t kOwnerSharePercent = 50;
// Items whose header cannot be read count as one owner of their own.
constexpr uint32_t kUnknownOwner = 0xFFFFFFFFu;

// The owner recorded in an item's header (the file's owner when it was
// put in the store).
uint32_t ItemOwner(int dirFd, const char* name) {
  kor::UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  uint32_t uid = kUnknownOwner;
  constexpr off_t at = offsetof(QuarantineItemHeader, fileInfo) + offsetof(QuarantineFileStat, uid);
  if (!fd.valid() || pread(fd.get(), &uid, sizeof uid, at) != static_cast<ssize_t>(sizeof uid)) return kUnknownOwner;
  return uid;
}

StoreUsage& Usage() {
  static StoreUsage usage;
  return usage;
}

constexpr auto kRecountAfter = std::chrono::seconds(60);
constexpr auto kRecountWhenFullAfter = std::chrono::seconds(2);
constexpr int kMaxStoreDepth = 4;

uint64_t CountUsage(int dirFd, int depth, std::map<uint32_t, uint64_t>* byOwner) {
  uint64_t bytes = 0;
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 0;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const uint64_t taken = static_cast<uint64_t>(st.st_blocks) * 512;
    bytes += taken;
    if (S_ISREG(st.st_mode)) (*byOwner)[ItemOwner(dirfd(dir), entry->d_name)] += taken;
    if (S_ISDIR(st.st_mode) && depth < kMaxStoreDepth) {
      (*byOwner)[kUnknownOwner] += taken;
      kor::UniqueFd sub(openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) bytes += CountUsage(sub.get(), depth + 1, byOwner);
    }
  }
  closedir(dir);
  return bytes;
}

// The bound: a share of the store's file system `fs`, and at most a size
// when one is set.
uint64_t StoreBound(const struct statvfs& fs) {
  const uint64_t total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  // Kept from the last read while korcfgd is away, as the actions are.
  const HKEY keys[] = {hMainKey.load(), 0};
  const DWORD percent = std::clamp<DWORD>(
      kor::reg::ReadKeptDword(keys, "Quarantine\\MaxStorePercent", kQuarantineDefaultStorePercent, nullptr), 1, 100);
  uint64_t bound = total / 100 * percent;
  const DWORD megabytes = kor::reg::ReadKeptDword(keys, "Quarantine\\MaxStoreMB", 0, nullptr);
  if (megabytes) bound = std::min<uint64_t>(bound, static_cast<uint64_t>(megabytes) << 20);
  return bound;
}

// Whether an item of about `size` bytes of the account `owner` fits within
// the bound and within that account's share of it: its room is then
// reserved (writers on other threads count it), to be settled with
// SettleUsage. The cause, naming the account whose items fill the store,
// is kept when it does not fit.
bool RoomInStore(const char* directory, int dirFd, uint64_t* size, uint32_t owner) {
  struct statvfs fs {};
  const bool known = fstatvfs(dirFd, &fs) == 0;
  const uint64_t bound = known ? StoreBound(fs) : UINT64_MAX;
  const uint64_t share = bound == UINT64_MAX ? UINT64_MAX : bound / 100 * kOwnerSharePercent;
  const uint64_t block = known && fs.f_bsize ? fs.f_bsize : 4096;
  *size = (*size + block - 1) / block * block;
  StoreUsage& usage = Usage();
  std::lock_guard<std::mutex> hold(usage.lock);
  const auto now = std::chrono::steady_clock::now();
  auto recount = [&] {
    usage.byOwner.clear();
    usage.bytes = CountUsage(dirFd, 0, &usage.byOwner);
    usage.directory = directory;
    usage.known = true;
    usage.counted = now;
  };
  auto fits = [&] { return usage.bytes + *size <= bound && usage.byOwner[owner] + *size <= share; };
  if (!usage.known || usage.directory != directory || now - usage.counted >= kRecountAfter) recount();
  if (!fits() && now - usage.counted >= kRecountWhenFullAfter) recount();
  if (fits()) {
    usage.bytes += *size;
    usage.byOwner[owner] += *size;
    return true;
  }
  char text[256];
  if (usage.bytes + *size > bound) {
    // Name the account that holds the most.
    uint32_t largest = kUnknownOwner;
    uint64_t most = 0;
    for (const auto& [uid, bytes] : usage.byOwner)
      if (bytes > most) most = bytes, largest = uid;
    snprintf(text, sizeof text, ": the store holds %llu KiB, its bound is %llu KiB (account %ld holds %llu KiB)",
             static_cast<unsigned long long>(usage.bytes >> 10), static_cast<unsigned long long>(bound >> 10),
             largest == kUnknownOwner ? -1L : static_cast<long>(largest), static_cast<unsigned long long>(most >> 10));
  } else {
    snprintf(text, sizeof text,
             ": the items of account %ld hold %llu KiB, its share of the store; its bound is %llu KiB",
             owner == kUnknownOwner ? -1L : static_cast<long>(owner),
             static_cast<unsigned long long>(usage.byOwner[owner] >> 10), static_cast<unsigned long long>(bound >> 10));
  }
  t_failureCause = std::string(directory) + text;
  t_failureErrno = ENOSPC;
  t_pastBound = true;
  return false;
}

// Replaces a reservation by what the item takes (0: it was not written).
void SettleUsage(const char* directory, uint64_t reserved, uint64_t taken, uint32_t owner) {
  StoreUsage& usage = Usage();
  std::lock_guard<std::mutex> hold(usage.lock);
  if (!usage.known || usage.directory != directory) return;
  usage.bytes = usage.bytes >= reserved ? usage.bytes - reserved : 0;
  usage.bytes += taken;
  uint64_t& mine = usage.byOwner[owner];
  mine = mine >= reserved ? mine - reserved : 0;
  mine += taken;
}

void ForgetUsage() {
  StoreUsage& usage = Usage();
  std::lock_guard<std::mutex> hold(usage.lock);
  usage.known = false;
}

}  // namespace

std::string QuarantineFailureCause() { return t_failureCause; }

int QuarantineFailureErrno() { return t_failureErrno; }

void ResetQuarantineFailure() {
  t_failureCause.clear();
  t_failureErrno = 0;
  t_pastBound = false;
}

bool QuarantineStorePastBound() { return t_pastBound; }

std::string QuarantineRestoredBeside() { return t_restoredBeside; }

int GetQuarantineDir(char* buffer) {
  const std::string directory = std::string(HomeDir) + "/" + kQuarantineDirName;
  SafeStrCopy(buffer, directory.c_str(), kDaemonPathSize);
  return 0;
}

DWORD OpenQuarantineDir(const char* directory, bool create, kor::UniqueFd* out) {
  if (create && mkdir(directory, 0700) != 0 && errno != EEXIST) return kQuarNotWritten;
  kor::UniqueFd fd(open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return kQuarNotWritten;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return kQuarNotWritten;
  if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) return kQuarNotWritten;
  *out = std::move(fd);
  return 0;
}

bool QuarantineDirWritable() {
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  kor::UniqueFd fd;
  return OpenQuarantineDir(directory, true, &fd) == 0 && faccessat(fd.get(), ".", W_OK, AT_EACCESS) == 0;
}

std::string QuarantineItemName(DWORD number) {
  char name[16];
  snprintf(name, sizeof name, "%08X%s", number, kQuarantineItemExtension);
  return name;
}

std::string QuarantineItemPath(const char* directory, DWORD number) {
  return std::string(directory) + "/" + QuarantineItemName(number);
}

DWORD CreateQuarantineItemFile(int dirFd, QuarantineItemHeader* header, int tries, kor::UniqueFd* out) {
  if (tries <= 0) return kQuarNoNumber;
  DWORD number = static_cast<DWORD>(static_cast<uint64_t>(syscall(SYS_gettid)) << 16);
  int failures = 0;
  for (;;) {
    // Number 0 means "no item" everywhere: never hand it out.
    if (number == 0) ++number;
    header->itemNumber = number;
    const std::string name = QuarantineItemName(number);
    ++number;
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    kor::UniqueFd fd(openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
      *out = std::move(fd);
      return 0;
    }
    if (errno != EEXIST) return kQuarNotWritten;
    if (++failures >= tries) return kQuarNoNumber;
  }
}

DWORD UpdateItemLogLine(QuarantineItemHeader* header) {
  EventBlock* event = nullptr;
  if (ParseLogLine(header->logLine, &event) != 0 || !event) return kQuarLogLineUnparsable;
  event->logValue18 = header->itemNumber;
  // The container item number travels in no column of the line.
  if (event->flags == 0) event->flags = event->logValue19 ? 1 : 0x80000000u;
  char line[kLogLineSize];
  FormatLogLine(line, event);
  SafeStrCopy(header->logLine, line, sizeof header->logLine);
  FreeEventBlock(event);
  return 0;
}

namespace {

// Fills the header's node fields and writes a new item: the header, then the
// content that `copyContent` writes (scrambled) to the item's descriptor.
// Nothing is left behind when either fails.
DWORD WriteQuarantineItem(const char* directory, QuarantineItemHeader* header, ScanContext* request,
                          uint64_t contentSize, const std::function<bool(int item)>& copyContent) {
  ResetQuarantineFailure();
  if (header->headerSize != kQuarantineHeaderSize) return kQuarBadHeaderSize;
  if (!request || !request->node || !request->node->io) return kQuarNotWritten;
  ScanNode* node = request->node;
  header->copyMarker = 1;
  header->statBlockSize = kQuarantineStatBlockSize;
  header->statBlockVersion = kQuarantineStatBlockVersion;
  FileStat info{};
  if (node->io->getInfo && node->io->getInfo(node, &info) == 0) header->fileInfo = ToQuarantineStat(info);
  header->volumeId = node->volume;
  if (request->storage) SafeStrCopy(header->storageName, request->storage->name, sizeof header->storageName);
  if (node->io->getPath) node->io->getPath(node, header->nodePath, sizeof header->nodePath);

  kor::UniqueFd dirFd;
  if (OpenQuarantineDir(directory, true, &dirFd) != 0) return Failed(directory, errno ? errno : EACCES);
  // Past its bound the store takes nothing more: a user who makes files
  // that are found must not fill root's file system through it.
  uint64_t reserved = kQuarantineHeaderSize + contentSize;
  const uint32_t owner = header->fileInfo.uid;
  if (!RoomInStore(directory, dirFd.get(), &reserved, owner)) return kQuarNotWritten;
  kor::UniqueFd item;
  if (DWORD result = CreateQuarantineItemFile(dirFd.get(), header, kQuarantineCreateTries, &item)) {
    Failed(directory, result == kQuarNoNumber ? EEXIST : errno);
    SettleUsage(directory, reserved, 0, owner);
    return result == kQuarNoNumber ? result : kQuarNotWritten;
  }
  const std::string itemName = QuarantineItemName(header->itemNumber);
  UpdateItemLogLine(header);
  errno = 0;
  struct stat written {};
  if (!WriteAll(item.get(), reinterpret_cast<const uint8_t*>(header), kQuarantineHeaderSize) ||
      !copyContent(item.get()) || fstat(item.get(), &written) != 0 || !item.Close()) {
    const int error = errno ? errno : EIO;
    item.Close();
    unlinkat(dirFd.get(), itemName.c_str(), 0);
    SettleUsage(directory, reserved, 0, owner);
    return Failed(directory, error);
  }
  SettleUsage(directory, reserved, static_cast<uint64_t>(written.st_blocks) * 512, owner);
  return 0;
}

// Copies what `read` gives into the item, scrambled.
bool CopyScrambled(const std::function<ssize_t(void*, size_t)>& read, int item) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kCopyBlock]);
  if (!block) return false;
  for (;;) {
    ssize_t n = read(block.get(), kCopyBlock);
    if (n < 0) return false;
    if (n == 0) return true;
    ScrambleQuarantineBytes(block.get(), static_cast<size_t>(n));
    if (!WriteAll(item, block.get(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace

namespace {

// The item's content from `source`, an open descriptor of the node's file.
DWORD CopyFromDescriptor(const char* directory, QuarantineItemHeader* header, ScanContext* request, int source) {
  struct stat st {};
  const uint64_t size = fstat(source, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return WriteQuarantineItem(directory, header, request, size, [&](int item) {
    ScanNode* node = request->node;
    if (lseek(source, 0, SEEK_SET) != 0) return false;
    bool lock = false;
    if (request->flags & kRequestRealTime) {
      lock = (node->accessFlags & 0x400000) != 0;
    } else {
      struct statvfs fs {};
      lock = fstatvfs(source, &fs) == 0 && (fs.f_flag & kMountMandatoryLock) && (header->stat.mode & 0x408) == 0x400;
    }
    if (lock) {
      Real_dprintfTagged(kDebugQuarantine, 0, "locking<rd> for copy to quarantine: %s\n", header->sourcePath);
      struct flock range {};
      range.l_type = F_RDLCK;
      range.l_whence = SEEK_SET;
      if (fcntl(source, F_SETLK, &range) != 0) {
        Real_dprintfTagged(kDebugQuarantine, 0, "failed to lock for quarantine %s\n", header->sourcePath);
        return false;
      }
    }
    return CopyScrambled(
        [&](void* buffer, size_t size) -> ssize_t {
          for (;;) {
            ssize_t n = node->io->read(source, buffer, size);
            if (n >= 0 || errno != EINTR) return n;
          }
        },
        item);
  });
}

}  // namespace

DWORD CopyToQuarantine(const char* directory, QuarantineItemHeader* header, ScanContext* request) {
  if (!request || !request->node || !request->node->io) return kQuarNotWritten;
  // Only the scanned file, reached without following a link.
  NodeEntry entry;
  if (DWORD reached = ReachNodeFile(request->node, O_RDONLY, false, &entry))
    return reached == kNodeFileChanged ? reached : kQuarNotWritten;
  return CopyFromDescriptor(directory, header, request, entry.file.get());
}

DWORD CopyFileToQuarantine(QuarantineItemHeader* header, ScanContext* request, int source) {
  if (!request || !request->node || !request->node->io || source < 0) return kQuarNotWritten;
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  return CopyFromDescriptor(directory, header, request, source);
}

DWORD CopyContentToQuarantine(QuarantineItemHeader* header, ScanContext* request,
                              const std::function<ssize_t(void*, size_t)>& read) {
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  return WriteQuarantineItem(directory, header, request, 0, [&](int item) { return CopyScrambled(read, item); });
}

DWORD CopyToQuarantine(QuarantineItemHeader* header, ScanContext* request) {
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  return CopyToQuarantine(directory, header, request);
}

DWORD ReadQuarantineHeader(const char* path, QuarantineItemHeader* header) {
  return ReadHeaderAt(AT_FDCWD, path, header);
}

bool QuarantineNameClimbs(const char* name) {
  const std::string path = name ? name : "";
  for (size_t at = 0; (at = path.find("..", at)) != std::string::npos; at += 2)
    if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')) return true;
  return false;
}

DWORD RestoreQuarantineItem(const char* directory, DWORD number, const char* target, bool exclusive,
                            bool restoreTimes) {
  if (number == 0) return kQuarUnreadable;
  kor::UniqueFd dirFd(open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) return kQuarUnreadable;
  const std::string itemName = QuarantineItemName(number);
  const std::string itemPath = std::string(directory) + "/" + itemName;
  auto header = std::make_unique<QuarantineItemHeader>();
  kor::UniqueFd item;
  uint32_t contentOffset = 0;
  if (ReadHeaderAt(dirFd.get(), itemName.c_str(), header.get(), &item, &contentOffset) != 0) return kQuarUnreadable;
  if (lseek(item.get(), contentOffset, SEEK_SET) < 0) return kQuarUnreadable;

  const bool keptName = !(target && *target);
  const std::string destination = keptName ? header->displayName : target;
  const size_t slash = destination.rfind('/');
  const std::string leaf = slash == std::string::npos ? destination : destination.substr(slash + 1);
  const std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : destination.substr(0, slash));
  if (leaf.empty() || leaf == "." || leaf == "..") return kQuarRestoreFailed;
  // The name an item keeps may end in a container member's name, which the
  // container's author chose: one that climbs ("a.zip>>x/../../etc/...")
  // would have root write the member wherever its author liked.
  if (keptName && QuarantineNameClimbs(parentPath.c_str())) return kQuarRestoreFailed;
  kor::UniqueFd parent = OpenRestoreParent(parentPath);
  if (!parent.valid()) return kQuarRestoreFailed;

  // The content goes to a temporary name first; the target is replaced (or,
  // exclusive, linked) only once it is complete.
  std::random_device random;
  std::string temporary;
  kor::UniqueFd out;
  for (int i = 0; i < kTempTries && !out.valid(); ++i) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    temporary = "." + leaf.substr(0, 200) + suffix + ".quar";
    out = kor::UniqueFd(openat(parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!out.valid() && errno != EEXIST) return kQuarRestoreFailed;
  }
  if (!out.valid()) return kQuarRestoreFailed;
  auto discard = [&] {
    out.Close();
    unlinkat(parent.get(), temporary.c_str(), 0);
    return kQuarRestoreFailed;
  };

  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kCopyBlock]);
  if (!block) return discard();
  for (;;) {
    ssize_t n = read(item.get(), block.get(), kCopyBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard();
    if (n == 0) break;
    ScrambleQuarantineBytes(block.get(), static_cast<size_t>(n));
    if (!WriteAll(out.get(), block.get(), static_cast<size_t>(n))) return discard();
  }

  const QuarantineFileStat& st = header->stat;
  bool flagsToSet = false;
  if (fchown(out.get(), st.uid, st.gid) != 0) {
    DebugRestoreStep("fchown", st.uid, st.gid, itemPath, errno);
  } else if (fchmod(out.get(), st.mode & 0xfff) != 0) {
    DebugRestoreStep("fchmod", st.mode & 0xfff, 0, itemPath, errno);
  } else {
    flagsToSet = (header->attributeFlags & 0x380ff) != 0;
  }
  if (restoreTimes) {
    const QuarantineFileStat& times = header->fileInfo.modificationTime ? header->fileInfo : header->stat;
    struct timespec both[2] = {{static_cast<time_t>(times.accessTime), 0},
                               {static_cast<time_t>(times.modificationTime), 0}};
    futimens(out.get(), both);
  }

  // In a sticky directory (/tmp and its kind) only a file's owner, the
  // directory's owner or root may replace a file: the item's owner may not
  // have root's restore replace another account's file there. The item
  // then goes beside it, under a new name.
  std::string name = leaf;
  t_restoredBeside.clear();
  struct stat dir {};
  struct stat existing {};
  if (!exclusive && fstat(parent.get(), &dir) == 0 && (dir.st_mode & S_ISVTX) && st.uid != 0 &&
      dir.st_uid != st.uid && fstatat(parent.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      existing.st_uid != st.uid) {
    bool linked = false;
    for (int i = 1; i <= kBesideTries && !linked; ++i) {
      name = leaf.substr(0, 200) + ".restored" + (i == 1 ? "" : "." + std::to_string(i));
      linked = linkat(parent.get(), temporary.c_str(), parent.get(), name.c_str(), 0) == 0;
      if (!linked && errno != EEXIST) return discard();
    }
    if (!linked) return discard();
    unlinkat(parent.get(), temporary.c_str(), 0);
    t_restoredBeside = name;
  } else if (exclusive) {
    if (linkat(parent.get(), temporary.c_str(), parent.get(), leaf.c_str(), 0) != 0) return discard();
    unlinkat(parent.get(), temporary.c_str(), 0);
  } else if (renameat(parent.get(), temporary.c_str(), parent.get(), leaf.c_str()) != 0) {
    return discard();
  }
  // Attribute flags last: an immutable file could not have been renamed in.
  if (flagsToSet) {
    int flags = static_cast<int>(header->attributeFlags);
    if (ioctl(out.get(), FS_IOC_SETFLAGS, &flags) != 0)
      DebugRestoreStep("ioctl", header->attributeFlags, 0, itemPath, errno);
  }
  return 0;
}

DWORD RestoreContainerItems(const char* directory, DWORD number, bool exclusive) {
  const std::string members = std::string(directory) + "/" + MemberDirName(number);
  int succeeded = 0, failed = 0;
  for (DWORD member : ListQuarantineItems(members.c_str())) {
    auto header = std::make_unique<QuarantineItemHeader>();
    if (member == 0 || ReadQuarantineHeader(QuarantineItemPath(members.c_str(), member).c_str(), header.get()) != 0) {
      ++failed;
      continue;
    }
    if (header->itemKind == kQuarantineItemNotRestored) continue;
    if (RestoreQuarantineItem(members.c_str(), member, nullptr, exclusive, true) == 0)
      ++succeeded;
    else
      ++failed;
  }
  if (succeeded == 0) return kQuarRestoreFailed;
  return failed ? kQuarSomeMembersFailed : 0;
}

DWORD RestoreQuarantineItemById(DWORD number, const char* target, bool exclusive, bool restoreTimes) {
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  auto header = std::make_unique<QuarantineItemHeader>();
  if (number == 0 || ReadQuarantineHeader(QuarantineItemPath(directory, number).c_str(), header.get()) != 0)
    return kQuarUnreadable;
  if (header->itemKind == kQuarantineItemContainer) return RestoreContainerItems(directory, number, exclusive);
  return RestoreQuarantineItem(directory, number, target, exclusive, restoreTimes);
}

DWORD DeleteQuarantineItem(const char* directory, DWORD number) {
  if (number == 0) return kQuarUnreadable;
  kor::UniqueFd dirFd(open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) return kQuarUnreadable;
  const std::string itemName = QuarantineItemName(number);
  auto header = std::make_unique<QuarantineItemHeader>();
  if (DWORD result = ReadHeaderAt(dirFd.get(), itemName.c_str(), header.get())) return result;
  DWORD membersResult = 0;
  if (header->itemKind == kQuarantineItemContainer) {
    const std::string memberDir = MemberDirName(number);
    const std::string members = std::string(directory) + "/" + memberDir;
    for (DWORD member : ListQuarantineItems(members.c_str()))
      if (DWORD r = DeleteQuarantineItem(members.c_str(), member)) membersResult = r;
    unlinkat(dirFd.get(), memberDir.c_str(), AT_REMOVEDIR);
  }
  ForgetUsage();
  if (unlinkat(dirFd.get(), itemName.c_str(), 0) != 0) return static_cast<DWORD>(-1);
  return membersResult;
}

DWORD DeleteQuarantineItem(DWORD number) {
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  return DeleteQuarantineItem(directory, number);
}

std::vector<DWORD> ListQuarantineItems(const char* directory) {
  std::vector<DWORD> numbers;
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return numbers;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return numbers;
  }
  while (struct dirent* entry = readdir(dir)) {
    DWORD number;
    if (IsItemName(entry->d_name, &number)) numbers.push_back(number);
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool FindFirstQuarantineItem(const char* directory, QuarantineItemHeader* header, DWORD* number) {
  for (DWORD n : ListQuarantineItems(directory))
    if (ReadQuarantineHeader(QuarantineItemPath(directory, n).c_str(), header) == 0) {
      *number = n;
      return true;
    }
  return false;
}
