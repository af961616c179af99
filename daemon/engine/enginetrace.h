// The adapter's trace lines. Lines go to the trace routine that the daemon
// hands over in the debug hook of the current handle (notify code 81) and
// are delivered only when their flags share a bit with the daemon's trace
// mask and 0xF8000200.
#pragma once

#include <cstdint>

// Flags of the adapter's trace lines.
inline constexpr uint32_t kTraceEngineCall = 0x20000018;
inline constexpr uint32_t kTraceScan = 0x40000018;
inline constexpr uint32_t kTraceCleanup = 0x80000018;
inline constexpr uint32_t kTraceError = 0x10000018;
inline constexpr uint32_t kTraceCritical = 0x14000018;
inline constexpr uint32_t kTraceInfoFailure = 0x44000018;
inline constexpr uint32_t kTraceNoNewline = 0x20;  // the line gets no added newline
inline constexpr uint32_t kTraceSelectMask = 0xF8000200;

// True when the current handle's hook is complete and its mask selects any
// adapter line: callers then use the traced engine wrappers.
bool VeTraceEnabled();

// Formats (1024 bytes) and delivers one line; a line that does not format is
// dropped. Never changes anything else.
void VeTrace(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "%ld" of values 0 to 50, else "0x%08lX"; from a ring of ten texts of the
// calling thread.
const char* HandleToText(uint64_t value);
inline const char* HandleToText(const void* p) { return HandleToText(reinterpret_cast<uintptr_t>(p)); }

// Label of an engine information number, "???" when it has none.
const char* InfoLabel(uint32_t number);
// True for the information numbers that are flags (asked without a buffer).
bool InfoIsFlag(uint32_t number);
