// Tick counters, timers, sleeping, the DOS date and time encoding and the
// CPU load figure that the Windows-style code expects.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <functional>

#include "base/platform/wintypes.h"

// Ticks: 18 per second, counted from the time of day recorded once when the
// program starts (before main). The count is a 32-bit number that wraps.
inline constexpr DWORD kTicksPerSecond = 18;

DWORD GetCurrentTicks();
// The same count; a second entry used by the on-access code.
DWORD GetTicks();

// A recorded time of day from which elapsed ticks are counted by the same
// rule as from the program's tick base.
struct TickStamp {
  struct timeval time;
  struct timezone zone;  // always cleared
};

// Records the current time of day in the stamp.
void RecordTickStamp(TickStamp* stamp);
// Ticks since the stamp was recorded.
DWORD TickStampElapsed(const TickStamp* stamp);

// The time of day in units of 100 microseconds, cut to 32 bits. Only
// differences between two readings are meaningful.
DWORD GetHighResolutionTimer();

// Sleeps for the given milliseconds; an interrupted sleep is not resumed.
void Sleep(DWORD milliseconds);

// Seconds since 1970 to the DOS date ((year - 1980) << 9 | month << 5 | day)
// and DOS time (hour << 11 | minute << 5 | second / 2) of the UTC breakdown.
void TimeToDosDateTime(time_t seconds, WORD* dosDate, WORD* dosTime);

// CPU load in percent over about 50 ms, from "/proc/uptime"; 0 when the file
// cannot be read or no time passed.
int GetCpuLoad();

namespace kor::clock_detail {

// Ticks between a base and a later time of day (seconds, microseconds),
// floored, as a wrapping 32-bit count.
DWORD TicksBetween(int64_t baseSeconds, int64_t baseMicroseconds, int64_t seconds,
                   int64_t microseconds);

// Reads (uptime, idle) in seconds; false when the source cannot be read.
using UptimeReader = std::function<bool(double* uptime, double* idle)>;

// Reads "%f %f" from an uptime file such as "/proc/uptime".
bool ReadUptimeFile(const char* path, double* uptime, double* idle);

// Load in percent from two (uptime, idle) samples; `cpus` is the number of
// online processors among which the idle time is summed.
int CpuLoadPercent(double uptime1, double idle1, double uptime2, double idle2, long cpus);

// GetCpuLoad with its sources given: two readings `pauseMilliseconds` apart.
int GetCpuLoadWith(const UptimeReader& read, long cpus, DWORD pauseMilliseconds);

}  // namespace kor::clock_detail
