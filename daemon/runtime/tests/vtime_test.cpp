/*
 * Checks the packed time type: field order in comparisons, hex parsing, conversion to and from
 * time_t, and month lengths. Make builds values from ordinary calendar numbers, and WithZone fixes
 * the zone for tests whose results depend on local time.
 */
#include "daemon/runtime/vtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Takes the full year and a month from 1 to 12, and stores years since 1970 and a month from 0:
// May 2026 becomes 56 and 4.
VTIME Make(int year, int month, int day, int hour, int minute, int second) {
  VTIME v{};
  v.year = static_cast<uint8_t>(year - 1970);
  v.month = static_cast<uint8_t>(month - 1);
  v.day = static_cast<uint8_t>(day);
  v.hour = static_cast<uint8_t>(hour);
  v.minute = static_cast<uint8_t>(minute);
  v.second = static_cast<uint8_t>(second);
  return v;
}

// Runs the body with TZ set, restoring it afterwards.
class WithZone {
 public:
  explicit WithZone(const char* zone) {
    const char* old = getenv("TZ");
    // The text is copied because setenv may invalidate the pointer that getenv returned. The comma
    // keeps both assignments under the if.
    if (old) saved_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so the change is applied here.
    tzset();
  }
  ~WithZone() {
    if (hadOld_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool hadOld_ = false;
};

TEST(VTime, CompareTakesTheFieldsInOrder) {
  EXPECT_GT(CompareVTime(Make(2026, 5, 1, 10, 0, 0), Make(2026, 5, 1, 9, 59, 59)), 0);
  EXPECT_LT(CompareVTime(Make(2025, 12, 31, 23, 59, 59), Make(2026, 1, 1, 0, 0, 0)), 0);
  EXPECT_EQ(CompareVTime(Make(2026, 5, 1, 10, 0, 0), Make(2026, 5, 1, 10, 0, 0)), 0);
  VTIME a = Make(2026, 5, 1, 10, 0, 0);
  VTIME b = a;
  b.extra[1] = 1;  // 256 in the last field
  a.extra[0] = 255;
  // The low byte of the last field comes first: 255 against 256 differs by one, although a's first
  // byte is the larger.
  EXPECT_LT(CompareVTime(a, b), 0);
  EXPECT_EQ(CompareVTime(b, a), 1);
}

TEST(VTime, HexText) {
  VTIME v = HexToVTime("38040A0B0C0D");
  EXPECT_EQ(v.year, 0x38);
  EXPECT_EQ(v.month, 4);
  EXPECT_EQ(v.day, 10);
  EXPECT_EQ(v.second, 13);
  EXPECT_EQ(v.extra[0], 0);
  EXPECT_EQ(v.extra[1], 0);
  VTIME full = HexToVTime("38040a0b0c0d0201");
  EXPECT_EQ(full.extra[0], 2);
  EXPECT_EQ(full.extra[1], 1);
  const VTIME zero{};
  // An odd count of 13 digits, no digits, and 18 digits where 16 are the most each give the zero
  // value.
  for (const char* bad : {"38040A0B0C0D0", "", "38040A0B0C0D0201FF"}) {
    EXPECT_EQ(CompareVTime(HexToVTime(bad), zero), 0) << bad;
  }
  uint8_t bytes[3] = {};
  // The fifth digit has no partner and is dropped, leaving the third byte untouched.
  EXPECT_EQ(HexToBytes(bytes, "ff10a"), 2u);
  EXPECT_EQ(bytes[0], 0xff);
  EXPECT_EQ(bytes[1], 0x10);
  EXPECT_EQ(bytes[2], 0);
}

TEST(VTime, LocalConversionsAndDays) {
  WithZone zone("Europe/Berlin");
  time_t t = VTimeToTime(Make(2026, 5, 1, 10, 0, 0));
  VTIME back = GetVTimeLocal(t);
  EXPECT_EQ(CompareVTime(back, Make(2026, 5, 1, 10, 0, 0)), 0);
  // 02:30 on 29 March 2026 does not exist in Berlin; the system moves it.
  EXPECT_NE(VTimeToTime(Make(2026, 3, 29, 2, 30, 0)), 0);

  // 2000 is divisible by 400 and so a leap year; 2100 is divisible only by 100 and is not.
  EXPECT_EQ(GetDaysInMonth(VTimeToTime(Make(2000, 2, 10, 12, 0, 0))), 29);
  EXPECT_EQ(GetDaysInMonth(VTimeToTime(Make(2100, 2, 10, 12, 0, 0))), 28);
  EXPECT_EQ(GetDaysInMonth(VTimeToTime(Make(2028, 2, 1, 12, 0, 0))), 29);
  EXPECT_EQ(GetDaysInMonth(VTimeToTime(Make(2026, 4, 30, 12, 0, 0))), 30);
  EXPECT_EQ(GetDaysInMonth(VTimeToTime(Make(2026, 12, 1, 12, 0, 0))), 31);
}

TEST(VTime, CurrentTime) {
  WithZone zone("UTC");
  VTIME utc = GetVTimeUTC();
  VTIME local = GetVTimeLocal(0);
  EXPECT_GE(utc.year, 56);  // 2026 or later
  // The clock may tick between the two readings. The result is the difference of the first unequal
  // field, so even a step into a new minute or year gives 1.
  EXPECT_LE(std::abs(CompareVTime(utc, local)), 1);
}

}  // namespace
