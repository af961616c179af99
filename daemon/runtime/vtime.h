// VTIME, the daemon's 8-byte broken-down time that travels in event
// records, alert records and files as hex text, and the date functions the
// schedules need.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

// Whether it holds local time or UTC depends on who made it. All zero is
// "no time".
struct VTIME {
  uint8_t year;    // years since 1970
  uint8_t month;   // 0 to 11
  uint8_t day;     // 1 to 31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t extra[2];  // 16 bits, little-endian; zero in every VTIME made here
};
static_assert(sizeof(VTIME) == 8, "VTIME is 8 bytes");

// The current time in UTC; all zero when it cannot be broken down.
VTIME GetVTimeUTC();
// Seconds since 1970 (0: now) in local time; all zero when it cannot be
// broken down.
VTIME GetVTimeLocal(time_t seconds);
// The six fields read as a local time; 0 when it cannot be represented.
time_t VTimeToTime(const VTIME& vtime);
// a - b of the first field that differs (the six bytes, then the 16-bit
// extra); negative when a is earlier, 0 when equal.
int CompareVTime(const VTIME& a, const VTIME& b);
// From the text form (two hex digits per byte): texts longer than 16
// characters, of odd length or empty give all zero.
VTIME HexToVTime(const char* text);
// Pairs of hex digits into bytes until fewer than two characters remain;
// the number of bytes. The caller sizes `out`.
size_t HexToBytes(uint8_t* out, const char* text);
// Days of the month that holds the local date of `seconds`; 0 when it
// cannot be broken down.
int GetDaysInMonth(time_t seconds);
