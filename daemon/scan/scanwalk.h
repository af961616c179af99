// What an on-demand scan covers and how it walks it: the scan's options
// read into its block, the configured directories (or the whole file
// system) walked one level at a time through the file-system storage's find
// operations, the configured single files, and every file that passes the
// extension and exclusion rules handed to the per-file scan. Each level
// holds its directory open (a subdirectory opened from its parent's,
// following no link), and each regular file of it is reached once,
// relative to that descriptor: the descriptor then opened serves the
// scan's reads, its container walk, its lock and its actions.
//
// A directory or entry that cannot be opened (denied, vanished, too long)
// is logged and counted as omitted, and the walk goes on with the next
// sibling: only memory exhaustion ends a level. Each level keeps its find
// record and search on the heap, so the deepest tree that 4095-character
// paths allow fits the scan thread's stack.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/platform/wintypes.h"

struct ScanBlock;
struct ScanContext;

// Option bits of a scan.
inline constexpr DWORD kScanOptionZip = 0x1;
inline constexpr DWORD kScanOptionSoftMice = 0x2;
inline constexpr DWORD kScanOptionAlways = 0x8;
inline constexpr DWORD kScanOptionAllFiles = 0x2000000;
inline constexpr DWORD kScanOptionOffline = 0x40000000;
// Request flags of a walk: a file, of a scan block.
inline constexpr DWORD kWalkRequestFlags = 0x24;

inline constexpr char kDefaultZipExtensions[] = "ARJ,LHA,ZIP,MME,LZH,UUE,AMG,IMZ,CAB,LZ_,RTF,UU,MIM";

// Messages of the walk.
inline constexpr DWORD kMsgCannotAccessPath = 1654;
inline constexpr DWORD kMsgCannotAccessEntry = 1655;
inline constexpr DWORD kMsgDeviceNotReady = 1658;
inline constexpr DWORD kMsgDirectoryTooLong = 1697;
inline constexpr DWORD kMsgFileTooLong = 1698;
inline constexpr DWORD kMsgCircularMount = 1722;
inline constexpr DWORD kMsgCircularMountEntry = 1723;
inline constexpr DWORD kMsgCannotOpenFile = 1446;
// A file a scan does not read (not a regular file, or no longer the one
// listed), with the reason.
inline constexpr DWORD kMsgScanSkipped = 1448;
inline constexpr DWORD kMsgNoBackupOfCompressed = 1669;

// The longest path the walk hands to the file system.
inline constexpr size_t kWalkMaxPath = 4095;

void ReadScanOptions(ScanBlock* block);
DWORD DoDirs(ScanBlock* block);
DWORD DoDir(ScanBlock* block, const char* path, DWORD subdirectories);
DWORD DoFile(ScanBlock* block, const char* path);
DWORD ScanIt(ScanBlock* block, ScanContext* context, DWORD scanFlags);

// Fills the message's "%s" and "%u" fields in turn with `arguments` (the
// message is data, never a format), logs it as event type 6 of the scan and
// counts one omission.
void LogScanMessage(ScanBlock* block, DWORD number, const std::vector<std::string>& arguments);
// The same event with the text as it stands, counting nothing: what the
// scan did not look at by the administrator's choice or by its rules.
void LogScanNote(ScanBlock* block, const std::string& text);
// The lines a scan writes once at its end, before its end record: the
// symbolic links it did not follow ("N symbolic links not followed").
void LogWalkSummary(ScanBlock* block);
// The name of the kernel's pseudo file system the path lies on (proc,
// sysfs, cgroup2 ...), which no scan walks, or null for any other: tmpfs,
// ramfs, overlay and every disk file system are walked.
const char* PseudoFileSystemOf(const std::string& path);
// The same for the file system of the file `fd` holds.
const char* PseudoFileSystemOfDescriptor(int fd);
// The message text with its fields filled, at most 4159 characters.
std::string FillScanMessage(DWORD number, const std::vector<std::string>& arguments);
