/*
 * Checks the decisions around an on-access scan as plain calls, with no engine loaded: whether an
 * access calls for a scan, which scan flags the options give, and when the trap option skips the
 * scan. It then checks how a scan result becomes the verdict. Those last steps also write the
 * shared status and last infected file, so their tests set that state anew for each case.
 */
#include "daemon/onaccess/rtsnode.h"

#include <gtest/gtest.h>

#include "base/text/account.h"
#include "daemon/onaccess/rtsnode_status.h"
#include "daemon/threats/threatevent.h"

namespace {

TEST(RtsNode, AccessLettersInTraceOrder) {
  EXPECT_EQ(AccessFlagLetters(0), "          ");
  // The text always has ten columns, and a bit that is not set leaves a blank in its place.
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

TEST(RtsNode, ScanFlagsFollowTheOptions) {
  EXPECT_EQ(RtsScanFlags({}), 8u | 0x20000u);
  // 8 is present in all three results; fileType 0 adds 0x20000, zipFile adds 1 and softmice adds
  // 2, so 8 + 1 = 9 here.
  EXPECT_EQ(RtsScanFlags({.fileType = 1, .zipFile = 1}), 9u);
  EXPECT_EQ(RtsScanFlags({.fileType = 0, .zipFile = 1, .softmice = 1}), 11u | 0x20000u);
}

}  // namespace

namespace {

TEST(RtsNode, TrapScansOnlyIncludedExtensions) {
  const RtsOptions listed{.fileType = 1, .exts = "EXE,COM", .trap = 1};
  // The skip needs trap on, fileType 1 and both flags false; changing any one of these lets the
  // scan go ahead.
  EXPECT_TRUE(TrapSkipsScan(listed, false, false));
  EXPECT_FALSE(TrapSkipsScan(listed, true, false));
  EXPECT_FALSE(TrapSkipsScan(listed, false, true));
  EXPECT_FALSE(TrapSkipsScan({.fileType = 1, .exts = "EXE", .trap = 0}, false, false));
  EXPECT_FALSE(TrapSkipsScan({.fileType = 0, .exts = "", .trap = 1}, false, false));
}

TEST(RtsNode, FinishedScanGivesVerdictAndCounts) {
  Sid user{};
  user.marker = kSidTextForm;
  struct Case {
    RtsScanResult scan;
    DWORD verdict;
    // One for the file itself plus the third number of the result, as in 1 + 4 = 5; a skipped file
    // counts 0.
    uint32_t counted;
  } cases[] = {
      {{0, 0, 0}, 0, 1},
      {{0, kVerdictDeny, 4}, kVerdictDeny, 5},       // a container of 5 members
      {{3, kVerdictUnhandled, 0}, kVerdictUnhandled, 1},  // not lockable: still counted
      {{20, 0, 0}, kVerdictUnhandled, 1},
      // A threat found, then the walk ended early or failed: still denied.
      {{18, kVerdictDeny, 10050}, kVerdictDeny, 10051},
      {{kScanFileSkipped, 0, 7}, 0, 0},             // skipped: verdict 0, nothing counted
  };
  for (const auto& c : cases) {
    RtsResetStatus();
    EXPECT_EQ(FinishRtsScan(c.scan, "/srv/f", user), c.verdict) << c.scan.scanResult;
    const RtsStatusSnapshot s = RtsStatus();
    EXPECT_EQ(s.filesScanned, c.counted) << c.scan.scanResult;
    EXPECT_STREQ(s.currentFile, c.counted ? "/srv/f" : "");
  }
}

TEST(RtsNode, NonNegativeVerdictEmptiesLastInfectedFile) {
  char text[kLastInfectedFileSize];
  for (DWORD verdict : {0u, kVerdictUnhandled, kVerdictExcepted}) {
    // Recorded again for each verdict, or later rounds would pass on a text that was already
    // empty.
    RecordLastInfectedFile("/srv/bad", 1);
    EXPECT_EQ(FinishRtsVerdict(verdict), verdict);
    GetLastInfectedFile(text, sizeof text);
    EXPECT_STREQ(text, "") << std::hex << verdict;
  }
  // The sign is that of the DWORD read as a signed number: kVerdictUnhandled, 0x20000000, is
  // non-negative, while these two count as negative and keep the name.
  for (DWORD verdict : {kVerdictDeny, kVerdictAllow}) {
    RecordLastInfectedFile("/srv/bad", 1);
    FinishRtsVerdict(verdict);
    GetLastInfectedFile(text, sizeof text);
    EXPECT_STREQ(text, "/srv/bad") << std::hex << verdict;
  }
}

}  // namespace
