// Scans started from outside the daemon without a schedule: the command
// scan (the one scan the management side starts, stops and queries through
// the tray socket's scan commands, with its options in
// LocalScans\ScanNowManualScan\Current Scan Options) and the custom scans
// (the subkeys of Custom Tasks whose CustomScanControl is 1, started by
// ProductControl's ControlCustomScansNow).
#pragma once

#include "base/platform/wintypes.h"

inline constexpr char kCommandScanKey[] = "LocalScans\\ScanNowManualScan\\Current Scan Options";
inline constexpr char kCustomTasksKey[] = "\\Korvalis Bexguard\\AV\\Custom Tasks";
inline constexpr DWORD kCommandScanStarting = 0x2000007Cu;

DWORD StartCommandScan();
DWORD StopCommandScan();
DWORD QueryCommandScan(DWORD* scanId, DWORD* status, DWORD* filesCount);
void CustomScanControl();
