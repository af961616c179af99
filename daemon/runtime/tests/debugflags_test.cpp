#include "daemon/runtime/debugflags.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FlagCase {
  const char* text;
  uint32_t word0;
  uint32_t word1;
};

TEST(ParseDebugFlags, NamesAbbreviationsAndNegation) {
  const FlagCase cases[] = {
      {"Scan,Print", 0x8001, 0},
      {"Scan Print", 0x8001, 0},
      {"SC;PR", 0x88001, 0},           // PR is Priority, the first name that fits
      {"SC;PRI", 0x88001, 0},
      {"SC;PRIN", 0x8001, 0},
      {"sCaN", 0x8001, 0},
      {"!Print", 0, 0},
      {"ALL !SYSLOG", 0xFFFFFBBB, 0xFEFFFFFF},
      {"CAll", 0x70001, 0x300900},
      {"GRC", 0x1001, 0},
      {"GRCP", 0x3001, 0},
      {"GR", 0, 0},
      {"S", 0x81, 0},      // the first name of one letter beginning with S: SafeLog
      {"SYS", 0, 0},       // SYSLOG needs all six letters
      {"SYSLOG", 0x1, 0x1000000},
      {"Logging,Scan,Print", 0x8003, 0},
      {"Scan !", 0x8001, 0},            // a '!' at the end stops the walk
      {"Scan ! Print", 0x8001, 0},      // an empty word after '!' stops it too
      {"Printer", 0, 0},                // longer than the name: no match
      {"Bogus Scan", 0x8001, 0},        // unknown names are ignored
      {"", 0, 0},
  };
  for (const FlagCase& c : cases) {
    DebugFlags flags = ParseDebugFlags(c.text);
    EXPECT_EQ(flags.word0, c.word0) << c.text;
    EXPECT_EQ(flags.word1, c.word1) << c.text;
  }
  EXPECT_EQ(ParseDebugFlags(nullptr), DebugFlags{});
}

TEST(ParseDebugFlags, TextIsCutAt99Characters) {
  std::string text(95, ',');
  text += "Scan";  // characters 96 to 99: "Scan" survives whole
  EXPECT_EQ(ParseDebugFlags(text.c_str()).word0, 0x8001u);
  text = std::string(97, ',') + "Scan";  // only "Sc" is left, still Scan
  EXPECT_EQ(ParseDebugFlags(text.c_str()).word0, 0x8001u);
  text = std::string(98, ',') + "Scan";  // "S" is left: SafeLog
  EXPECT_EQ(ParseDebugFlags(text.c_str()).word0, 0x81u);
}

}  // namespace
