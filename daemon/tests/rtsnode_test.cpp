/*
 * Pins how access flags become trace letters, when they call for a scan, and which scan flags the
 * options yield.
 */
#include "daemon/rtsnode.h"

#include <gtest/gtest.h>

namespace {

TEST(RtsNode, AccessLettersInTraceOrder) {
  EXPECT_EQ(AccessFlagLetters(0), "          ");
  // An unset flag leaves a blank in its column, so L stays in the tenth place.
  EXPECT_EQ(AccessFlagLetters(0x10000 | 0x1 | 0x400000), "S R      L");
  EXPECT_EQ(AccessFlagLetters(0x10000 | 0x400 | 0x1 | 0x2 | 0x4 | 0x80 | 0x80000 | 0x2000000 | 0x200 | 0x400000),
            "SIRWECBNDL");
}

TEST(RtsNode, ScanOnlyWhenAskedForAndOfAScanningKind) {
  EXPECT_FALSE(AccessCallsForScan(0x1));        // no scan request
  EXPECT_FALSE(AccessCallsForScan(0x10000));    // no kind
  EXPECT_FALSE(AccessCallsForScan(0x10000 | 0x200));
  EXPECT_TRUE(AccessCallsForScan(0x10000 | 0x1));
  EXPECT_TRUE(AccessCallsForScan(0x10000 | 0x4));
  EXPECT_TRUE(AccessCallsForScan(0x10000 | 0x2000000));
}

// All three results hold 8; a zero fileType adds 0x20000, zipFile adds 1 and softmice 2.
TEST(RtsNode, ScanFlagsFollowTheOptions) {
  EXPECT_EQ(RtsScanFlags({}), 8u | 0x20000u);
  EXPECT_EQ(RtsScanFlags({.fileType = 1, .zipFile = 1}), 9u);
  EXPECT_EQ(RtsScanFlags({.fileType = 0, .zipFile = 1, .softmice = 1}), 11u | 0x20000u);
}

}  // namespace
