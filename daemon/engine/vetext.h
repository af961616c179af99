// Texts of the VE interface's result codes, of the engine's own status codes
// and of the adapter's states, for trace lines.
#pragma once

#include <cstdint>

#include "daemon/engine/veapi.h"

// Text of a result code: the texts of the interface's own codes come between
// double quotes; the daemon's and the decomposer's ranges are named with
// their low 16 bits; anything else is texted as an engine status. The text
// lives in a small ring of the calling thread and is overwritten a few calls
// later.
const char* VeResultText(VERESULT code);

// Text of an engine status (0 to 10 named, others "Unknown error: ...");
// the same ring rule.
const char* EngineStatusText(uint32_t status);

// Text of the adapter's state word.
const char* VeStateText(uint32_t state);

// Texts of a handle's validity word.
const char* VeValidityText(const void* handleRecord, uint32_t validity);
