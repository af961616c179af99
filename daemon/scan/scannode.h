// The scan node: the daemon's description of one object to scan (a file, a
// boot record, the process memory) with the two operation tables through
// which the scan, the engine and the actions reach it. Operations that
// change a file (write, truncate, rename, delete) act through the descriptor
// of its directory and only on the entry whose (device, inode) is the one
// recorded when the node was built, so a symbolic link or another file put
// in its place afterwards is never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/text/account.h"
#include "base/files/files.h"
#include "base/platform/wintypes.h"
#include "daemon/onaccess/device.h"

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
};

extern const FileIoOps kNodeFileIo;
extern const NodeOps kNodeOperations;

DWORD InitScanNode(FILE_ACTION* record, ScanNode* node);
DWORD OpenNode(DWORD volume, const char* path, ScanNode* node);
// Releases the private record (node operation 0).
DWORD ReleaseNode(ScanNode* node);
int OpenNodeFile(ScanNode* node, int flags);
DWORD GetNodePath(ScanNode* node, char* buffer, size_t length);
DWORD RenameNodeExtension(ScanNode* node, char* extension);
DWORD TruncateNodeFile(ScanNode* node);
int TruncateAndDeleteFile(const char* path, uint32_t identityValid, uint64_t device, uint64_t inode,
                          uint32_t identityExtension);
