// The grammar of the policy settings file, line by line.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/grc/grcline.h"

namespace {

// Surrounding blanks and '\r' are dropped before a line is judged. A comment marker wins over '=',
// so "# note = x" is no entry, and slashes or backslashes count as a marker only in pairs. An '='
// wins over brackets: "[a=b]" is an entry named "[a".
TEST(GrcLine, Classification) {
  struct Row {
    const char* line;
    GrcLineKind kind;
    const char* name;
    const char* value;
  };
  const std::vector<Row> rows = {
      {"", GrcLineKind::Comment, "", ""},
      {"   \t\r", GrcLineKind::Comment, "", ""},
      {"# note = x", GrcLineKind::Comment, "", ""},
      {"  ; note", GrcLineKind::Comment, "", ""},
      {"// note=1", GrcLineKind::Comment, "", ""},
      {"\\\\ note=1", GrcLineKind::Comment, "", ""},
      {"/single=Sx", GrcLineKind::Entry, "/single", "Sx"},
      {"\\single=Sx", GrcLineKind::Entry, "\\single", "Sx"},
      {"[KEYS]", GrcLineKind::KeysSection, "", ""},
      {" [keys] \r", GrcLineKind::KeysSection, "", ""},
      {"[OTHER]", GrcLineKind::OtherSection, "", ""},
      {"[KEYS]x", GrcLineKind::OtherSection, "", ""},
      {"plain words", GrcLineKind::Ignored, "", ""},
      {"[a=b]", GrcLineKind::Entry, "[a", "b]"},
      {"  Name  =  D12 \r", GrcLineKind::Entry, "Name", "D12"},
      {"!KEY!=$REGROOT$\\LocalScans", GrcLineKind::Entry, "!KEY!", "$REGROOT$\\LocalScans"},
      {"a=b=c", GrcLineKind::Entry, "a", "b=c"},
  };
  for (const Row& row : rows) {
    GrcLine line = ClassifyGrcLine(row.line);
    EXPECT_EQ(line.kind, row.kind) << row.line;
    EXPECT_EQ(line.name, row.name) << row.line;
    EXPECT_EQ(line.value, row.value) << row.line;
  }
  // The directive's name includes its closing '!', so "!KEY" is an ordinary name.
  EXPECT_TRUE(IsGrcKeyName("!key!"));
  EXPECT_FALSE(IsGrcKeyName("!KEY"));
}

// Each prefix is taken once, in either order: "@!Both" sets both flags, while "@@Two" sets admin
// and keeps "@Two" as the name. A quoted name begins with the quote, so no prefix is seen. The
// quotes come off in a separate step, which is how a real name can start with '!'.
TEST(GrcLine, PrefixesQuotesAndLockMarkers) {
  struct Row {
    const char* name;
    bool admin, locked;
    const char* rest;
  };
  const std::vector<Row> rows = {
      {"Plain", false, false, "Plain"}, {"@Admin", true, false, "Admin"},  {"!Locked", false, true, "Locked"},
      {"@!Both", true, true, "Both"},   {"!@Both", true, true, "Both"},    {"@@Two", true, false, "@Two"},
      {"!!Two", false, true, "!Two"},   {"\"!quoted\"", false, false, "\"!quoted\""},
  };
  for (const Row& row : rows) {
    GrcValueName name = SplitGrcPrefixes(row.name);
    EXPECT_EQ(name.admin, row.admin) << row.name;
    EXPECT_EQ(name.locked, row.locked) << row.name;
    EXPECT_EQ(name.name, row.rest) << row.name;
  }
  EXPECT_EQ(UnquoteGrcName("\"!quoted\""), "!quoted");
  // A lone quote cannot serve as both the opening and the closing one, so it stays.
  EXPECT_EQ(UnquoteGrcName("\""), "\"");
  EXPECT_TRUE(IsGrcLockMarker("Writes-L"));
  EXPECT_TRUE(IsGrcLockMarker("writes-l"));
  EXPECT_FALSE(IsGrcLockMarker("-"));
  EXPECT_FALSE(IsGrcLockMarker("WritesL"));
}

TEST(GrcLine, Macros) {
  EXPECT_EQ(ReplaceGrcMacros("S$REGROOT$\\x;$REGROOT$", "/h"),
            "S\\Korvalis Bexguard\\AV\\x;\\Korvalis Bexguard\\AV");
  // The text put in for $CHOME$ is itself "$_CHOME$" and must not be expanded again, or the second
  // path would become the home folder too.
  EXPECT_EQ(ReplaceGrcMacros("S$_CHOME$/a:$CHOME$/b", "/var/log/vel"), "S/var/log/vel/a:$_CHOME$/b");
  // The 5001 characters given, type letter included, are cut to the limit rather than refused.
  EXPECT_EQ(ReplaceGrcMacros("S" + std::string(5000, 'a'), "").size(), kGrcMaxValue);
}

TEST(GrcLine, TypedData) {
  GrcData data;
  std::string error;
  // Backslash and 'n' become CR LF, a doubled backslash becomes one and shields the 'n' after it,
  // and an unknown pair such as "\x" stays as written.
  ASSERT_TRUE(DecodeGrcData("Sline1\\nline2\\\\nkept\\x", &data, &error));
  EXPECT_EQ(data.text, "line1\r\nline2\\nkept\\x");
  ASSERT_TRUE(DecodeGrcData("D4294967295", &data, &error));
  EXPECT_EQ(data.number, 4294967295u);
  // The translator's number texts: a leading '+' and the empty text.
  for (auto [text, number] : {std::pair{"D+12", 12u}, {"D", 0u}, {"D+", 0u}, {"D007", 7u}}) {
    ASSERT_TRUE(DecodeGrcData(text, &data, &error)) << text;
    EXPECT_EQ(data.number, number) << text;
  }
  // One leading '+' is the only sign taken; a minus, a second sign, a blank or a letter refuses
  // the whole value.
  for (const char* bad : {"Dx", "D-1", "D+x", "D++1", "D 1"}) EXPECT_FALSE(DecodeGrcData(bad, &data, &error)) << bad;
  // Four hex digits give the byte count, then each byte takes two digits: 0003 and A1B2C3 make
  // three bytes.
  ASSERT_TRUE(DecodeGrcData("B0003A1B2C3", &data, &error));
  EXPECT_EQ(data.bytes, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
  ASSERT_TRUE(DecodeGrcData("B0002a1b2c3", &data, &error));  // extra data is not read
  EXPECT_EQ(data.bytes, (std::vector<uint8_t>{0xA1, 0xB2}));
  ASSERT_TRUE(DecodeGrcData("B0000", &data, &error));
  EXPECT_TRUE(data.bytes.empty());
  // In turn: a count beyond the data, a count cut short, a count that is not hex, data that is not
  // hex, and an unknown type letter.
  for (const char* bad : {"B0004A1B2C3", "B00", "B00G1", "B0001ZZ", "Q1"}) {
    EXPECT_FALSE(DecodeGrcData(bad, &data, &error)) << bad;
  }
  // The count 0401 is hex for 1025 and all its data is present, so only the limit of 1024 bytes
  // can refuse it.
  std::string big = "B0401" + std::string(2 * 1025, 'A');  // 1025 bytes given
  EXPECT_FALSE(DecodeGrcData(big, &data, &error));
  std::string full = "B0400" + std::string(2 * 1024, 'A');
  ASSERT_TRUE(DecodeGrcData(full, &data, &error));
  EXPECT_EQ(data.bytes.size(), 1024u);
  ASSERT_TRUE(DecodeGrcData("Ma;;b;", &data, &error));
  EXPECT_EQ(data.entries, (std::vector<std::string>{"a", "b"}));

  // Entries are compared without regard to case and the spelling already stored stays, so "a" adds
  // nothing beside "A".
  std::vector<std::string> list = {"A"};
  ASSERT_TRUE(MergeGrcMultiString(&list, {"a", "b"}));
  EXPECT_EQ(list, (std::vector<std::string>{"A", "b"}));
  // A merge that would grow too large is refused as a whole and leaves the list as it was.
  std::vector<std::string> huge = {std::string(1020, 'x')};
  EXPECT_FALSE(MergeGrcMultiString(&huge, {"abcd"}));
  EXPECT_EQ(huge.size(), 1u);
}

TEST(GrcLine, KeyRules) {
  // The product's path must stand at the start of the key and end at a whole component. Case and
  // the leading backslash do not matter, so "AVX" is outside while the lower-case path without a
  // backslash is inside.
  GrcKeyPlan plan = PlanGrcKey("\\Software\\Other");
  EXPECT_TRUE(plan.outsideProduct);
  EXPECT_TRUE(PlanGrcKey("\\OTHER\\KORVALIS BEXGUARD\\AV").outsideProduct);
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AVX").outsideProduct);
  EXPECT_FALSE(PlanGrcKey("\\Korvalis Bexguard\\AV").outsideProduct);
  EXPECT_FALSE(PlanGrcKey("korvalis bexguard\\av\\x").outsideProduct);

  // Protection covers the real-time key itself but not the folder list below it.
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan").protectedKey);
  EXPECT_FALSE(PlanGrcKey("\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan\\NoScanDir").protectedKey);
  EXPECT_FALSE(PlanGrcKey("\\Korvalis Bexguard\\AV\\RealTimeScan\\Idle Scan Options").protectedKey);
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\CurrentVersion\\PatternManager\\Schedule").protectedKey);
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\AccessList\\x").accessList);
  EXPECT_FALSE(PlanGrcKey("\\Korvalis Bexguard\\AV\\AccessListing").accessList);
  // Directories is cleared only below a named scan; directly under LocalScans it is itself in the
  // place of a scan name.
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\LocalScans\\Weekly\\Directories").clearValues);
  EXPECT_FALSE(PlanGrcKey("\\Korvalis Bexguard\\AV\\LocalScans\\Directories").clearValues);
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\Common").common);
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\Common\\VirusExceptions").virusExceptions);

  // The scan and its Schedule subkey both count as the scheduled scan, but only the scan's own key
  // asks for its folder list to be dropped.
  plan = PlanGrcKey("\\Korvalis Bexguard\\AV\\LocalScans\\ClientServerScheduledScan_1");
  EXPECT_TRUE(plan.scheduledScan);
  EXPECT_TRUE(plan.dropNoScanDir);
  plan = PlanGrcKey("\\Korvalis Bexguard\\AV\\LocalScans\\ClientServerScheduledScan_1\\Schedule");
  EXPECT_TRUE(plan.scheduledScan);
  EXPECT_FALSE(plan.dropNoScanDir);
  EXPECT_TRUE(PlanGrcKey("\\Korvalis Bexguard\\AV\\LocalScans\\VirusSweep").dropNoScanDir);
  EXPECT_FALSE(PlanGrcKey("\\Korvalis Bexguard\\AV\\LocalScans\\VirusSweeper").dropNoScanDir);
}

// One struct gathers the flags over all lines. The section plays no part, since the flags count
// even after "[OTHER]", but a commented line does not.
TEST(GrcLine, ProcessFlags) {
  GrcProcessFlags flags;
  for (const char* line : {"# PROCESSGRC=D1", "[OTHER]", "processgrc = d1 ", "VIRUSSWEEP=D17", "x=y"})
    ScanGrcProcessFlagsLine(line, &flags);
  EXPECT_TRUE(flags.hasProcessGrc);
  EXPECT_EQ(flags.processGrc, 1u);
  EXPECT_TRUE(flags.hasVirusSweep);
  EXPECT_EQ(flags.virusSweep, 17u);
  // The last line wins, and an empty value reads as 0 instead of keeping the earlier 17.
  ScanGrcProcessFlagsLine("PROCESSGRC=D0", &flags);
  EXPECT_EQ(flags.processGrc, 0u);
  ScanGrcProcessFlagsLine("VIRUSSWEEP=", &flags);
  EXPECT_EQ(flags.virusSweep, 0u);
}

}  // namespace
