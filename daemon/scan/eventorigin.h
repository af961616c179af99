// Where an event found during a scan comes from: the logger, option key 0,
// ScanID and GroupID of the request that found it (a scan block's, the
// storage's for an on-access request, the system scan's key for any other).
#pragma once

#include "base/platform/wintypes.h"

class CEventBlockWrapper;
struct ScanBlock;
struct ScanContext;

inline constexpr DWORD kOriginLoggerRealTime = 2;
inline constexpr DWORD kOriginLoggerOther = 8;

void SetEventOrigin(CEventBlockWrapper& wrapper, ScanContext* request);
// The same for a line of a scan's own (its walk's messages): its lines in
// the day's log carry its ScanID, by which trayctl follows them.
void SetScanBlockOrigin(CEventBlockWrapper& wrapper, ScanBlock* block);
