// Windows-style time helpers on 64-bit FILETIMEs (100-ns intervals since
// 1601-01-01 00:00 UTC), as the management-link daemon, its plug-ins and the
// event-log library use them. The clock can be replaced, so tests can date
// records.
#pragma once

#include <cstdint>

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;  // 1-12
  uint16_t wDayOfWeek;  // 0 Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// FILETIME of 1970-01-01 00:00 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr uint64_t kFileTimePerSecond = 10000000ull;

void GetSystemTimeAsFileTime(uint64_t* out);
void GetSystemTime(SYSTEMTIME* out);
// Whole seconds of the FILETIME to UTC fields (milliseconds 0); always 1.
int FileTimeToSystemTime(const uint64_t* fileTime, SYSTEMTIME* out);

namespace kor::filetime {

// The clock behind GetSystemTimeAsFileTime and GetSystemTime; null restores
// the wall clock. Returns the previous one.
using Source = uint64_t (*)();
Source SetSource(Source source);

// The wall clock itself (gettimeofday).
uint64_t WallClock();

}  // namespace kor::filetime
