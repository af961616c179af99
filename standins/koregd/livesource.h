// The live event source of koregd: fanotify permission events on the
// watched trees. An open becomes an access of kind read, an exec one of kind
// exec; the kernel holds the opening process until Respond answers the event.
//
// Each watched path (a directory or a file) is covered at any depth: the
// group marks the whole file system that holds it, so directories created
// later, files renamed in and the tree seen through a bind mount leave no
// window. Whether an access lies in a tree is decided by the file's place in
// its file system (mounts.h), not by the text of the path it was opened by.
// That place is read back after the kernel's lookup, so an open made
// through a tree can read back outside it (a directory renamed or
// exchanged out of the tree while the open waits): an access that reads
// back outside every tree, on a file system that holds one, is handed on
// for its verdict only (Event::outsideTrees: never cached, nothing acted
// on); only an access whose file system holds no tree is allowed at once.
//
// The clean-file cache of the device is kept honest here too: the files of
// the accesses handed on get a modify mark, and every write to such a file
// is reported (Changed), whatever the writer does to its times afterwards.
// Writes through a shared mapping raise no such event: a file open for
// writing anywhere (writers.h) when an access of it comes, or when one of a
// file the device knows comes by any name, is reported changed at once, and
// that access is never cached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standins/koregd/devicecore.h"
#include "standins/koregd/mounts.h"
#include "standins/koregd/writers.h"

namespace koregd {

// The real uid of a process, from its /proc entry (read while its open
// waits, so the entry is still its own); kUnknownUid when it cannot be read.
uint32_t RealUid(pid_t pid);

class LiveSource {
 public:
  // Modify marks beyond this many (files that left the cache unmodified keep
  // theirs) are all dropped at once, and with them what the cache knew.
  static constexpr size_t kMaxChangeMarks = 4 * DeviceCore::kDefaultCacheEntries;
  static constexpr int kReadsAtATime = 4;

  LiveSource() = default;
  ~LiveSource();
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // Starts the fanotify group and marks the file systems of the paths. A
  // path that cannot be opened (a directory that does not exist) is left
  // out, "path: cause" added to `skipped`, so that a mistyped name does not
  // stop the protection of the others; false with a reason when no path is
  // left, or a file system cannot be marked.
  bool Start(const std::vector<std::string>& paths, std::string* error, std::vector<std::string>* skipped);
  // The descriptor to wait on (readable when events wait), -1 before Start.
  int fd() const { return fd_; }
  // Reads the waiting events, at most kReadsAtATime reads of them (the
  // descriptor stays readable for the rest): accesses inside the trees go to `submit`
  // (origin: the event's descriptor, which Respond closes), the others are
  // allowed at once; a write to a marked file goes to `changed`, which says
  // whether the file is still of interest (else its mark is removed).
  void ReadEvents(const std::function<void(Event)>& submit, const std::function<bool(const FileId&)>& changed);
  // Answers one event: allowed unless `deny`.
  void Respond(uint64_t origin, bool deny);
  // From now on reports writes to the file of this pending event.
  // kRenewed: the marks had to be renewed, writes to the files marked before
  // may have gone unreported; kUnwatched: the file cannot be marked.
  using Watch = DeviceCore::Watch;
  Watch WatchChanges(uint64_t origin, const FileId& file);
  // Accesses whose path read back outside every tree, and of those the ones
  // handed on for the verdict only.
  uint64_t Outside() const { return outside_; }
  // Whether the file of this pending event may be open for writing now.
  bool MayBeWritten(uint64_t origin) { return writers_.MayBeWritten(static_cast<int>(origin)); }
  const WriterCheck& Writers() const { return writers_; }
  uint64_t OutsideScanned() const { return outsideScanned_; }
  // Events the kernel denied because koregd had no descriptor free for them.
  uint64_t Unreadable() const { return unreadable_; }

 private:
  struct Tree {
    uint64_t device;   // its file system
    std::string path;  // from the root of its file system
  };

  // The path the descriptor was opened by, its file system and its path
  // there; false when the mount cannot be found.
  bool Place(int fd, const FileFacts& facts, std::string* path, uint64_t* device, std::string* fsPath);
  enum class Where { kInside, kOutsideOnTreeFileSystem, kElsewhere };
  Where Locate(int fd, const FileFacts& facts, std::string* path);
  void Allow(int fd);

  int fd_ = -1;
  std::vector<Tree> trees_;
  MountTable mounts_;
  std::set<FileId> marked_;
  WriterCheck writers_;
  uint64_t outside_ = 0;
  uint64_t outsideScanned_ = 0;
  uint64_t unreadable_ = 0;  // events the kernel denied for want of a descriptor
  std::optional<Clock::time_point> lastUnreadable_;
};

}  // namespace koregd
