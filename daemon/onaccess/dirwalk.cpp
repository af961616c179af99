/*
 * Lists one directory at a time for a scan, describing its entries in the caller's NodeInfo and,
 * for files, calling a registered builder for the scan node. FindFirstNode opens the listing,
 * FindNextNode advances it and FindCloseNode frees it. Both readers pass what they read to
 * FillNodeInfo and read on while it answers kWalkSkip, so that code does not reach the caller.
 * Descending is the caller's work: it passes the open search as parent of another FindFirstNode
 * call. Apart from the builder pointer, the state lives in the search and has no lock.
 */
#include "daemon/onaccess/dirwalk.h"

#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/files/canonicalpath.h"
#include "daemon/onaccess/fsstorage.h"

namespace {

constexpr long kProcSuperMagic = 0x9FA0;
constexpr size_t kMaxPath = 4095;

// While this is null, files get the same check as directories and no scan node is built.
std::atomic<WalkScanNodeBuilder> gBuilder{nullptr};

bool InsideProc(const std::string& path) {
  struct statfs info {};
  // A failing statfs counts as "not proc", so an entry that cannot be asked about is still
  // delivered.
  return statfs(path.c_str(), &info) == 0 && info.f_type == kProcSuperMagic;
}

void CopyName(char* target, size_t size, const char* source) {
  // Longer names are cut to size - 1 bytes and still terminated; size must be at least 1, or the
  // subtraction wraps.
  size_t length = strnlen(source, size - 1);
  memcpy(target, source, length);
  target[length] = '\0';
}

void SetExtension(NodeInfo* node) {
  // Takes what follows the last dot: "a.tar.gz" gives "gz", ".profile" gives "profile", and a name
  // without a dot gives an empty extension.
  const char* dot = strrchr(node->name, '.');
  CopyName(node->extension, sizeof node->extension, dot ? dot + 1 : "");
}

std::string Join(const FindNodeSearch* search, const char* name) {
  std::string path = search->directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// Decides for entries that get no scan node whether they are delivered. A link without
// FILE_ATTRIBUTE_NORMAL is skipped before its file system is asked about.
DWORD CheckNodePath(FindNodeSearch* search, const NodeInfo* node) {
  if ((node->attributes & kFindViaLink) && !(node->attributes & FILE_ATTRIBUTE_NORMAL)) return kWalkSkip;
  // An entry on a file system this listing has already asked about (by its
  // device number; not one reached through a link) is answered the same.
  const uint64_t device = search->search ? search->search->device : 0;
  const bool direct = !(node->attributes & kFindViaLink) && search->search;
  if (direct && search->deviceKnown && device == search->knownDevice) return search->knownDeviceIsProc ? kWalkSkip : 0;
  struct statfs info {};
  // A failed query delivers the entry and remembers nothing, so the next entry on that device is
  // asked about again.
  if (statfs(Join(search, node->name).c_str(), &info) != 0) return 0;
  const bool proc = info.f_type == kProcSuperMagic;
  if (direct) {
    // One device is remembered: after an entry on device 40, others on 40 need no statfs, while
    // one on 41 asks again and takes its place.
    search->deviceKnown = true;
    search->knownDevice = device;
    search->knownDeviceIsProc = proc;
  }
  return proc ? kWalkSkip : 0;
}

DWORD ResolveNodePath(const FindNodeSearch* search, const NodeInfo* node, std::string& path) {
  if (!(node->attributes & FILE_ATTRIBUTE_NORMAL)) return kWalkSkip;
  // Counts the directory, a slash and the name. The result is one that HandOut accepts, so the
  // caller learns of the file instead of losing it silently.
  if (search->directory.size() + 1 + strlen(node->name) > kMaxPath) return kWalkPathTooLong;
  path = Join(search, node->name);
  if (node->attributes & kFindViaLink) {
    if (node->followLinks != 1) {
      StorageTrace(TraceCategory::FindNode, "FINDNODE: skip softlink  (%s)\n", path.c_str());
      return kWalkSkip;
    }
    // Resolved in a copy: when that fails or the result is too long, the path through the link is
    // kept and used.
    std::string resolved = path;
    int error = GetCanonicalPath(resolved, true);
    if (error != 0 || resolved.size() > kMaxPath)
      StorageTrace(TraceCategory::FindNode, "FINDNODE: Unable to resolve link (%d) '%s'\n", error, path.c_str());
    else
      path = resolved;
  }
  // Asked of the final path, so a link leading into proc is caught too.
  return InsideProc(path) ? kWalkSkip : 0;
}

DWORD FillNodeInfo(FindNodeSearch* search, NodeInfo* node, void* scanNode) {
  if (!node) return kWalkError;
  const FindData* entry = search->search;
  // The fields are overwritten for the new entry except followLinks, which is the caller's setting
  // and is read by ResolveNodePath.
  node->flags = 0;
  CopyName(node->name, sizeof node->name, entry->name);
  CopyName(node->secondName, sizeof node->secondName, entry->name);
  SetExtension(node);
  node->attributes = entry->attributes;
  // Date 0x5A21 and time 0x6000 combine to 0x5A216000, so later times compare greater.
  node->writeDateTime = (static_cast<DWORD>(entry->writeDate) << 16) | entry->writeTime;
  node->createTime = entry->createTime;
  node->accessTime = entry->accessTime;
  node->size = entry->size;
  node->reserved = 0;

  const bool directory = entry->attributes & FILE_ATTRIBUTE_DIRECTORY;
  DWORD result;
  std::string path;
  if (directory) {
    node->flags = kEntryDirectory;
    if (strcmp(node->name, ".") == 0 || strcmp(node->name, "..") == 0) return kWalkSkip;
    result = CheckNodePath(search, node);
  } else {
    node->flags = kEntryFile;
    if (entry->attributes & kFindOffline) node->flags |= kEntryOffline;
    if (entry->attributes & kFindFlag1000) node->flags |= kEntryAttribute1000;
    WalkScanNodeBuilder builder = gBuilder.load();
    if (!scanNode || !builder) {
      result = CheckNodePath(search, node);
    } else {
      result = ResolveNodePath(search, node, path);
      if (result == 0)
        result = builder(scanNode, path.c_str(), node->flags & (kEntryOffline | kEntryAttribute1000), search->volumeId);
    }
  }
  // This file system keeps no alternate (short) names, so a failure is final.
  const long length = static_cast<long>(search->directory.size() + strlen(node->name) + 1);
  if (scanNode && !directory)
    StorageTrace(TraceCategory::FindNode, "FINDNODE: (%c,%ld,0x%08X) %s, Action: %s\n", 'f', length, result,
                 node->name, path.c_str());
  else
    StorageTrace(TraceCategory::FindNode, "FINDNODE: (%c,%ld,0x%08X) %s\n", directory ? 'd' : 'f', length, result,
                 node->name);
  return result;
}

bool HandOut(DWORD result) {
  // These results concern a single entry, so FindFirstNode keeps the search open and the walk can
  // go on after them.
  return result == 0 || result == kWalkAccessDenied || result == kWalkPathTooLong || result == kWalkResult73 ||
         result == kWalkResult74;
}

}  // namespace

void SetWalkScanNodeBuilder(WalkScanNodeBuilder builder) { gBuilder = builder; }

DWORD WalkResultFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      // ENOENT stands for the end of the listing, so a directory whose opening fails with it looks
      // like an empty one.
      return kWalkNoMore;
    case EACCES:
      return kWalkAccessDenied;
    default:
      return kWalkError;
  }
}

// Once the arguments pass, *out stays null unless the result is one HandOut accepts. That includes
// access denied and path too long, where the caller also gets a search to continue and close.
DWORD FindFirstNode(FindNodeSearch* parent, DWORD volumeId, const char* name, NodeInfo* node, void* scanNode,
                    FindNodeSearch** out) {
  if (!node || !out || !name) return kWalkError;
  if (parent && strchr(name, '/')) {
    StorageTrace(TraceCategory::FindNode,
                 "FINDNODE: FindNode_First error, relative search to parent handle with multi-level path: [%s] "
                 "[%s].\n",
                 parent->directory.c_str(), name);
    return kWalkError;
  }
  *out = nullptr;
  auto* search = new (std::nothrow) FindNodeSearch;
  if (!search) return kWalkNoMemory;
  search->volumeId = volumeId;
  std::string pattern;
  try {
    pattern = parent ? parent->directory : "/";
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += (name[0] == '/') ? name + 1 : name;
    if (pattern.back() != '/') pattern += '/';
    pattern += '*';
  } catch (const std::bad_alloc&) {
    delete search;
    return kWalkNoMemory;
  }
  StorageTrace(TraceCategory::FindNode, "FINDNODE: FindFirstNode: %s\n", pattern.c_str());
  DWORD result = 0;
  // A subdirectory is opened from its parent's open directory, never
  // through a link: one swapped in since the parent was listed would lead
  // the walk out of the tree it was asked to walk.
  search->search = parent && parent->search ? FindOpenBelow(parent->search, name[0] == '/' ? name + 1 : name)
                                            : FindOpen(pattern.c_str());
  if (!search->search || !FindReadNext(search->search)) result = WalkResultFromErrno(errno);
  pattern.resize(pattern.size() - 2);  // cut the "/*"
  search->directory = pattern.empty() ? "/" : pattern;
  if (result != 0) {
    if (result != kWalkNoMore) StorageTrace(TraceCategory::FindNode, "FINDNODE: FindFirstFile failed: 0x%08X\n", result);
    FindCloseNode(search);
    return result;
  }
  result = FillNodeInfo(search, node, scanNode);
  if (result == kWalkSkip) result = FindNextNode(search, node, scanNode);
  if (!HandOut(result)) {
    FindCloseNode(search);
    return result;
  }
  *out = search;
  return result;
}

// A failure or the end of the listing leaves the search open; the caller still has to close it.
DWORD FindNextNode(FindNodeSearch* search, NodeInfo* node, void* scanNode) {
  if (!search || !search->search) return kWalkError;
  for (;;) {
    if (!FindReadNext(search->search)) {
      DWORD result = WalkResultFromErrno(errno);
      // A read that fails without an errno ends the walk; 0 would tell the caller that node holds
      // a new entry.
      if (result == 0) result = kWalkNoMore;
      if (result != kWalkNoMore) StorageTrace(TraceCategory::FindNode, "FINDNODE: FindNextFile failed: 0x%08X\n", result);
      return result;
    }
    DWORD result = FillNodeInfo(search, node, scanNode);
    if (result != kWalkSkip) return result;
  }
}

// Frees the search in either case; the result is 1 if a directory listing was open and 0
// otherwise, also for null.
DWORD FindCloseNode(FindNodeSearch* search) {
  if (!search) return 0;
  DWORD result = 0;
  if (search->search) {
    FindCloseSearch(search->search);
    result = 1;
  }
  delete search;
  return result;
}
