/*
 * Checks the pattern manager's helpers one by one, without an engine. Set names become packed
 * versions, and packed versions become date bytes and event texts; these conversions share no
 * state. The flush test swaps the global device transport for a fake and has to put it back.
 */
#include "daemon/patterns/patternmgr.h"

#include <gtest/gtest.h>

#include "base/device/devtransport.h"
#include "base/device/devtransport_fake.h"

namespace {

constexpr uint32_t PackedVersion(uint32_t year, uint32_t month, uint32_t day, uint32_t revision) {
  return (year - 1998) << 18 | month << 14 | day << 9 | revision;
}

TEST(PatternVersion, SetNamesAndRefusedNames) {
  EXPECT_EQ(PatternVersionOfName("/opt/defs/virusdefs/20240131.007"), PackedVersion(2024, 1, 31, 7));
  EXPECT_EQ(PatternVersionOfName("19980101.001"), PackedVersion(1998, 1, 1, 1));
  // Refused names give 0, the value for no version. Revision 512 would spill out of its nine bits,
  // and 1997 lies before the base year.
  for (const char* bad : {"", "/x/", "2024013.007", "20240131-007", "20241331.001", "2024013a.001",
                          "19970101.001", "20240131.512", "20240131.0071", "incoming"}) {
    EXPECT_EQ(PatternVersionOfName(bad), 0u) << bad;
  }
}

TEST(PatternVersion, PatternFileDateBytes) {
  uint8_t date[8];
  PatternFileDateBytes(PackedVersion(2024, 1, 31, 3), date);
  // 54 is 2024 - 1970, January is 0, and the revision is left out.
  const uint8_t expected[8] = {54, 0, 31, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(date, expected, 8), 0);
  PatternFileDateBytes(0, date);
  const uint8_t zero[8] = {};
  EXPECT_EQ(memcmp(date, zero, 8), 0);
}

TEST(PatternVersion, EventVersionTexts) {
  // Revisions become letters: 1 is a, 26 is z, 27 is aa, and 0 adds none.
  struct Case {
    const char* vendor;
    uint32_t version;
    const char* text;
  } cases[] = {
      {"DRO", PackedVersion(2024, 1, 31, 1), "260131a"},
      {"dro", PackedVersion(2024, 12, 5, 26), "261205z"},
      {"VEL", PackedVersion(2024, 12, 5, 27), "261205aa"},
      {"DRO", PackedVersion(2024, 3, 4, 0), "260304"},
      {"DRO", PackedVersion(1998, 3, 4, 2), "304b"},
      {"DRO", 0, ""},
      {"Other", 999, "999"},
      {"Other", 1000, ""},
      {"IBM", (3u << 20) | 28, "03aa"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefinitionsVersionText(c.vendor, c.version), c.text) << c.vendor << c.version;
}

TEST(CleanFileCache, FlushGoesToTheDevice) {
  kor::dev::FakeDeviceTransport fake;
  kor::dev::DeviceTransport* previous = kor::dev::SetTransport(&fake);
  EXPECT_TRUE(FlushCleanFileCache());
  EXPECT_TRUE(FlushCleanFileCache());
  EXPECT_EQ(fake.FlushCount(), 2u);
  fake.Fail(kor::dev::kCacheFlush, 0, -1, 1);
  EXPECT_FALSE(FlushCleanFileCache()) << "the device refused it";
  fake.FailOpen(ENOENT);
  EXPECT_FALSE(FlushCleanFileCache());
  // The fake is local, so the global pointer must not outlive it. The checks above do not end the
  // test on failure, so this line is still reached.
  kor::dev::SetTransport(previous);
}

}  // namespace
