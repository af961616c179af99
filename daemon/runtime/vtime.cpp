/*
 * Converts between time_t, the byte-sized fields of VTIME and hex text, and compares such values.
 * Both clock readers go through FromTm, and VTimeToTime undoes that mapping for local time.
 * Failures are reported as zero values, not as errors.
 */
#include "daemon/runtime/vtime.h"

#include <cstring>

namespace {

// tm_year counts from 1900 and VTIME from 1970, so 2026 arrives as 126 and is stored as 56. One
// byte reaches to 2225; the month stays counted from 0.
VTIME FromTm(const struct tm& t) {
  VTIME v{};
  v.year = static_cast<uint8_t>(t.tm_year - 70);
  v.month = static_cast<uint8_t>(t.tm_mon);
  v.day = static_cast<uint8_t>(t.tm_mday);
  v.hour = static_cast<uint8_t>(t.tm_hour);
  v.minute = static_cast<uint8_t>(t.tm_min);
  v.second = static_cast<uint8_t>(t.tm_sec);
  return v;
}

// Any other character counts as 0, so callers cannot tell a bad digit from a zero.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

VTIME GetVTimeUTC() {
  time_t now = time(nullptr);
  struct tm t;
  if (!gmtime_r(&now, &t)) return VTIME{};
  return FromTm(t);
}

VTIME GetVTimeLocal(time_t seconds) {
  // Zero stands for the present, so the epoch itself cannot be converted here.
  if (seconds == 0) seconds = time(nullptr);
  struct tm t;
  if (!localtime_r(&seconds, &t)) return VTIME{};
  return FromTm(t);
}

time_t VTimeToTime(const VTIME& vtime) {
  struct tm t{};
  t.tm_year = vtime.year + 70;
  t.tm_mon = vtime.month;
  t.tm_mday = vtime.day;
  t.tm_hour = vtime.hour;
  t.tm_min = vtime.minute;
  t.tm_sec = vtime.second;
  // Lets mktime work out whether summer time applies, since VTIME does not record it.
  t.tm_isdst = -1;
  time_t result = mktime(&t);
  return result == static_cast<time_t>(-1) ? 0 : result;
}

// The sign gives the order; the size is only the difference of the first unequal field, not a span
// of time.
int CompareVTime(const VTIME& a, const VTIME& b) {
  const uint8_t fa[6] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
  const uint8_t fb[6] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
  for (int i = 0; i < 6; ++i) {
    if (fa[i] != fb[i]) return static_cast<int>(fa[i]) - static_cast<int>(fb[i]);
  }
  int ea = a.extra[0] | (a.extra[1] << 8);
  int eb = b.extra[0] | (b.extra[1] << 8);
  return ea - eb;
}

// The caller's buffer needs room for half the text's length; no size is checked here.
size_t HexToBytes(uint8_t* out, const char* text) {
  size_t count = 0;
  if (!text) return 0;
  for (size_t left = strlen(text); left >= 2; left -= 2, text += 2) {
    out[count++] = static_cast<uint8_t>(HexValue(text[0]) << 4 | HexValue(text[1]));
  }
  return count;
}

VTIME HexToVTime(const char* text) {
  VTIME v{};
  size_t length = text ? strlen(text) : 0;
  // The upper limit keeps HexToBytes within the buffer below. Shorter even texts are accepted, and
  // the fields they do not reach stay zero.
  if (length == 0 || length > 2 * sizeof(VTIME) || length % 2) return v;
  uint8_t bytes[sizeof(VTIME)] = {};
  HexToBytes(bytes, text);
  memcpy(&v, bytes, sizeof(v));
  return v;
}

int GetDaysInMonth(time_t seconds) {
  struct tm t;
  if (!localtime_r(&seconds, &t)) return 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // tm_mon counts from 0, so 1 is February.
  if (t.tm_mon == 1 && IsLeapYear(t.tm_year + 1900)) return 29;
  return kDays[t.tm_mon];
}
