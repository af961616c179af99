// Engine start and stop through the VE interface, and the common guard of
// its entries.
#pragma once

#include <cstdint>

#include "daemon/engine/veapi.h"

struct VeHandleRecord;

// The check every entry makes first: the handle (VerifyHandle in the mode
// given), then the state, which must be Initialized (else VEEXCEPTION).
// 0 with *record set to the live handle record.
VERESULT VeCommonGuard(VEHANDLE handle, uint32_t mode, VeHandleRecord** record);
