/*
 * Checks the two pure parsers of the definitions loader, with no store or engine: well-formed text
 * must give the exact packed number, and malformed text must give 0.
 */
#include "daemon/enginedefs/defload.h"

#include <gtest/gtest.h>

namespace {

TEST(DefLoad, EngineVersionText) {
  EXPECT_EQ(ParseEngineVersion("1.2.3.4"), 0x0001000200030004ull);
  EXPECT_EQ(ParseEngineVersion("1.2.3"), 0u);
  EXPECT_EQ(ParseEngineVersion("1.65536.3.4"), 0u);
  // 65535 is the largest part that fits its 16 bits; 65536 above is the first refused.
  EXPECT_EQ(ParseEngineVersion("65535.0.0.7"), 0xFFFF000000000007ull);
  EXPECT_EQ(ParseEngineVersion(""), 0u);
  EXPECT_EQ(ParseEngineVersion("1..2.3"), 0u);
}

TEST(DefLoad, PackedVersionOfASetName) {
  EXPECT_EQ(PackedVersionOfSet("/opt/x/virusdefs/20180312.004"), (20u << 18) | (3u << 14) | (12u << 9) | 4u);
  EXPECT_EQ(PackedVersionOfSet("20240131.003"), (26u << 18) | (1u << 14) | (31u << 9) | 3u);
  EXPECT_EQ(PackedVersionOfSet("/opt/x/virusdefs/incoming"), 0u);
  EXPECT_EQ(PackedVersionOfSet("/opt/x/20241331.003"), 0u);
  EXPECT_EQ(PackedVersionOfSet("/opt/x/20240131.003_ab"), 0u);
}

}  // namespace
