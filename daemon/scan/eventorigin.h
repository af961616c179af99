// Where an event found during a scan comes from: the logger, option key 0,
// ScanID and GroupID of the request that found it (a scan block's, the
// storage's for an on-access request, the system scan's key for any other).
#pragma once

#include "base/platform/wintypes.h"

class CEventBlockWrapper;
struct ScanContext;

inline constexpr DWORD kOriginLoggerRealTime = 2;
inline constexpr DWORD kOriginLoggerOther = 8;

void SetEventOrigin(CEventBlockWrapper& wrapper, ScanContext* request);
