// The registry work of the scan commands: the command scan's options copied
// from "LocalScans\Default CustomScan Options", its status reset, and
// real-time scanning switched on.
#pragma once

#include <cstdint>

namespace sb {

inline constexpr char kScanOptionsTarget[] = "ScanNowManualScan\\Current Scan Options";
inline constexpr char kRealTimeKeyPath[] = "\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan";

// 0, or 0x80070000 plus the low 16 bits of the registry error.
int32_t CopyScanOptions(const char* sourceName);
int32_t ResetScanStatus();
// The registry error (0 on success).
int32_t EnableEverGuard();

inline int32_t Win32Result(uint32_t error) { return error == 0 ? 0 : static_cast<int32_t>(0x80070000u | (error & 0xFFFFu)); }

}  // namespace sb
