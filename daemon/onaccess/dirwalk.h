// The directory walk of scans: one directory at a time, each entry described
// in a NodeInfo record, skipped entries (".", "..", linked directories, the
// proc file system) never delivered, and for a file optionally the scan node
// that the scanner hands to the engine.
#pragma once

#include <cstdint>
#include <string>

#include "base/files/findfile.h"
#include "base/platform/wintypes.h"

// Result codes of the walk.
inline constexpr DWORD kWalkSkip = 0xFFFFFFFFu;  // internal only
inline constexpr DWORD kWalkNoMore = 0x20000071u;
inline constexpr DWORD kWalkAccessDenied = 0x2000006fu;
inline constexpr DWORD kWalkPathTooLong = 0x20000072u;
inline constexpr DWORD kWalkResult73 = 0x20000073u;
inline constexpr DWORD kWalkResult74 = 0x20000074u;
inline constexpr DWORD kWalkError = 0x20000000u;
inline constexpr DWORD kWalkNoMemory = 0x20000002u;

// Flags of a NodeInfo (a directory entry the walk found).
inline constexpr DWORD kEntryFile = 0x80000u;
inline constexpr DWORD kEntryDirectory = 0x40000u;
inline constexpr DWORD kEntryOffline = 0x8000u;
inline constexpr DWORD kEntryAttribute1000 = 0x200u;

// Find-data attribute bits the walk tests.
inline constexpr DWORD kFindOffline = 0x800u;
inline constexpr DWORD kFindFlag1000 = 0x1000u;
inline constexpr DWORD kFindViaLink = 0x4000000u;

struct NodeInfo {
  DWORD flags;
  // The entry's find data.
  DWORD attributes;
  DWORD writeDateTime;  // DOS date << 16 | DOS time
  DWORD createTime;
  DWORD accessTime;
  DWORD size;
  DWORD reserved;
  // Set by the caller: 1 scans files reached through a link at their
  // resolved path.
  DWORD followLinks;
  char name[4096];
  char secondName[4096];
  char extension[16];
};

// One open walk of one directory.
struct FindNodeSearch {
  FindData* search = nullptr;
  DWORD volumeId = 0;
  // Of the current entry.
  std::string name;
  std::string alternateName;  // empty: the file system keeps none
  // The directory, without a trailing "/*" ("/" for the root).
  std::string directory;
  // Whether the file system of the entries of one device number is proc,
  // as the first such entry of the listing showed: the entries that follow
  // on it are not asked again.
  bool deviceKnown = false;
  uint64_t knownDevice = 0;
  bool knownDeviceIsProc = false;
};

// What a walk does with a file entry when the caller wants a scan node: the
// daemon core builds the node from the entry's full path (with the node's
// mode flags 0x8000 and 0x200 and the search's volume id). 0, or a result
// code of the walk. Without it no scan node is built.
using WalkScanNodeBuilder = DWORD (*)(void* scanNode, const char* path, DWORD modeFlags, DWORD volumeId);
void SetWalkScanNodeBuilder(WalkScanNodeBuilder builder);

DWORD FindFirstNode(FindNodeSearch* parent, DWORD volumeId, const char* name, NodeInfo* node, void* scanNode,
                    FindNodeSearch** search);
DWORD FindNextNode(FindNodeSearch* search, NodeInfo* node, void* scanNode);
DWORD FindCloseNode(FindNodeSearch* search);

// errno of the directory search as a result code of the walk.
DWORD WalkResultFromErrno(int error);
