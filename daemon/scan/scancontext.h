// The per-file scan request: the caller (the on-access processing or a scan
// walking directories) fills one on its stack for each file and hands it to
// ScanFileNode. The engine carries it as the application context of every
// report, so the found-virus callback finds it again and writes the verdict
// into it; the caller reads the verdict from there.
#pragma once

#include <cstddef>

#include "base/platform/wintypes.h"

struct ScanNode;
struct StorageInfo;
struct ScanBlock;

// The low five bits of the flags: the kind of object scanned.
inline constexpr DWORD kRequestKindMask = 0x1F;
inline constexpr DWORD kRequestKindBootSector = 1;
inline constexpr DWORD kRequestKindMasterBoot = 2;
inline constexpr DWORD kRequestKindFile = 4;
inline constexpr DWORD kRequestKindTrap = 8;
inline constexpr DWORD kRequestKindChecksum = 16;
// The request belongs to a scan block (scanBlock is set).
inline constexpr DWORD kRequestScanBlock = 0x20;
// An on-access request.
inline constexpr DWORD kRequestRealTime = 0x40;
// Answer "deny" without processing the detection.
inline constexpr DWORD kRequestDenyNow = 0x80;
// The result is the action taken rather than the verdict.
inline constexpr DWORD kRequestResultIsAction = 0x100;
// With kRequestRealTime: the file of a denied open scanned again off the
// device's clock (no event waits on it) with a scan's bounds, reported and
// acted on as on access.
inline constexpr DWORD kRequestOffClock = 0x200;

inline constexpr size_t kRequestVirusNameSize = 32;

struct ScanContext {
  ScanNode* node = nullptr;
  StorageInfo* storage = nullptr;
  DWORD flags = 0;
  // 0, the detection's verdict, the action taken (kRequestResultIsAction),
  // or 0x20000000 when the file could not be locked.
  DWORD result = 0;
  // Files counted inside containers beyond the file itself.
  DWORD memberCount = 0;
  ScanBlock* scanBlock = nullptr;
  char virusName[kRequestVirusNameSize] = {};
  // On access: the scan was cut short by load (its lane, the device's
  // deadline), not by the file: never a budget's answer.
  bool loadCut = false;
  // The limits the file's container walk met (VEWALK_*).
  uint32_t walkLimits = 0;
};
