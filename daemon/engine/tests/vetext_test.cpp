/*
 * Pins the wording and the numbers that turn engine codes into trace and report text. Known codes
 * have fixed texts, ranges print the offset within them, and unknown values fall back to a number.
 */
#include "daemon/engine/vetext.h"

#include <gtest/gtest.h>

#include "daemon/engine/enginecall.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vedump.h"

namespace {

TEST(VeText, ResultCodesRangesAndEngineStatuses) {
  EXPECT_STREQ(VeResultText(0), "\"VEOK\"");
  EXPECT_STREQ(VeResultText(33), "\"VEBADHANDLE: The handle was invalid\"");
  EXPECT_STREQ(VeResultText(0x20010005), "Application Import Error: 5");
  // The range's base is taken off and the rest printed in decimal: 0x85 is 133.
  EXPECT_STREQ(VeResultText(0x20000085), "Application Error: 133");
  EXPECT_STREQ(VeResultText(0x40000007), "Unzip Error: 7");
  EXPECT_STREQ(VeResultText(10), "Definitions Error");
  EXPECT_STREQ(EngineStatusText(12), "Unknown error: 12");
  EXPECT_STREQ(EngineStatusText(99), "Unknown error: 0x00000063");
  EXPECT_STREQ(HandleToText(50), "50");
  // Values up to 50 print in decimal, larger ones in hexadecimal.
  EXPECT_STREQ(HandleToText(51), "0x00000033");
  EXPECT_STREQ(VeStateText(2), "Initializing");
  EXPECT_STREQ(VeStateText(7), "???");
}

TEST(VeText, EngineStatusMapping) {
  const uint32_t expect[] = {0, 17, 1, 1, 4, 3, 35, 16, 23, 18, 36, 23, 23};
  for (uint32_t s = 0; s < sizeof expect / sizeof expect[0]; ++s) EXPECT_EQ(MapEngineStatus(s), expect[s]) << s;
  // A status past the end of the table also maps to 23, VEEXCEPTION.
  EXPECT_EQ(MapEngineStatus(0xFFFFFFFF), 23u);
}

TEST(VeText, ReportTexts) {
  EXPECT_EQ(CleanInfoText(6), "Clean by Delete");
  EXPECT_EQ(CleanInfoText(9), "Invalid: 0x00000009L");
  // The bits of 0x00100010 lie within VEVIRUS_CATEGORY_MASK and do not affect the text.
  EXPECT_EQ(VirusTypeText(0x500 | 0x00100010), "Macro");
  EXPECT_EQ(VirusTypeText(0x100 | 0x80000000), "File + Compressed");
  EXPECT_EQ(VirusTypeText(0x1), "Boot");
  EXPECT_EQ(VirusTypeText(0x10000), "Memory");
  EXPECT_EQ(VirusTypeText(0x2), "Invalid: 0x00000002L");
}

}  // namespace
