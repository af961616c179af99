/*
 * Places an open file inside its file system, whichever mount it was reached through.
 * ExamineDescriptor yields the mount id, MountTable::Find looks it up in the parsed mount table,
 * and FileSystemPath replaces the entry's mount point with its root. InTree then compares such
 * places by whole path components. The table is kept between lookups, and a reload replaces its
 * entries, so a pointer from Find must not be held across another Find.
 */
#include "standins/koregd/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace koregd {

namespace {

// A backslash not followed by three octal digits is kept as it stands. The first digit stops at 3
// so that the value fits a byte: \040 gives 0*64 + 4*8 + 0 = 32, a space.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

std::map<uint64_t, MountEntry> ParseMountInfo(std::string_view text) {
  std::map<uint64_t, MountEntry> mounts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mount-point options ...
    std::vector<std::string_view> words = Words(line);
    if (words.size() < 5) continue;
    std::string id(words[0]);
    char* stop = nullptr;
    // Cleared first because strtoull tells an overflow from a genuine maximum value only through
    // errno.
    errno = 0;
    unsigned long long value = strtoull(id.c_str(), &stop, 10);
    if (errno != 0 || !stop || *stop != '\0' || id.empty()) continue;
    MountEntry entry{Unescape(words[3]), Unescape(words[4]), 0};
    unsigned major = 0, minor = 0;
    std::string numbers(words[2]);
    if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    entry.device = makedev(major, minor);
    if (entry.root.empty() || entry.root[0] != '/' || entry.point.empty() || entry.point[0] != '/') continue;
    // The prefix tests expect a slash right after the prefix: a point "/mnt/" would not match
    // "/mnt/a". A lone "/" stays.
    for (std::string* text : {&entry.root, &entry.point})
      while (text->size() > 1 && text->back() == '/') text->pop_back();
    mounts[value] = std::move(entry);
  }
  return mounts;
}

// With root "/srv" and point "/mnt", "/mnt/a" gives "/srv/a", "/mnt" itself gives "/srv", and
// "/mntx" gives nothing.
std::optional<std::string> FileSystemPath(const MountEntry& mount, const std::string& path) {
  std::string_view rest;
  if (mount.point == "/") {
    if (path.empty() || path[0] != '/') return std::nullopt;
    rest = std::string_view(path).substr(1);
  } else {
    if (path.compare(0, mount.point.size(), mount.point) != 0) return std::nullopt;
    if (path.size() > mount.point.size() && path[mount.point.size()] != '/') return std::nullopt;
    // When the path is the mount point itself, size + 1 lies past its end and substr would throw;
    // min leaves an empty rest.
    rest = std::string_view(path).substr(std::min(path.size(), mount.point.size() + 1));
  }
  std::string out = mount.root;
  if (!rest.empty()) {
    if (out.back() != '/') out += '/';
    out += rest;
  }
  return out;
}

bool InTree(const std::string& tree, const std::string& path) {
  // The root needs its own case: in "/a" the character after the prefix "/" is 'a', not a slash.
  if (tree == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, tree.size(), tree) != 0) return false;
  return path.size() == tree.size() || path[tree.size()] == '/';
}

MountTable::~MountTable() {
  if (fd_ >= 0) close(fd_);
}

void MountTable::Reload() {
  if (fd_ < 0) fd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  mounts_.clear();
  // Stays false if the open or seek fails, so the next Find tries again.
  loaded_ = false;
  if (fd_ < 0) return;
  std::string text;
  char buffer[16384];
  if (lseek(fd_, 0, SEEK_SET) != 0) return;
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  mounts_ = ParseMountInfo(text);
  loaded_ = true;
}

const MountEntry* MountTable::Find(uint64_t mountId) {
  // The kernel marks the open table with POLLPRI when a mount changes.
  bool changed = !loaded_;
  if (fd_ >= 0 && loaded_) {
    // A zero timeout only asks for the current state, so a lookup never waits here for a mount
    // change.
    pollfd p{fd_, POLLPRI, 0};
    changed = poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
  }
  if (changed) Reload();
  auto it = mounts_.find(mountId);
  // Skipped when this call has already reloaded, so an unknown id costs at most one reload per
  // call.
  if (it == mounts_.end() && !changed) {
    Reload();
    it = mounts_.find(mountId);
  }
  return it == mounts_.end() ? nullptr : &it->second;
}

bool ExamineDescriptor(int fd, FileFacts* facts) {
  struct statx sx {};
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return false;
  facts->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  facts->inode = sx.stx_ino;
  facts->size = static_cast<int64_t>(sx.stx_size);
  facts->ctimeNs = static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
  // The kernel sets the mask bit only when it filled in the mount id; otherwise 0 is stored.
  facts->mountId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  facts->regular = S_ISREG(sx.stx_mode);
  facts->directory = S_ISDIR(sx.stx_mode);
  return true;
}

}  // namespace koregd
