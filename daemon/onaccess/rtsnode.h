// On-access node processing: for every file access the device reports, the
// FileSystem storage's checker thread asks ProcessRTSNode whether the file is
// excluded, scans it when the access calls for a scan, and sends the
// returned verdict back to the device.
#pragma once

#include <string>

#include <cstdint>

#include "base/platform/wintypes.h"

// Access flags of an on-access event.
inline constexpr DWORD kAccessScanRequested = 0x10000;
inline constexpr DWORD kAccessRead = 0x1;
inline constexpr DWORD kAccessWrite = 0x2;
inline constexpr DWORD kAccessExec = 0x4;
// Read, or one of the write/exec/rename kinds that call for a scan.
inline constexpr DWORD kAccessScanKinds = 0x1 | 0x2000006;
inline constexpr DWORD kAccessLockForScan = 0x400000;

// Scan flags of an on-access scan.
inline constexpr DWORD kRtsScanBase = 8;
inline constexpr DWORD kRtsScanZip = 1;
inline constexpr DWORD kRtsScanSoftmice = 2;
inline constexpr DWORD kRtsScanAllTypes = 0x20000;

// The engine's result for a file it skipped.
inline constexpr int kScanFileSkipped = 37;

// The real-time options the on-access path reads.
struct RtsOptions {
  DWORD fileType = 0;  // 1: scan only the listed extensions
  std::string exts{};  // the listed extensions
  DWORD trap = 0;
  DWORD zipFile = 0;
  DWORD softmice = 0;
  std::string secondInclusions{};  // left empty by every options reload
};

// One letter or a blank for each access flag, in the order of the trace
// line: S I R W E C B N D L.
std::string AccessFlagLetters(DWORD accessFlags);

// True when the access calls for a scan.
bool AccessCallsForScan(DWORD accessFlags);

// The scan flags of an on-access scan under the options.
DWORD RtsScanFlags(const RtsOptions& options);

struct Sid;

// With Trap on and FileType 1, an extension in neither inclusion list is not
// scanned (the verdict is 0).
bool TrapSkipsScan(const RtsOptions& options, bool inExts, bool inSecondInclusions);

// What an on-access scan left behind.
struct RtsScanResult {
  int scanResult = 0;         // ScanFileNode's result
  DWORD requestResult = 0;    // the scan request's result (the detection's verdict)
  uint32_t memberCount = 0;   // container members counted by the scan
};

// Turns a finished scan into the verdict: a failed scan gives
// kVerdictUnhandled (unless a detection denied the access: a threat found
// always denies), a skipped file 0. Unless the file was skipped, the
// files-scanned counter grows by the members plus one and the file becomes
// the status's current file, with the accessing user.
DWORD FinishRtsScan(const RtsScanResult& scan, const char* displayName, const Sid& user);

// The last step for every verdict: a verdict that is not negative empties the
// last infected file. Returns the verdict.
DWORD FinishRtsVerdict(DWORD verdict);

// The on-access processing of one scan node for the storage item that
// produced it (the checker thread's callback): the verdict for the device.
DWORD ProcessRTSNode(void* scanNode, void* storageItem);
