/*
 * Derives tick counts, a fine timer, DOS dates and a CPU load figure from system time sources.
 * Tick counts are the difference between the current time of day and either the base taken at
 * program start or a caller's stamp, both through TicksBetween. The load figure compares two
 * uptime readings taken around a short sleep.
 */
#include "base/platform/clock.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/platform/lockguard.h"

namespace kor::clock_detail {

DWORD TicksBetween(int64_t baseSeconds, int64_t baseMicroseconds, int64_t seconds,
                   int64_t microseconds) {
  // Counted on the whole elapsed microseconds so that a time of day just past
  // a second boundary does not count a tick early; then cut to 32 bits.
  int64_t elapsed = (seconds - baseSeconds) * 1000000 + (microseconds - baseMicroseconds);
  // Multiplied before dividing to keep fractions of a second: 200000 microseconds give 3600000 /
  // 1000000 = 3 ticks.
  int64_t ticks = elapsed * static_cast<int64_t>(kTicksPerSecond);
  // Integer division cuts toward zero, so negative spans, seen when the clock was set back, are
  // rounded down by hand: -1 microsecond gives -1 tick, which becomes 0xFFFFFFFF.
  ticks = ticks >= 0 ? ticks / 1000000 : -((-ticks + 999999) / 1000000);
  return static_cast<DWORD>(static_cast<uint64_t>(ticks));
}

bool ReadUptimeFile(const char* path, double* uptime, double* idle) {
  FILE* file = fopen(path, "re");
  if (!file) return false;
  double up = 0, id = 0;
  int n = fscanf(file, "%lf %lf", &up, &id);
  fclose(file);
  // Both numbers must parse before either output is written.
  if (n != 2) return false;
  *uptime = up;
  *idle = id;
  return true;
}

int CpuLoadPercent(double uptime1, double idle1, double uptime2, double idle2, long cpus) {
  double upDelta = uptime2 - uptime1;
  // Two samples can show the same uptime, which would otherwise be a division by zero.
  if (upDelta == 0) return 0;
  // The idle figure is summed over every processor: share it out so that an
  // idle machine with several processors reads near 0, not "overloaded".
  if (cpus < 1) cpus = 1;
  // With 4 processors, 0.05 s of uptime and 0.10 s of summed idle time, the share is 0.025 s and
  // the load 50 percent.
  double idleDelta = (idle2 - idle1) / static_cast<double>(cpus);
  long load = lround(100.0 - 100.0 * idleDelta / upDelta);
  long magnitude = load < 0 ? -load : load;
  return magnitude > 99 ? 100 : static_cast<int>(magnitude);
}

int GetCpuLoadWith(const UptimeReader& read, long cpus, DWORD pauseMilliseconds) {
  double up1 = 0, idle1 = 0, up2 = 0, idle2 = 0;
  if (!read(&up1, &idle1)) return 0;
  Sleep(pauseMilliseconds);
  if (!read(&up2, &idle2)) return 0;
  return CpuLoadPercent(up1, idle1, up2, idle2, cpus);
}

}  // namespace kor::clock_detail

namespace {

struct timeval g_tickBase;

// The tick base is taken before main and before other static initialisers
// that might already ask for ticks.
__attribute__((constructor(101))) void RecordTickBase() { gettimeofday(&g_tickBase, nullptr); }

DWORD TicksSince(const struct timeval& base) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return kor::clock_detail::TicksBetween(base.tv_sec, base.tv_usec, now.tv_sec, now.tv_usec);
}

}  // namespace

DWORD GetCurrentTicks() { return TicksSince(g_tickBase); }

DWORD GetTicks() { return TicksSince(g_tickBase); }

void RecordTickStamp(TickStamp* stamp) {
  stamp->zone.tz_minuteswest = 0;
  stamp->zone.tz_dsttime = 0;
  gettimeofday(&stamp->time, nullptr);
}

DWORD TickStampElapsed(const TickStamp* stamp) { return TicksSince(stamp->time); }

DWORD GetHighResolutionTimer() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Computed in 64 bits and then cut, so the value wraps about every five days; unsigned
  // subtraction still gives the right difference across one wrap.
  uint64_t units = static_cast<uint64_t>(now.tv_sec) * 10000u + static_cast<uint64_t>(now.tv_usec) / 100u;
  return static_cast<DWORD>(units);
}

void Sleep(DWORD milliseconds) {
  struct timespec interval;
  // false asks for a plain interval, which nanosleep expects, instead of a deadline.
  MillisecondsToTimespec(milliseconds, &interval, false);
  nanosleep(&interval, nullptr);
}

void TimeToDosDateTime(time_t seconds, WORD* dosDate, WORD* dosTime) {
  struct tm parts;
  if (!gmtime_r(&seconds, &parts)) {
    if (dosDate) *dosDate = 0;
    if (dosTime) *dosTime = 0;
    return;
  }
  unsigned year = static_cast<unsigned>(parts.tm_year + 1900 - 1980);
  // Either output may be null. 2010-03-15 gives 30 << 9 | 3 << 5 | 15 = 0x3C6F.
  if (dosDate) {
    *dosDate = static_cast<WORD>((year << 9) | (static_cast<unsigned>(parts.tm_mon + 1) << 5) |
                                 static_cast<unsigned>(parts.tm_mday));
  }
  // Seconds are halved to fit five bits, so odd ones are lost: 13:45:30 and 13:45:31 both give
  // 0x6DAF.
  if (dosTime) {
    *dosTime = static_cast<WORD>((static_cast<unsigned>(parts.tm_hour) << 11) |
                                 (static_cast<unsigned>(parts.tm_min) << 5) |
                                 static_cast<unsigned>(parts.tm_sec / 2));
  }
}

// Blocks the caller for the pause. If sysconf fails with -1, the count is later raised to 1.
int GetCpuLoad() {
  auto read = [](double* uptime, double* idle) {
    return kor::clock_detail::ReadUptimeFile("/proc/uptime", uptime, idle);
  };
  return kor::clock_detail::GetCpuLoadWith(read, sysconf(_SC_NPROCESSORS_ONLN), 50);
}
