/*
 * Supplies the current time as a FILETIME and splits FILETIMEs into UTC calendar fields. Both
 * current-time functions go through one replaceable process-wide clock, with gettimeofday as the
 * default.
 */
#include "eventlog/filetime.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace kor::filetime {
namespace {
std::atomic<Source> g_source{nullptr};
}

Source SetSource(Source source) { return g_source.exchange(source); }

uint64_t WallClock() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // A microsecond is ten 100-ns units; the epoch constant moves the start from 1970 to 1601.
  return static_cast<uint64_t>(tv.tv_sec) * kFileTimePerSecond +
         static_cast<uint64_t>(tv.tv_usec) * 10 + kFileTimeUnixEpoch;
}

}  // namespace kor::filetime

void GetSystemTimeAsFileTime(uint64_t* out) {
  kor::filetime::Source source = kor::filetime::g_source.load();
  *out = source ? source() : kor::filetime::WallClock();
}

static void FillFields(uint64_t fileTime, bool withMilliseconds, SYSTEMTIME* out) {
  int64_t units = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
  time_t seconds = static_cast<time_t>(units / static_cast<int64_t>(kFileTimePerSecond));
  int64_t rest = units % static_cast<int64_t>(kFileTimePerSecond);
  // Division truncates toward zero, so times before 1970 leave a negative rest. One unit before
  // the epoch gives second 0 and rest -1, corrected to second -1 and rest 9999999, which is
  // 23:59:59.999.
  if (rest < 0) {
    seconds -= 1;
    rest += kFileTimePerSecond;
  }
  struct tm tmv {};
  gmtime_r(&seconds, &tmv);
  out->wYear = static_cast<uint16_t>(tmv.tm_year + 1900);
  out->wMonth = static_cast<uint16_t>(tmv.tm_mon + 1);
  out->wDayOfWeek = static_cast<uint16_t>(tmv.tm_wday);
  out->wDay = static_cast<uint16_t>(tmv.tm_mday);
  out->wHour = static_cast<uint16_t>(tmv.tm_hour);
  out->wMinute = static_cast<uint16_t>(tmv.tm_min);
  out->wSecond = static_cast<uint16_t>(tmv.tm_sec);
  out->wMilliseconds = withMilliseconds ? static_cast<uint16_t>(rest / 10000) : 0;
}

void GetSystemTime(SYSTEMTIME* out) {
  uint64_t now;
  GetSystemTimeAsFileTime(&now);
  FillFields(now, true, out);
}

int FileTimeToSystemTime(const uint64_t* fileTime, SYSTEMTIME* out) {
  FillFields(*fileTime, false, out);
  return 1;
}
