// File-system primitives of the definitions store that never follow a
// symbolic link planted in it. The store is writable by the group "avdefs",
// while root creates, removes and changes owner and mode in it: every such
// step goes through descriptors opened with O_NOFOLLOW, and names read from
// the store's own state files become paths only when they are one component
// that the store's naming rule allows.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace defstore {

// A set directory's name: decimal digits, optionally '.' and more digits,
// optionally '_' and hexadecimal digits (the unique form), e.g.
// "20240131.003" or "20240131.003_1f". Never "", "." or "..", never a '/'.
bool IsSetDirName(std::string_view name);

// Opens `path`. When it lies below `root` (the definitions directory), every
// component after root is opened with O_NOFOLLOW and ".." is refused;
// otherwise only the last component must not be a link. O_CLOEXEC is added
// and a FIFO never blocks the open. -1 with errno on failure.
int OpenBelow(const std::string& root, const std::string& path, int flags, mode_t mode = 0);

// Removes `name` inside the directory `dirFd`: a directory with everything in
// it, entry by entry, never descending through a link (links inside are
// removed as links). With `requireMarkers` the plain files of the top
// directory are removed only when it holds a definitions marker file; every
// "inlock.dat" stays. A name that does not exist counts as removed; one that
// is not a directory is left alone (false). True when the directory is gone.
bool RemoveTreeAt(int dirFd, const char* name, bool requireMarkers);

// The group id of `name` (getgrnam_r with a growing buffer); false when the
// group does not exist or cannot be read.
bool LookupGroup(const char* name, gid_t* gid);

// `text` without its leading and trailing blanks and tabs.
std::string TrimBlanks(const std::string& text);
// The last component of `path`, trailing slashes ignored.
std::string LastComponent(std::string path);
// The permission bits of `path`, or `fallback` when it cannot be read.
mode_t ModeOf(const std::string& path, mode_t fallback);

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd);

 private:
  int fd_;
};

}  // namespace defstore
