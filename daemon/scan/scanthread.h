// Starting and running on-demand scans: a scan's options key becomes a scan
// block and a named thread, which waits its turn on the Async Scan Mutex,
// runs the scan body (memory, then the walk) with its start and end events,
// and finishes. The manual scan started and stopped through ProductControl
// keeps the ring of the last 16 scans started that way.
#pragma once

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

struct ScanBlock;

inline constexpr int kServerCheckRingSize = 16;

// Event types and messages of a scan.
inline constexpr DWORD kEventScanStarted = 3;
inline constexpr DWORD kEventScanResumed = 27;
inline constexpr DWORD kEventScanCompleted = 2;
inline constexpr DWORD kEventScanStopped = 21;
inline constexpr DWORD kMsgScanStarted = 1447;
inline constexpr DWORD kMsgScanSummary = 1449;
inline constexpr DWORD kMsgCanceled = 1450;
inline constexpr DWORD kMsgComplete = 1451;
inline constexpr DWORD kMsgAllDrives = 1460;
inline constexpr DWORD kMsgSelectedDrives = 1461;
inline constexpr DWORD kMsgAllExtensions = 1462;
inline constexpr DWORD kMsgSelectedExtensions = 1463;
inline constexpr DWORD kMsgScanSyncFailed = 1927;

// `key` (or, null, LocalScans\ManualScan of the product key) passes to the
// scan, which closes it. 0, 0x20000006 when that scan still runs,
// 0x20000002, or the key's open error.
DWORD StartServerScan(HKEY key, DWORD* handle);
DWORD StartScan(HKEY key, DWORD* handle, ScanBlock* block);
void DoScan(ScanBlock* block);
DWORD DoMemoryScan(ScanBlock* block);
void FinishScan(ScanBlock* block);

// ProductControl's StartManualScanNow and StopManualScanNow. 1 when a scan
// was started, else 0.
int StartServerCheck();
void StopServerCheck();
void ClearServerCheckRing();
int ForgetServerCheckHandle(DWORD handle);
void ReleaseServerCheckRing();
