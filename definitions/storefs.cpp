// Link-safe file-system primitives of the definitions store.
#include "definitions/storefs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace defstore {

namespace {

// Deeper trees are not definition sets; stop rather than exhaust the stack.
constexpr int kMaxDepth = 64;
// One plain file with such a name, in any letter case because HasMarker uses strcasecmp, is
// enough; a directory named like a marker does not count.
constexpr const char* kMarkers[] = {"virscan1.dat", "virscant.dat", "hub.scr", "cur.scr"};

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool AllHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// O_NONBLOCK is set for the open itself, so that a FIFO without a writer cannot hold it up, and is
// cleared afterwards unless the caller asked for it, which gives later reads and writes their
// normal blocking behaviour.
int OpenLeaf(int dirFd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(dirFd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if ((flags & O_NONBLOCK) == 0) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

struct Entry {
  std::string name;
  bool directory;
};

// closedir also closes the descriptor handed to fdopendir, so the listing runs on a duplicate and
// dirFd stays the caller's. The duplicate shares its read position with dirFd, hence the rewind
// before the first read.
bool ListEntries(int dirFd, std::vector<Entry>* entries) {
  int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(dir);
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    // An entry that vanished since it was read is skipped. Links are not followed here, so a link
    // to a directory is listed as a non-directory and later unlinked instead of entered.
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries->push_back({entry->d_name, S_ISDIR(st.st_mode)});
  }
  closedir(dir);
  return ok;
}

bool HasMarker(const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    for (const char* marker : kMarkers)
      if (!e.directory && strcasecmp(e.name.c_str(), marker) == 0) return true;
  return false;
}

// Works depth first: subdirectories, then plain files, then the directory itself. Failures on
// single entries are not collected, because whatever remains makes the final removal of the
// directory fail, and that decides the result.
bool RemoveTree(int parentFd, const char* name, bool requireMarkers, int depth) {
  struct stat before;
  if (fstatat(parentFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(before.st_mode) || depth > kMaxDepth) return false;
  ScopedFd dir(OpenLeaf(parentFd, name, O_RDONLY | O_DIRECTORY, 0));
  struct stat opened;
  if (dir.get() < 0) return errno == ENOENT;
  // The name could be exchanged between fstatat and the open; equal device and inode numbers show
  // that the opened directory is the one examined.
  if (fstat(dir.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return false;
  std::vector<Entry> entries;
  if (ListEntries(dir.get(), &entries)) {
    for (const Entry& e : entries)
      if (e.directory) RemoveTree(dir.get(), e.name.c_str(), false, depth + 1);
    if (!requireMarkers || HasMarker(entries)) {
      // A kept "inlock.dat" leaves the directory non-empty, so the removal below fails and the
      // result is false.
      for (const Entry& e : entries)
        if (!e.directory && e.name != "inlock.dat") unlinkat(dir.get(), e.name.c_str(), 0);
    }
  }
  if (unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return true;
  return errno == ENOENT;
}

}  // namespace

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) close(fd_);
}

void ScopedFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// Splits at the first '_' and then at the first '.'. "20240131.003_1f" gives "1f", "20240131" and
// "003". "1.2.3" fails because "2.3" is not all digits, and "1_" fails because an empty part is
// refused.
bool IsSetDirName(std::string_view name) {
  std::string_view rest = name;
  std::string_view suffix;
  size_t underscore = rest.find('_');
  if (underscore != std::string_view::npos) {
    suffix = rest.substr(underscore + 1);
    rest = rest.substr(0, underscore);
    if (!AllHex(suffix)) return false;
  }
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return AllDigits(rest);
  return AllDigits(rest.substr(0, dot)) && AllDigits(rest.substr(dot + 1));
}

int OpenBelow(const std::string& root, const std::string& path, int flags, mode_t mode) {
  // The '/' check keeps siblings out: with root "/defs", the path "/defs2/x" has '2' at that
  // position and is not below.
  bool below = !root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
               path[root.size()] == '/';
  if (!below) return OpenLeaf(AT_FDCWD, path.c_str(), flags, mode);

  std::vector<std::string> parts;
  // With root "/a", the path "/a/b//c" yields "b" and "c"; the empty part between the slashes is
  // dropped.
  for (size_t at = root.size() + 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EPERM;
      return -1;
    }
    parts.push_back(std::move(part));
  }
  // Root itself may be a link, since O_NOFOLLOW is missing here; the components after it go
  // through OpenLeaf.
  ScopedFd current(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return -1;
  if (parts.empty()) return OpenLeaf(current.get(), ".", flags, mode);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = OpenLeaf(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (next < 0) return -1;
    // The next directory is already open relative to the current one, so the current one can be
    // closed now.
    current.reset(next);
  }
  return OpenLeaf(current.get(), parts.back().c_str(), flags, mode);
}

bool RemoveTreeAt(int dirFd, const char* name, bool requireMarkers) {
  if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0)
    return false;
  return RemoveTree(dirFd, name, requireMarkers, 0);
}

// The buffer doubles from 1024 up to 1048576 bytes while getgrnam_r reports ERANGE; if that is
// still too small, the lookup fails.
bool LookupGroup(const char* name, gid_t* gid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry;
    struct group* result = nullptr;
    int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < 1048576) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    *gid = entry.gr_gid;
    return true;
  }
}

std::string TrimBlanks(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "/a/b//" gives "b"; "/" keeps its only slash in the loop and gives "".
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows links, and the mask drops the set-user-ID, set-group-ID and sticky bits.
mode_t ModeOf(const std::string& path, mode_t fallback) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : fallback;
}

}  // namespace defstore
