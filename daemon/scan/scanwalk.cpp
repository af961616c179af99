#include "daemon/scan/scanwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "base/files/canonicalpath.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/fileops.h"
#include "daemon/core/messages.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/onaccess/dirwalk.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/scan/exclusions.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/eventorigin.h"
#include "daemon/scan/scanfile.h"
#include "daemon/scan/scannode.h"
#include "daemon/threats/virusevent.h"

namespace {

constexpr DWORD kDebugWalk = 0x8001;
constexpr size_t kMessageSize = 4160;
constexpr DWORD kWalkEventScanInformation = 6;
constexpr int kBreakScan = 25;
constexpr int kFileSkipped = 37;
constexpr int kNoBackupOfCompressed = 38;
constexpr DWORD kExtensionListChars = 4096;

// A walk: the request handed to the per-file scan, its node, and the path
// of the entry at hand.
struct Walk {
  ScanContext request;
  ScanNode node{};
  std::string path;
  StorageItem* storage = nullptr;
  DWORD volume = 0;
  DWORD haveExceptionFiles = 0;
  // The directory the administrator named, resolved once when the walk
  // began, and the length of the path it stands for: actions on what the
  // walk finds reach it from there without following links.
  std::string root;
  size_t rootPrefix = 0;
  // The entry at hand when it is reached through the directory the walk
  // holds open (`directory`, -1 otherwise): its name there, the device of
  // that directory, and whether the directory is no longer at its name in
  // its parent (moved, or swapped for a link), which leaves its files'
  // names leading elsewhere.
  int directory = -1;
  const char* entryName = nullptr;
  uint64_t directoryDevice = 0;
  bool directoryMoved = false;
  // The last device other than its directory's that a held entry lay on,
  // and whether it is one of the kernel's pseudo file systems: asked once
  // for a run of entries on it.
  bool deviceKnown = false;
  uint64_t knownDevice = 0;
  bool knownDeviceIsPseudo = false;
};

// Resolves the named directory once, for the actions of everything below it.
void ResolveRoot(Walk& walk, const std::string& named) {
  size_t prefix = named.size();
  while (prefix > 1 && named[prefix - 1] == '/') --prefix;
  char resolved[PATH_MAX];
  if (named.empty() || !realpath(named.c_str(), resolved)) return;
  walk.root = resolved;
  walk.rootPrefix = prefix == 1 && named[0] == '/' ? 0 : prefix;
}

bool Stopping(ScanBlock* block) { return block->status.load() == kScanStopRequested || StopAllRequested(); }
bool Scanning(ScanBlock* block) { return block->status.load() == kScanFiles; }


void Throttle(ScanBlock* block) {
  if (block->throttle == 0) return;
  double load = 0;
  if (getloadavg(&load, 1) == 1) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const double percent = cpus > 0 ? load * 100.0 / static_cast<double>(cpus) : load * 100.0;
    if (percent > block->throttleTargetLoad) usleep(20000);
  }
}

const char* StorageNameOf(Walk& walk) { return walk.storage && walk.storage->record ? walk.storage->record->name : ""; }

// The directory message of a find code, if it has one.
void DirectoryMessage(ScanBlock* block, DWORD code, const std::string& path) {
  if (!Scanning(block)) return;
  switch (code) {
    case kWalkAccessDenied: LogScanMessage(block, kMsgCannotAccessPath, {path}); break;
    case 0x20000070u: LogScanMessage(block, kMsgDeviceNotReady, {path}); break;
    case kWalkPathTooLong: LogScanMessage(block, kMsgDirectoryTooLong, {path}); break;
    case kWalkResult74: LogScanMessage(block, kMsgCircularMount, {path}); break;
    default: break;
  }
}

void EntryMessage(ScanBlock* block, DWORD code, const std::string& path, const char* name) {
  if (!Scanning(block)) return;
  switch (code) {
    case kWalkAccessDenied: LogScanMessage(block, kMsgCannotAccessEntry, {path, name}); break;
    case kWalkPathTooLong: LogScanMessage(block, kMsgFileTooLong, {path, name}); break;
    case kWalkResult74: LogScanMessage(block, kMsgCircularMountEntry, {path, name}); break;
    default: break;
  }
}

bool Included(ScanBlock* block, const char* extension) {
  if (block->optionBits & kScanOptionAllFiles) return true;
  return MatchExtensionList(block->includeExtensions, extension) ||
         MatchExtensionList(block->containerExtensions, extension);
}

bool ExtensionExcluded(ScanBlock* block, Walk& walk, const char* extension) {
  if (IsAdminExcludedExtension(extension, 2)) return true;
  return walk.haveExceptionFiles && block->excludedByExtensions != 0 &&
         MatchExtensionList(block->excludedExtensions, extension);
}

// What became of a file entry of the walk.
enum class EntryOutcome { kReached, kVanished };

// Opens the node for the walk's path and scans it; the node is released.
// The storage's listing delivers no entry that lies on the proc file
// system (it asked as it listed the entry), so the path is not asked again.
// kVanished: the name led to nothing by the time it was looked at.
EntryOutcome ScanPath(ScanBlock* block, Walk& walk, DWORD scanFlags) {
  walk.node = ScanNode{};
  const bool below = walk.directory >= 0 && walk.entryName;
  const DWORD opened = below ? OpenNodeBelow(walk.volume, walk.path.c_str(), walk.directory, walk.entryName, &walk.node)
                             : OpenNode(walk.volume, walk.path.c_str(), &walk.node);
  if (opened == kNodeFileMissing) return EntryOutcome::kVanished;
  if (opened != 0) return EntryOutcome::kReached;
  SetNodeActionRoot(&walk.node, walk.root.c_str(), walk.rootPrefix);
  if (below) {
    // A file mounted over the entry lies on a file system of its own,
    // which the listing did not look at: one of the kernel's is not walked.
    if (walk.node.device != walk.directoryDevice && walk.node.heldFile >= 0) {
      if (!walk.deviceKnown || walk.knownDevice != walk.node.device) {
        walk.knownDeviceIsPseudo = PseudoFileSystemOfDescriptor(walk.node.heldFile) != nullptr;
        walk.knownDevice = walk.node.device;
        walk.deviceKnown = true;
      }
      if (walk.knownDeviceIsPseudo) {
        ReleaseNode(&walk.node);
        return EntryOutcome::kReached;
      }
    }
    // The file is the listed directory's own, read through it; but its
    // name leads elsewhere once that directory moved (a link to root's
    // directory in its place would show root's file under the tree's
    // name). It is skipped, and the scan says why.
    if (walk.directoryMoved && walk.node.reachFault == kNodeReachOk) {
      walk.node.reachFault = kNodeReachOther;
      walk.node.identityChanged = 1;
    }
  } else if (walk.node.reachFault == kNodeReachOk && walk.node.identityValid && !NodeInActionTree(&walk.node)) {
    // The entry the listing gave, in the tree: a directory on its path
    // swapped for a link since would have the scan read a file elsewhere
    // (root's) under the tree's name. It is skipped, and the scan says why.
    walk.node.reachFault = kNodeReachOther;
    walk.node.identityChanged = 1;
  }
  walk.request = ScanContext{};
  walk.request.node = &walk.node;
  walk.request.storage = walk.storage ? walk.storage->record : nullptr;
  walk.request.scanBlock = block;
  walk.request.flags = kWalkRequestFlags;
  ScanIt(block, &walk.request, scanFlags);
  ReleaseNode(&walk.node);
  return EntryOutcome::kReached;
}

EntryOutcome ScanWalkFile(ScanBlock* block, Walk& walk);

// One file entry of a directory whose files are scanned.
EntryOutcome WalkFile(ScanBlock* block, Walk& walk, const NodeInfo& entry, size_t cut) {
  if (!Included(block, entry.extension) || ExtensionExcluded(block, walk, entry.extension))
    return EntryOutcome::kReached;
  if ((entry.attributes & kFindOffline) && !(block->optionBits & kScanOptionOffline)) return EntryOutcome::kReached;
  walk.path.resize(cut);
  if (walk.path.empty() || walk.path.back() != '/') walk.path += '/';
  walk.path += entry.name;
  if (walk.path.size() > kWalkMaxPath) {
    walk.path.resize(cut);
    EntryMessage(block, kWalkPathTooLong, walk.path, entry.secondName);
    return EntryOutcome::kReached;
  }
  // A symbolic link to a file (a link to a directory is never descended):
  // with "ScanSoftlink" 1 its target is scanned, and acted on, under the
  // target's own name; otherwise it is skipped and the scan says why.
  if (entry.attributes & kFindViaLink) {
    std::string target = walk.path;
    if (block->scanSoftlink != 1) {
      // The administrator's choice: not followed, not omitted; the scan's
      // end says how many.
      Real_dprintfTagged(kDebugWalk, 0, "DoDirs: skip scan softlink(%s)\n", walk.path.c_str());
      ++block->linksNotFollowed;
      walk.path.resize(cut);
      return EntryOutcome::kReached;
    }
    if (GetCanonicalPath(target, true) != 0 || target.size() > kWalkMaxPath) {
      LogScanMessage(block, kMsgScanSkipped, {walk.path, "a symbolic link whose target could not be resolved"});
      walk.path.resize(cut);
      return EntryOutcome::kReached;
    }
    Real_dprintfTagged(kDebugWalk, 0, "Following symbolic link %s to %s.\n", walk.path.c_str(), target.c_str());
    // The walk's path goes on from its directory once the target is done.
    // The target, a path without links now, is acted on from "/": the
    // walk's root stands for the walked tree only, which it may lie outside.
    const std::string directory = walk.path.substr(0, cut);
    walk.path = target;
    const int held = walk.directory;
    walk.directory = -1;
    std::string root;
    root.swap(walk.root);
    const size_t rootPrefix = walk.rootPrefix;
    walk.rootPrefix = 0;
    const EntryOutcome outcome = ScanWalkFile(block, walk);
    walk.directory = held;
    walk.root.swap(root);
    walk.rootPrefix = rootPrefix;
    walk.path = directory;
    return outcome;
  }
  const EntryOutcome outcome = ScanWalkFile(block, walk);
  walk.path.resize(cut);
  return outcome;
}

// The file at the walk's path, unless it is listed as an exception.
EntryOutcome ScanWalkFile(ScanBlock* block, Walk& walk) {
  if (walk.haveExceptionFiles) {
    HKEY keys[2] = {block->optionsKey, 0};
    ScanNode probe{};
    ScanContext request{};
    if (OpenNode(walk.volume, walk.path.c_str(), &probe) == 0) {
      request.node = &probe;
      request.storage = walk.storage ? walk.storage->record : nullptr;
      const bool listed = IsFileException(keys, "FileExceptions", &request) != 0;
      ReleaseNode(&probe);
      if (listed) return EntryOutcome::kReached;
    }
  }
  return ScanPath(block, walk, (block->optionBits | 0x20000) & 0x3FFFFF);
}

// One open directory of the walk: its search, the entry at hand and the
// length of the walk's path at this level. The levels live on the heap, so
// the depth of the tree costs no stack.
struct Level {
  std::unique_ptr<NodeInfo> entry;
  FindNodeSearch* search = nullptr;
  size_t cut = 0;
  bool scanFiles = false;
  int errors = 0;
  DWORD code = 0;
  // Names that keep moving: the entries reached (by inode), those whose name
  // led to nothing when looked at, and, while the directory is listed again,
  // the ones that listing is for and those of them it listed.
  int relists = 0;
  std::unordered_set<uint64_t> reached;
  std::unordered_set<uint64_t> missed;
  std::unordered_set<uint64_t> pending;
  std::unordered_set<uint64_t> relisted;
  // The directory's name in its parent's (empty for the walk's start) and
  // its identity as it was opened.
  std::string name;
  uint64_t device = 0;
  uint64_t inode = 0;
};

int LevelDescriptor(const Level& level) {
  return level.search && level.search->search && level.search->search->directory
             ? dirfd(level.search->search->directory)
             : -1;
}

// Whether the level's directory is still the entry of its name in its
// parent's directory (the start of the walk always is).
bool LevelInPlace(const std::vector<Level>& stack, size_t top) {
  if (top == 0 || stack[top].name.empty()) return true;
  const int parent = LevelDescriptor(stack[top - 1]);
  struct stat st {};
  return parent >= 0 && fstatat(parent, stack[top].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == stack[top].device &&
         static_cast<uint64_t>(st.st_ino) == stack[top].inode;
}

// A directory whose reads keep failing is given up.
constexpr int kMaxEntryErrors = 64;
// An entry that vanishes between the listing and the look at its name may
// have been removed, or only renamed: the directory is listed again for it,
// a few times. One the next listing no longer holds under any name was
// removed, as on any busy tree, and is passed over; one still there but
// never reached is counted omitted.
constexpr int kMaxRelists = 3;
constexpr const char* kVanishedWhy = "vanished between listing and scanning";

uint64_t EntryInode(const Level& level) { return level.search && level.search->search ? level.search->search->inode : 0; }

// Takes the listing's own vanished names (a look that found nothing) into
// the level's missed set: in a relisting only those it is for.
void TakeListingVanished(Level& level) {
  if (!level.search || !level.search->search) return;
  std::vector<uint64_t>& vanished = level.search->search->vanished;
  for (uint64_t inode : vanished) {
    if (level.relists == 0) {
      level.missed.insert(inode);
    } else if (level.pending.count(inode)) {
      level.missed.insert(inode);
      level.relisted.insert(inode);
    }
  }
  vanished.clear();
}

// The entries of a directory the walk could not reach, as one line of the
// scan with their count, each counted omitted.
void ReportVanished(ScanBlock* block, const std::string& directory, size_t count) {
  if (count == 0 || !Scanning(block)) return;
  LogScanMessage(block, kMsgScanSkipped,
                 {std::to_string(count) + (count == 1 ? " entry of " : " entries of ") + directory, kVanishedWhy});
  if (count > 1) AddOmitted(block, static_cast<int32_t>(count - 1));
}

// At the end of a level's listing: true when the directory is listed again
// for the names that vanished from it; otherwise says what stays unreached.
bool RelistForVanished(ScanBlock* block, const std::string& directory, Level& level) {
  TakeListingVanished(level);
  std::unordered_set<uint64_t> unreached;
  size_t removed = 0;
  for (uint64_t inode : level.relists == 0 ? level.missed : level.pending) {
    if (level.reached.count(inode)) continue;
    if (level.relists > 0 && !level.relisted.count(inode))
      ++removed;
    else
      unreached.insert(inode);
  }
  if (removed)
    Real_dprintfTagged(kDebugWalk, 0, "%zu vanished entries of %s are no longer there.\n", removed,
                       directory.c_str());
  if (unreached.empty()) return false;
  if (level.relists >= kMaxRelists || Stopping(block)) {
    Real_dprintfTagged(kDebugWalk, 0, "Giving up %zu moving entries of %s.\n", unreached.size(), directory.c_str());
    ReportVanished(block, directory, unreached.size());
    return false;
  }
  ++level.relists;
  Real_dprintfTagged(kDebugWalk, 0, "Listing %s again for %zu entries that vanished (%d).\n", directory.c_str(),
                     unreached.size(), level.relists);
  level.pending.swap(unreached);
  level.missed.clear();
  level.relisted.clear();
  FindRewind(level.search->search);
  return true;
}

// Opens the directory of the walk's path (`name` is its entry name below
// `parent`, or the full path without one) and pushes it. 0 also when the
// directory is excluded or cannot be opened (then logged); kWalkNoMemory
// ends the walk.
DWORD OpenLevel(ScanBlock* block, Walk& walk, const char* name, DWORD subdirectories, FindNodeSearch* parent,
                std::vector<Level>& stack) {
  DWORD excluded = IsAdminExcludedPath(StorageNameOf(walk), walk.volume, walk.path.c_str(), 2);
  if (block->exclusions)
    excluded |= IsPathExcluded(block->exclusions.get(), StorageNameOf(walk), walk.volume, walk.path.c_str());
  const bool withSubfolders = static_cast<int32_t>(excluded) < 0;
  if (excluded & 1) Real_dprintfTagged(kDebugWalk, 0, "Skipping directory %s.\n", walk.path.c_str());
  if ((excluded && withSubfolders) || (excluded && !subdirectories)) return 0;

  // Nothing on the kernel's pseudo file systems is scanned: their entries
  // stand for the kernel's state, come and go, and some cannot even be
  // read, so they are not walked at all, and the scan says so (the proc
  // entries of a listing never get here: the listing passes over them).
  if (const char* pseudo = PseudoFileSystemOf(walk.path)) {
    if (Scanning(block))
      LogScanNote(block, FillScanMessage(kMsgScanSkipped, {walk.path, std::string("on the kernel's pseudo file system ") +
                                                                          pseudo + ", which scans do not walk"}));
    return 0;
  }
  const DWORD number = block->directoryNumber++;
  Real_dprintfTagged(kDebugWalk, 0, "Searching Directory [%lu] %s.\n", static_cast<unsigned long>(number),
                     walk.path.c_str());
  Level level;
  level.entry.reset(new (std::nothrow) NodeInfo{});
  if (!level.entry) {
    Real_dprintf("Memory Allocation Error in _DoDir.\n");
    return kWalkNoMemory;
  }
  level.entry->followLinks = block->scanSoftlink;
  level.code = FindFirstNode(parent, walk.volume, name, level.entry.get(), nullptr, &level.search);
  if (!level.search) {
    if (level.code == kWalkNoMemory) return kWalkNoMemory;
    DirectoryMessage(block, level.code == kWalkError ? kWalkAccessDenied : level.code, walk.path);
    return 0;
  }
  level.cut = walk.path.size();
  level.scanFiles = excluded == 0;
  // Its regular files are each reached once, through the directory held
  // here, by the walk itself: the listing need not look at them first.
  if (const int fd = LevelDescriptor(level); fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      level.device = static_cast<uint64_t>(st.st_dev);
      level.inode = static_cast<uint64_t>(st.st_ino);
      level.search->search->regularFilesUnexamined = true;
    }
  }
  if (parent) level.name = name;
  try {
    stack.push_back(std::move(level));
  } catch (const std::bad_alloc&) {
    FindCloseNode(level.search);
    return kWalkNoMemory;
  }
  return 0;
}

DWORD WalkTree(ScanBlock* block, Walk& walk, const std::string& start, DWORD subdirectories) {
  std::vector<Level> stack;
  DWORD result = OpenLevel(block, walk, start.c_str(), subdirectories, nullptr, stack);
  auto advance = [&](Level& level) {
    Throttle(block);
    for (;;) {
      level.code = Stopping(block) ? kWalkNoMore : FindNextNode(level.search, level.entry.get(), nullptr);
      // A relisting looks only at the entries it is for.
      if (level.code != 0 || level.relists == 0) return;
      if (const uint64_t inode = EntryInode(level); level.pending.count(inode)) {
        level.relisted.insert(inode);
        return;
      }
    }
  };
  while (!stack.empty() && result == 0) {
    const size_t top = stack.size() - 1;
    const DWORD code = stack[top].code;
    bool finished = false;
    bool descended = false;
    if (code == kWalkError) {
      finished = ++stack[top].errors > kMaxEntryErrors;
      // Given up: what the listing did not give is not reached.
      if (finished) {
        TakeListingVanished(stack[top]);
        size_t unreached = static_cast<size_t>(stack[top].errors);
        for (uint64_t inode : stack[top].relists == 0 ? stack[top].missed : stack[top].pending)
          if (!stack[top].reached.count(inode)) ++unreached;
        ReportVanished(block, walk.path.substr(0, stack[top].cut), unreached);
      }
    } else {
      stack[top].errors = 0;
    }
    if (finished) {
    } else if (code == 0) {
      NodeInfo& entry = *stack[top].entry;
      const size_t cut = stack[top].cut;
      if (entry.flags & kEntryDirectory) {
        if (subdirectories) {
          walk.path.resize(cut);
          if (walk.path.empty() || walk.path.back() != '/') walk.path += '/';
          walk.path += entry.name;
          if (walk.path.size() > kWalkMaxPath) {
            if (Scanning(block)) LogScanMessage(block, kMsgDirectoryTooLong, {walk.path});
          } else {
            const size_t depth = stack.size();
            result = OpenLevel(block, walk, entry.name, subdirectories, stack[top].search, stack);
            descended = stack.size() > depth;
          }
          if (!descended) walk.path.resize(cut);
        }
        stack[top].reached.insert(EntryInode(stack[top]));
      } else if ((entry.flags & kEntryFile) && stack[top].scanFiles) {
        const uint64_t inode = EntryInode(stack[top]);
        walk.directory = stack[top].device || stack[top].inode ? LevelDescriptor(stack[top]) : -1;
        walk.entryName = entry.name;
        walk.directoryDevice = stack[top].device;
        walk.directoryMoved = walk.directory >= 0 && !LevelInPlace(stack, top);
        const EntryOutcome outcome = WalkFile(block, walk, entry, cut);
        walk.directory = -1;
        walk.entryName = nullptr;
        if (outcome == EntryOutcome::kVanished)
          stack[top].missed.insert(inode);
        else
          stack[top].reached.insert(inode);
      }
    } else if (code == kWalkAccessDenied || code == kWalkPathTooLong || code == kWalkResult73 ||
               code == kWalkResult74) {
      EntryMessage(block, code, walk.path, stack[top].entry->secondName);
    } else if (code != kWalkError) {
      finished = true;
      if (code == kWalkNoMore && RelistForVanished(block, walk.path.substr(0, stack[top].cut), stack[top])) {
        finished = false;
        // The directory's search holds the level's path still.
      }
    }
    // A level that descended goes on with its next entry once the level
    // below is done.
    if (descended) continue;
    if (!finished) {
      advance(stack[top]);
      continue;
    }
    FindCloseNode(stack[top].search);
    stack.pop_back();
    if (!stack.empty()) {
      walk.path.resize(stack.back().cut);
      advance(stack.back());
    }
  }
  // Only memory exhaustion ends the walk early; its levels are closed here.
  for (Level& level : stack) FindCloseNode(level.search);
  return result;
}

}  // namespace

std::string FillScanMessage(DWORD number, const std::vector<std::string>& arguments) {
  const char* text = GetMessageString(number);
  std::string out;
  size_t next = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    // A field is "%", optional flags and width ("%08X"), then its letter; the
    // caller passes every value already as text, so the field is replaced whole.
    const char* letter = p + 1;
    if (p[0] == '%') {
      while (*letter == '0' || *letter == '-' || (*letter >= '1' && *letter <= '9')) ++letter;
    }
    if (p[0] == '%' && std::isalpha(static_cast<unsigned char>(*letter))) {
      if (next < arguments.size()) out += arguments[next++];
      p = letter;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  if (out.size() > kMessageSize - 1) out.resize(kMessageSize - 1);
  return out;
}

namespace {

const char* PseudoFileSystemOfType(unsigned long type);

}  // namespace

const char* PseudoFileSystemOf(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return nullptr;
  // f_type is signed on some architectures: compared as its 32 bits.
  return PseudoFileSystemOfType(static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul);
}

const char* PseudoFileSystemOfDescriptor(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return nullptr;
  return PseudoFileSystemOfType(static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFul);
}

namespace {

const char* PseudoFileSystemOfType(unsigned long type) {
  static const struct {
    unsigned long type;
    const char* name;
  } kPseudo[] = {
      {PROC_SUPER_MAGIC, "proc"},     {SYSFS_MAGIC, "sysfs"},           {CGROUP_SUPER_MAGIC, "cgroup"},
      {CGROUP2_SUPER_MAGIC, "cgroup2"}, {DEBUGFS_MAGIC, "debugfs"},       {TRACEFS_MAGIC, "tracefs"},
      {SECURITYFS_MAGIC, "securityfs"}, {PSTOREFS_MAGIC, "pstore"},       {BPF_FS_MAGIC, "bpf"},
      {0x62656570, "configfs"},         {DEVPTS_SUPER_MAGIC, "devpts"},   {EFIVARFS_MAGIC, "efivarfs"},
  };
  for (const auto& pseudo : kPseudo)
    if (pseudo.type == type) return pseudo.name;
  return nullptr;
}

}  // namespace

void LogScanNote(ScanBlock* block, const std::string& text) {
  Real_dprintfTagged(kDebugWalk, 0, "%s\n", text.c_str());
  CEventBlockWrapper wrapper;
  EventBlock& event = wrapper.Block();
  event.event = kWalkEventScanInformation;
  event.category = kCategoryScan;
  SetScanBlockOrigin(wrapper, block);
  wrapper.SetDescription(text.c_str());
  LogEvent(&event);
}

void LogScanMessage(ScanBlock* block, DWORD number, const std::vector<std::string>& arguments) {
  LogScanNote(block, FillScanMessage(number, arguments));
  AddOmitted(block, 1);
}

void LogWalkSummary(ScanBlock* block) {
  const DWORD links = block->linksNotFollowed;
  block->linksNotFollowed = 0;
  if (links == 0) return;
  LogScanNote(block, std::to_string(links) + (links == 1 ? " symbolic link" : " symbolic links") + " not followed");
}

void ReadScanOptions(ScanBlock* block) {
  const HKEY key = block->optionsKey;
  block->throttle = GetRegDword(key, "ThrottleNetWare", 0);
  block->throttleTargetLoad = static_cast<int32_t>(GetRegDword(key, "ThrottleNetWareTargetLoad", 40));
  block->includeExtensions[0] = 0;
  block->optionBits = kScanOptionAlways;
  const DWORD fileType = GetRegDword(key, "FileType", 0);
  block->fileType = fileType;
  if (fileType == 0 || fileType == 2) {
    block->optionBits |= kScanOptionAllFiles;
  } else if (fileType == 1) {
    GetRegString(key, "Exts", block->includeExtensions, kExtensionListChars, "");
    if (!block->includeExtensions[0]) {
      block->optionBits |= kScanOptionAllFiles;
      Real_dprintf("Error reading manual extensions from registry.  Scanning all files.\n");
    }
  }
  block->excludedExtensions[0] = 0;
  block->excludedByExtensions = GetRegDword(key, "ExcludedByExtensions", 0);
  if (block->excludedByExtensions != 0)
    GetRegString(key, "ExcludedExtensions", block->excludedExtensions, kExtensionListChars, "");
  if (GetRegDword(key, "ZipFile", 1)) block->optionBits |= kScanOptionZip;
  if (GetRegDword(key, "DoCompressed", 1)) block->optionBits |= kScanOptionOffline;
  if (GetRegDword(key, "SoftMice", 1)) block->optionBits |= kScanOptionSoftMice;
  block->zipDepth = GetRegDword(key, "ZipDepth", 3);
  // No clean may destroy the only copy: a backup unless it is turned off.
  block->backupToQuarantine = GetRegDword(key, "BackupToQuarantine", 1);
  block->containerExtensions[0] = 0;
  if (block->optionBits & kScanOptionZip)
    GetRegString(key, "ZipExts", block->containerExtensions, kExtensionListChars, kDefaultZipExtensions);
  if (!block->exclusions) block->exclusions.reset(new (std::nothrow) ExclusionList);
  if (block->exclusions) LoadNoScanDirs(key, block->exclusions.get(), false);
  block->scanSoftlink = GetRegDword(hMainKey, "ScanSoftlink", 0);
  block->linksNotFollowed = 0;
  block->progressInterval = GetRegDword(key, "ProgressInterval", 0);
  block->noFileMod = IsNoFileMod();
  FreeThreatCatSettings(&block->greyware.settings);
  InitThreatCatSettings(&block->greyware.settings);
  GetGreywareSettings(key, &block->greyware.settings);
}

DWORD DoDir(ScanBlock* block, const char* path, DWORD subdirectories) {
  if (!path || !*path) return kWalkNoMore;
  std::string lookup(path);
  char* cursor = lookup.data();
  DWORD volume = 0;
  StorageItem* storage = GetStorageForPath(&cursor, &volume);
  if (!storage) return kWalkNoMore;
  if (!Scanning(block)) return 1;
  std::unique_ptr<Walk> walk(new (std::nothrow) Walk);
  if (!walk) {
    Real_dprintf("Memory Allocation Error in DoDir.\n");
    return kWalkNoMemory;
  }
  try {
    walk->path = cursor;
    walk->path.reserve(kWalkMaxPath + 1);
  } catch (const std::bad_alloc&) {
    Real_dprintf("DoDir() - Memory Error ");
    return kWalkNoMemory;
  }
  walk->storage = storage;
  walk->volume = volume;
  walk->haveExceptionFiles = GetRegDword(block->optionsKey, "HaveExceptionFiles", 0);
  const std::string start = walk->path;
  ResolveRoot(*walk, start);
  return WalkTree(block, *walk, start, subdirectories);
}

DWORD DoFile(ScanBlock* block, const char* path) {
  std::string lookup(path ? path : "");
  char* cursor = lookup.data();
  DWORD volume = 0;
  StorageItem* storage = GetStorageForPath(&cursor, &volume);
  if (!storage) return kWalkError;
  const std::string full = cursor;
  const size_t slash = full.rfind('/');
  if (slash != std::string::npos) {
    const std::string directory = full.substr(0, slash);
    if (IsAdminExcludedPath(storage->record ? storage->record->name : "", volume, directory.c_str(), 2)) {
      Real_dprintfTagged(kDebugWalk, 0, "Skipping file (in directory) %s.\n", full.c_str());
      return 0;
    }
  }
  std::unique_ptr<Walk> walk(new (std::nothrow) Walk);
  if (!walk) {
    Real_dprintf("Memory Allocation Error in DoFile.\n");
    return kWalkNoMemory;
  }
  walk->path = full;
  walk->storage = storage;
  walk->volume = volume;
  walk->node = ScanNode{};
  DWORD result = OpenNode(volume, full.c_str(), &walk->node);
  if (result != 0) return result;
  if (slash != std::string::npos) {
    ResolveRoot(*walk, slash == 0 ? std::string("/") : full.substr(0, slash));
    SetNodeActionRoot(&walk->node, walk->root.c_str(), walk->rootPrefix);
  }
  walk->request.node = &walk->node;
  walk->request.storage = storage->record;
  walk->request.scanBlock = block;
  walk->request.flags = kWalkRequestFlags;
  if (const char* pseudo = PseudoFileSystemOf(full)) {
    LogScanNote(block, FillScanMessage(kMsgScanSkipped, {full, std::string("on the kernel's pseudo file system ") +
                                                                   pseudo + ", which scans do not walk"}));
  } else {
    ScanIt(block, &walk->request, block->optionBits & 0xFFFFF);
  }
  ReleaseNode(&walk->node);
  return 0;
}

DWORD DoDirs(ScanBlock* block) {
  block->directoryNumber = 0;
  const bool walking = block->status.load() != kScanPreparing;
  if (GetRegDword(block->optionsKey, "ScanAllDrives", 1) != 0) {
    block->fileStateSupport = 0;
    return walking ? DoDir(block, "/", 1) : 0;
  }
  DWORD result = 0;
  HKEY directories = 0;
  if (RegOpenKey(block->optionsKey, "Directories", &directories) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[4096];
      DWORD nameLength = sizeof name;
      DWORD flag = 0, flagLength = sizeof flag, type = 0;
      if (RegEnumValue(directories, index, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(&flag),
                       &flagLength) != ERROR_SUCCESS)
        break;
      if (Stopping(block)) break;
      block->fileStateSupport = 0;
      if (walking) result = DoDir(block, name, flag);
    }
    RegCloseKey(directories);
  }
  HKEY files = 0;
  if (RegOpenKey(block->optionsKey, "Files", &files) == ERROR_SUCCESS) {
    for (DWORD index = 0;; ++index) {
      char name[4096];
      DWORD nameLength = sizeof name;
      if (RegEnumValue(files, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (Stopping(block)) break;
      block->fileStateSupport = 0;
      if (!walking) continue;
      std::string canonical = name;
      if (GetCanonicalPath(canonical, true) != 0) canonical = name;
      if (canonical == name) {
        DoFile(block, name);
      } else if (block->scanSoftlink == 1) {
        Real_dprintf("DoDirs: scan softlink option is set to true.\n");
        DoFile(block, canonical.c_str());
      } else {
        Real_dprintf("DoDirs: skip scan softlink(%s)\n", name);
        ++block->linksNotFollowed;
      }
    }
    RegCloseKey(files);
  }
  return result;
}

namespace {

// For a scan whose options key asks for it, the files scanned so far and
// the file being scanned, written there at most once per interval, so that
// the client that started the scan can show its progress.
void WriteScanProgress(ScanBlock* block, const char* current) {
  if (block->progressInterval == 0) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  if (block->lastProgressMs != 0 && now - block->lastProgressMs < int64_t(block->progressInterval) * 1000) return;
  block->lastProgressMs = now;
  SetKeyDword(block->optionsKey, "FilesCount", static_cast<DWORD>(block->filesScanned.load()));
  SetKeyString(block->optionsKey, "CurrentFile", current);
}

}  // namespace

DWORD ScanIt(ScanBlock* block, ScanContext* context, DWORD scanFlags) {
  ScanNode* node = context->node;
  SetCurrentFile(block, node->displayName);
  WriteScanProgress(block, node->displayName);
  // A FIFO, socket or device node is never opened for reading: it is
  // skipped, and the scan says why.
  if (node->reachFault != kNodeReachOk) {
    LogScanMessage(block, kMsgScanSkipped, {node->displayName, NodeReachText(node->reachFault)});
    return 0;
  }
  TakeScanReachFault();
  const int r = ScanFileNodeGuarded(context, scanFlags);
  // The container walk's open below the scan met another file, or the
  // node's own open did.
  const uint32_t reach = TakeScanReach(node->reachFault);
  if (r != 0 && r != kBreakScan && reach != kNodeReachOk) {
    LogScanMessage(block, kMsgScanSkipped, {node->displayName, NodeReachText(reach)});
    return 0;
  }
  if (r == 0) {
    AddFilesScanned(block, 1);
  } else if (r == kBreakScan) {
    block->status.store(kScanStopRequested);
  } else if (r != kFileSkipped) {
    if (node->io && node->io->access && node->io->access(node, 0) != 0) return 0;
    char code[16];
    snprintf(code, sizeof code, "%08X", static_cast<unsigned>(r));
    // Without an engine or definitions the file was opened, not checked:
    // saying it could not be opened sends the administrator after the file.
    const std::string text =
        r == kNoBackupOfCompressed ? FillScanMessage(kMsgNoBackupOfCompressed, {node->displayName})
        : r == kScanNoDefinitions || r == kScanNoEngine
            ? std::string("Scan could not check file ") + node->displayName + ": no virus definitions are loaded [" +
                  code + "]"
            : FillScanMessage(kMsgCannotOpenFile, {node->displayName, code});
    CEventBlockWrapper wrapper;
    EventBlock& event = wrapper.Block();
    event.event = kWalkEventScanInformation;
    event.category = kCategoryScan;
    SetScanBlockOrigin(wrapper, block);
    wrapper.SetDescription(text.c_str());
    LogEvent(&event);
    AddOmitted(block, 1);
    Real_dprintf("Walker asked to scan %s but was unable.  cc = %08X.\n", node->displayName, static_cast<unsigned>(r));
  }
  return 0;
}
