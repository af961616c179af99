// The daemon's debug output: time-stamped lines selected by the debug flags
// (daemon/debugflags.h), appended to the debug log "qvdebug.log" and, when
// asked, sent to syslog. The log has one backup generation, "qvdebug.bak",
// taken when the log reaches its size limit.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/platform/wintypes.h"

inline constexpr size_t kDebugLogPathSize = 4096;
inline constexpr size_t kDebugLineSize = 1024;

// "<directory>/qvdebug.log" and "<directory>/qvdebug.bak". Formed once at
// start-up, before any other thread runs; empty until then (nothing is
// appended to a log that has no name yet).
extern char DebugLogFile[kDebugLogPathSize];
extern char DebugLogBackupFile[kDebugLogPathSize];
void SetDebugLogDirectory(const char* directory);

// Untagged debug output: nothing unless Print is on and XcludeUntagged off.
void Real_dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Debug output under a 64-bit tag; a zero tag is untagged, any other tag is
// written whenever Print is on (the caller has tested its tag bits).
void Real_dprintfTagged(DWORD tagLow, DWORD tagHigh, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A start-up or failure message for the operator: formatted into 1024 bytes,
// written as debug output and on standard error, and appended bare (without
// a time stamp) to the debug log when Logging is on.
void DisplayMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends `text` to the debug log when Logging is on and the text is not
// empty: 0 when written, 1 otherwise.
int WriteDebugLog(const char* text);

// Elapsed time in units of kind 0 and 1: 1/1000 s, 2: 1/10000, 3: 1/100000,
// 4: 1/1000000; kind 5: 1/49700 s since local midnight. Any other kind: 0.
DWORD GetTimeUnits(int kind);

namespace kor::debuglog {

// The log is rolled over before a line would take it past this size: the
// largest file a 32-bit offset can address.
inline constexpr uint64_t kRollOverSize = 0x7FFFFFFF;
// Replaces the limit (tests); 0 restores kRollOverSize.
void SetRollOverSize(uint64_t bytes);

// Appends to `path`, moving it to `backup` first when the text would take it
// past the limit: 0, or the error number of the failed step.
int AppendWithRollOver(const char* path, const char* backup, const char* text, size_t length);

inline constexpr DWORD kUnitsPerSecond = 49700;
inline constexpr DWORD kUnitsPerDay = kUnitsPerSecond * 86400u;

// "HH:MM:SS.uuuuuu|" of a kind-5 count, or with the thread identifiers
// "HH:MM:SS.uuuuuu[_<thread> (nil)_]|". Returns the length.
int FormatTimeStamp(DWORD units, bool withThread, pthread_t thread, char* out, size_t size);

// Kind 1 to 5 counts from a base taken at `baseTimeOfDay` (seconds since
// local midnight) and `elapsed` units of 100 microseconds since then.
DWORD TimeUnitsFrom(int kind, uint64_t elapsed, uint32_t baseTimeOfDay);

}  // namespace kor::debuglog
