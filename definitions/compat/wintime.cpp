// Time conversions of the Windows-style emulation: FILETIME (100 ns units
// since 1601-01-01 UTC) to and from Unix seconds and the DOS date and time.
#include <time.h>

#include <cstdint>

#include "definitions/compat/winemul.h"

namespace defcompat {

namespace {

constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
constexpr uint64_t kUnitsPerSecond = 10000000;

}  // namespace

void UnixTimeToFileTime(time_t seconds, FILETIME* fileTime) {
  if (fileTime == nullptr) return;
  int64_t since1601 = static_cast<int64_t>(seconds) + kEpochDifference;
  // Times before 1601 become 0, as a negative count would wrap in the unsigned type. Unix time 0
  // gives 116444736000000000 units, split into high 0x019DB1DE and low 0xD53E8000.
  uint64_t units = since1601 > 0 ? static_cast<uint64_t>(since1601) * kUnitsPerSecond : 0;
  fileTime->dwLowDateTime = static_cast<DWORD>(units);
  fileTime->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

time_t FileTimeToUnixTime(const FILETIME* fileTime) {
  if (fileTime == nullptr) return 0;
  uint64_t units = (static_cast<uint64_t>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  // The subtraction is done signed, so times between 1601 and 1970 come out negative. Fractions of
  // a second are dropped.
  return static_cast<time_t>(static_cast<int64_t>(units / kUnitsPerSecond) - kEpochDifference);
}

BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate, WORD* dosTime) {
  if (fileTime == nullptr || dosDate == nullptr || dosTime == nullptr) return 0;
  time_t seconds = FileTimeToUnixTime(fileTime);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  int year = local.tm_year + 1900;
  // The DOS year has 7 bits counted from 1980, which ends at 2107. In local time, 2024-03-15 packs
  // to 15 + 3 * 32 + 44 * 512 = 22639; seconds are halved, so an odd one is lost.
  if (year < 1980 || year - 1980 > 127) return 0;
  *dosDate = static_cast<WORD>(local.tm_mday + (local.tm_mon + 1) * 32 + (year - 1980) * 512);
  *dosTime = static_cast<WORD>(local.tm_sec / 2 + local.tm_min * 32 + local.tm_hour * 2048);
  return 1;
}

BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, FILETIME* fileTime) {
  if (fileTime == nullptr) return 0;
  int day = dosDate & 31;
  int month = (dosDate >> 5) & 15;
  int minutes = (dosTime >> 5) & 63;
  int halfSeconds = dosTime & 31;
  // 0x7200 is year field 57, so 2037 and later are refused; 0xc000 is hour 24.
  if (month < 1 || month > 12 || day == 0 || dosDate >= 0x7200 || dosTime >= 0xc000 || minutes > 59 ||
      halfSeconds == 31)
    return 0;
  struct tm local{};
  local.tm_year = (dosDate >> 9) + 1980 - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = dosTime >> 11;
  local.tm_min = minutes;
  local.tm_sec = halfSeconds * 2;
  // -1 lets mktime work out whether daylight saving applies on that date.
  local.tm_isdst = -1;
  time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return 0;
  UnixTimeToFileTime(seconds, fileTime);
  return 1;
}

}  // namespace defcompat
