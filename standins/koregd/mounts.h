// Where a file lies in its file system, whatever path it was reached by.
// A watched tree is remembered as (file system, path from the file system's
// root); an open file is placed the same way through its mount: the mount's
// root inside the file system (field 4 of /proc/self/mountinfo) followed by
// the file's path below the mount point. A bind mount of a watched tree, or
// of a directory inside it, therefore places its files inside the tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace koregd {

struct MountEntry {
  std::string root;   // the mount's root inside its file system
  std::string point;  // its mount point, as this process sees it
  // The file system's device (major:minor of the mount table). A file's own
  // st_dev may differ: an overlay reports its files' lower devices.
  uint64_t device = 0;
};

// Parses the text of /proc/self/mountinfo: mount id -> entry. Lines that do
// not parse are skipped; octal escapes (\040 and the like) are decoded.
std::map<uint64_t, MountEntry> ParseMountInfo(std::string_view text);

// The file system path of `path` (an absolute path below `mount.point`), or
// nothing when the path does not lie below the mount point.
std::optional<std::string> FileSystemPath(const MountEntry& mount, const std::string& path);

// True when `path` is `tree` or lies below it (both file system paths).
bool InTree(const std::string& tree, const std::string& path);

// The mount table of this process, read again after the kernel reports a
// change (and once more when a mount id is unknown).
class MountTable {
 public:
  MountTable() = default;
  ~MountTable();
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // The mount with this id, or null.
  const MountEntry* Find(uint64_t mountId);

 private:
  void Reload();

  int fd_ = -1;
  bool loaded_ = false;
  std::map<uint64_t, MountEntry> mounts_;
};

// Identity and place of an open file: device, inode, size and change time
// (statx), and the id of the mount it was opened through.
struct FileFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t ctimeNs = 0;
  uint64_t mountId = 0;
  bool regular = false;
  bool directory = false;
};
// False with errno when the descriptor cannot be examined.
bool ExamineDescriptor(int fd, FileFacts* facts);

}  // namespace koregd
