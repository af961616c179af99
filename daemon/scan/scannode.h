// The scan node: the daemon's description of one object to scan (a file, a
// boot record, the process memory) with the two operation tables through
// which the scan, the engine and the actions reach it.
//
// An action (delete, rename, quarantine, clean, a rebuilt container's
// copy-back) touches the scanned file or nothing. It reaches the file's
// directory without following any symbolic link: for a file a scan's walk
// met, through the very directory descriptor the walk listed it in; else
// from "/" (the device gives canonical paths), or from the root an
// on-demand scan resolved once when it began (so an administrator's /home
// -> /var/home still works), then acts on the entry itself, and only when that entry is the file the node recorded
// when it was built: its (device, inode), and for an action that replaces
// the content also its size, modification and change times. The check comes
// before anything touches the file, its flags included. A file that differs,
// a link met on the way, or an open during the scan that met another file
// (the node then stays marked) refuses the action with kNodeFileChanged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/account.h"
#include "base/files/files.h"
#include "base/platform/uniquefd.h"
#include "base/platform/wintypes.h"
#include "daemon/engine/veapi.h"
#include "daemon/onaccess/device.h"
#include "daemon/scan/scanopen.h"

inline constexpr size_t kNodePathSize = 4096;
inline constexpr size_t kNodeExtensionSize = 16;

// Node flags.
inline constexpr uint32_t kNodeFile = 0x4000;
inline constexpr uint32_t kNodeDevice = 0x1000;
inline constexpr uint32_t kNodeBootRecord = 0x20000;
inline constexpr uint32_t kNodeMemory = 0x100000;
inline constexpr uint32_t kNodeReported = 0x400;

// Volumes with a meaning of their own.
inline constexpr DWORD kVolumeMemory = 0x800;
inline constexpr DWORD kVolumeFirstBootSector = 0x400;
inline constexpr DWORD kVolumeLastBootSector = 0x419;
inline constexpr DWORD kVolumeFirstMasterBoot = 0x41A;
inline constexpr DWORD kVolumeLastMasterBoot = 0x47F;

// Results.
inline constexpr DWORD kNodeNoPath = 0x20000000u;
inline constexpr DWORD kNodeNoMemory = 0x20000002u;
inline constexpr DWORD kNodeRenameFailed = 0x2000001Cu;
inline constexpr DWORD kNodeNotSupported = 0x2000002Bu;
inline constexpr DWORD kNodeFileMissing = 2;
inline constexpr int kTruncateLocked = 5;
// The action was not taken: the entry is not the file that was scanned.
inline constexpr DWORD kNodeFileChanged = 0x200000A8u;
// How a line says so.
inline constexpr char kNodeFileChangedText[] = "file changed since it was scanned";

// Open flags of OpenNodeFile: the low two bits the access (1 read, 2 write,
// 0 and 3 both), plus append and truncate.
inline constexpr int kNodeOpenRead = 1;
inline constexpr int kNodeOpenWrite = 2;
inline constexpr int kNodeOpenReadWrite = 3;
inline constexpr int kNodeOpenAppend = 4;
inline constexpr int kNodeOpenTruncate = 8;

struct ScanNode;

struct FileIoOps {
  int (*open)(ScanNode* node, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* buffer, size_t size);
  int64_t (*seek)(int fd, int64_t offset, int whence);
  int (*access)(ScanNode* node, int mode);
  int (*getInfo)(ScanNode* node, FileStat* record);
  int (*setInfo)(ScanNode* node, const FileStat& record);
  DWORD (*unsupported8)(ScanNode* node);
  DWORD (*unsupported9)(ScanNode* node);
  DWORD (*getPath)(ScanNode* node, char* buffer, size_t length);
  int (*stat)(ScanNode* node, FileStat* record);
};

struct NodeOps {
  DWORD (*release)(ScanNode* node);
  DWORD (*markReported)(ScanNode* node);
  // `extension` holds at least kNodeExtensionSize bytes.
  DWORD (*renameExtension)(ScanNode* node, char* extension);
  DWORD (*truncate)(ScanNode* node);
};

struct ScanNode {
  const FileIoOps* io;
  FILE_ACTION* record;
  uint32_t flags;
  char* path;  // inside the record
  uint32_t accessFlags;
  uint32_t volume;
  uint32_t accessId;
  char displayName[kNodePathSize];
  char extension[kNodeExtensionSize];
  char baseName[kNodePathSize];
  Sid sid;
  const NodeOps* ops;
  uint32_t identityValid;
  uint64_t device;
  uint64_t inode;  // full width: a cut inode number could match another file
  uint32_t identityExtension;
  // Set when OpenNode allocated the record: only then does release free it;
  // a record lent by the real-time loop stays its owner's.
  uint32_t ownsRecord;
  // Recorded with (device, inode) when the node was built; compared by the
  // actions that replace the file's content.
  uint64_t size;
  int64_t modifiedNs;  // nanoseconds since 1970
  int64_t changedNs;
  // Set when an open during the scan met another file than the recorded
  // one: no action is taken on the path afterwards.
  uint32_t identityChanged;
  // Where an action's walk starts: empty for "/"; else the root an
  // on-demand scan resolved, standing for the first `actionPrefix`
  // characters of the path.
  char actionRoot[kNodePathSize];
  uint32_t actionPrefix;
  // Set when the node was built, or by a read open of the scan, that did not
  // find at the path the regular file the node stands for (kNodeReach*).
  uint32_t reachFault;
  // A file a walk reached in the directory it holds open (OpenNodeBelow):
  // that directory's descriptor (the walk's, borrowed for the node's life),
  // through which every action reaches the entry; the read descriptor
  // opened when the node was built (owned, -1 once handed on); the number
  // under which the engine adapter holds it while the scan runs (-1
  // otherwise); whether the engine has it open now, whether it read from it
  // already, and whether the read open kept the access time (O_NOATIME).
  uint32_t held;
  int heldDirectory;
  int heldFile;
  int heldLentTo;
  uint32_t heldOpen;
  uint32_t heldUsed;
  uint32_t heldNoAtime;
  // The entry's status as the node was built: its mode, and the times that
  // a scan puts back.
  struct stat heldStatus;
};

extern const FileIoOps kNodeFileIo;
extern const NodeOps kNodeOperations;

// The node of a device event. With the opened file's descriptor in the
// record, the node stands for that file (its identity from the descriptor)
// and its scan reads it there: the path then serves the logs, the
// exclusions and the actions only, and reachFault says no more than whether
// the file is a regular one. Without one the identity is the entry's at the
// path, not following a final link; with the record's device identity
// (hasIdentity) the node stands for that file, and reachFault says when the
// path shows another one (or none) or when the file is no regular file.
DWORD InitScanNode(FILE_ACTION* record, ScanNode* node);
// The record's descriptor of the opened file while it holds the node's
// recorded file (not once a rebuilt container replaced it); -1 otherwise.
// The node's read opens, its existence check and its status come from it.
int NodeOpenedDescriptor(const ScanNode& node);
DWORD OpenNode(DWORD volume, const char* path, ScanNode* node);
// OpenNode for the entry `name` of the directory a walk holds open
// (`directory`, which must stay open while the node lives), `path` being
// its full name: the entry is reached once, relative to that descriptor
// (OpenEntryForScan), and, when it is a regular file, kept open for the
// scan's reads. What is no regular file, or no longer the file the listing
// gave (a link), sets reachFault. kNodeFileMissing when the name led to
// nothing.
DWORD OpenNodeBelow(DWORD volume, const char* path, int directory, const char* name, ScanNode* node);
// The descriptor the engine adapter is to hold for the scan of a node a
// walk built (VEFILEINFO's fd, which the adapter closes): the node's own
// read descriptor (the node keeps using its number until the scan ends,
// ScanOfNodeEnded), or with `keep` a copy, the node keeping its own for
// what follows the scan. -1 for any other node.
int HandNodeFileToScan(ScanNode* node, bool keep);
// The scan that held the node's descriptor has ended (it was closed).
void ScanOfNodeEnded(ScanNode* node);
// A close of `fd` by the engine: true when it is the node's own read
// descriptor, which stays open (the adapter, or the node, closes it).
bool ReturnNodeFile(ScanNode* node, int fd);
// The directory holding the node's entry, opened for an action (the caller
// owns the descriptor), and the entry's name: the walk's own directory for
// a node a walk built, else as OpenDirectoryNoFollow reaches it.
int OpenNodeDirectory(const ScanNode* node, std::string* leaf);
// Releases the private record (node operation 0).
DWORD ReleaseNode(ScanNode* node);
// A read open (without truncation) is a scan's: for a walk's node, the
// descriptor it holds (its own description to a second open at once);
// with the opened file's descriptor (NodeOpenedDescriptor), that file
// opened again through it. Otherwise the path is opened without
// following a final link and without blocking, and the descriptor is
// checked before anything is read: a regular file, and the node's recorded
// one when it has an identity. Then it blocks like a plain open. Otherwise
// -1 with errno ESTALE (another file, a link) or ENXIO (no regular file),
// and reachFault says which; a write open is an action (ReachNodeFile).
int OpenNodeFile(ScanNode* node, int flags);

DWORD GetNodePath(ScanNode* node, char* buffer, size_t length);
DWORD RenameNodeExtension(ScanNode* node, char* extension);
DWORD TruncateNodeFile(ScanNode* node);
int TruncateAndDeleteFile(const char* path, uint32_t identityValid, uint64_t device, uint64_t inode,
                          uint32_t identityExtension);

// ---- The action path.

// The node's actions start at `root` (a directory path resolved once, at
// the start of an on-demand scan, from the one an administrator named; no
// link in it), which stands for the first `prefix` characters of the node's
// path. Ignored unless those characters end at a '/' of the path or at its
// end.
void SetNodeActionRoot(ScanNode* node, const char* root, size_t prefix);

// Opens (O_PATH) the directory holding `path` without following any
// symbolic link: from `root` for the first `prefix` characters when a root
// is given, else from "/" (from the working directory for a relative path).
// `leaf` gets the entry's name. A descriptor, or -1 with errno (ELOOP or
// ENOTDIR when a link was met, EINVAL for a name of "." or "..").
int OpenDirectoryNoFollow(const char* path, const char* root, size_t prefix, std::string* leaf);

// The node's file as an action reaches it.
struct NodeEntry {
  kor::UniqueFd directory;  // O_PATH, reached without following a link
  std::string name;
  kor::UniqueFd file;       // the entry itself, opened with O_NOFOLLOW
  struct stat status {};    // of `file`, as the check saw it
};

// Reaches the node's file for an action and opens it with `openFlags`
// (O_RDONLY, O_WRONLY or O_RDWR; O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are
// added, O_NONBLOCK taken off again once open): 0 only when it is the file
// recorded at scan time (with `content`, unchanged in size, modification and
// change time too). kNodeFileChanged when it is not, when a link was met or
// the file is gone; (DWORD)-1 for another failure (errno kept).
DWORD ReachNodeFile(ScanNode* node, int openFlags, bool content, NodeEntry* out);

// True when the node's entry is still the recorded file, checked through
// `directory` (from ReachNodeFile) without opening it.
bool NodeEntryIsRecorded(const ScanNode* node, int directory, const std::string& name, bool content);

// True when the node's path, reached from its action root without following
// a link, leads to the recorded file: a file a walk listed is then one of
// the walked tree, not one that a directory swapped for a link since the
// listing leads to. True for a node without an action root.
bool NodeInActionTree(const ScanNode* node);

// The node's recorded file as a scan request carries it to the container
// walk (valid 0 when the node recorded none, or met another file since).
VeFileIdentity NodeFileIdentity(const ScanNode& node);
// The identity and the start of the action walk of `from`, for a node built
// again for the same path.
void CopyNodeIdentity(const ScanNode& from, ScanNode* to);
// Notify code 86 (VEREPLACEDINFO): the request's node records the file that
// replaced the scanned one. 0.
uint32_t NoteScannedFileReplaced(void* argument);

// Test switch: walk directories one component at a time even where the
// kernel resolves a path without links in one call (openat2).
void SetStepwiseDirectoryWalkForTests(bool stepwise);
