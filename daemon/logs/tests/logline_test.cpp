/*
 * Checks the comma-separated log line that FormatLogLine writes from an EventBlock, and the two
 * ways of reading it back: one field at a time with GetLogField, or whole with ParseLogLine. Most
 * tests take a block from Base, set a few members, turn it into text with Compose and look at the
 * result through Field and Commas. A line has 64 fields numbered from 0, hence 63 separating
 * commas, and a comma inside a quoted text raises the count by one. The blocks only point at many
 * of their texts, so the strings must outlive the Compose call. A block obtained from ParseLogLine
 * is released with FreeEventBlock.
 */
#include "daemon/logs/logline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/registry/accountnames.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/tests/custominfo_types.h"

namespace {

std::string Compose(const EventBlock& b) {
  char line[kLogLineSize];
  // The buffer starts without any zero byte, so the terminator that strlen finds has to come from
  // FormatLogLine.
  std::memset(line, 'Z', sizeof line);
  FormatLogLine(line, &b);
  EXPECT_LT(std::strlen(line), kLogLineSize);
  return line;
}

// The result is copied into a string before the local buffer goes away. The buffer is as large as
// a whole line, so a field is not cut here for lack of room.
std::string Field(const std::string& line, int n) {
  char out[kLogLineSize];
  return GetLogField(line.c_str(), n, out, sizeof out);
}

// Counts quoted commas too, so callers must allow for texts that contain one.
size_t Commas(const std::string& s) { return size_t(std::count(s.begin(), s.end(), ',')); }

// Everything not set here stays zero or null, so a test sees only the members it fills in itself.
EventBlock Base(DWORD category) {
  EventBlock b{};
  b.size = kEventBlockSize;
  b.time = 1767225600;  // some fixed time
  b.category = category;
  b.event = category == 1 ? 5 : 3;
  b.source = 1;
  return b;
}

// A scan event has its description in field 13, a threat event in field 7. The virus name and
// first action set below belong to fields 6 to 11, which a scan event leaves empty.
TEST(LogLine, ScanEventWithoutDescription) {
  EventBlock b = Base(kCategoryScan);
  b.firstAction = 5;
  b.virusName = const_cast<char*>("ignored");
  const std::string line = Compose(b);
  EXPECT_EQ(Commas(line), 63u);
  EXPECT_EQ(Field(line, 0).size(), 12u);
  EXPECT_EQ(Field(line, 1), "3");
  EXPECT_EQ(Field(line, 13), "");
  // Field strips the quotes, so only the raw line can show that an empty description is written as
  // a pair of quotes.
  EXPECT_NE(line.find(",\"\","), std::string::npos);
  for (int n = 6; n <= 11; ++n) EXPECT_EQ(Field(line, n), "") << n;
  EXPECT_EQ(Field(line, 54), "0");
}

TEST(LogLine, PathWithACommaIsQuoted) {
  EventBlock b = Base(kCategoryThreat);
  b.description = const_cast<char*>("/a,b/c");
  b.firstAction = 7;
  const std::string line = Compose(b);
  EXPECT_NE(line.find(",\"/a,b/c\","), std::string::npos);
  EXPECT_EQ(Field(line, 7), "/a,b/c");
  EXPECT_EQ(Field(line, 8), "7");

  // A comma and a double quote: not quoted, the quote is replaced.
  b.description = const_cast<char*>("/a,\"b");
  const std::string open = Compose(b);
  EXPECT_NE(open.find(",/a,?b,"), std::string::npos);
  // Without quotes the comma acts as a separator, so the reader ends field 7 at "/a".
  EXPECT_EQ(Field(open, 7), "/a");
}

// A path too long for the line is shortened to the room the other fields
// leave (head, "...", last component); the fields after it survive.
TEST(LogLine, AVeryLongPathIsShortenedToTheRoomTheOtherFieldsLeave) {
  struct Case {
    const char* name;
    std::string path;
    std::string last;  // the last component the field must end with
    bool quoted;
  };
  // With its slash the last component is 256 characters long, and it must still be kept whole.
  const std::string longName(255, 'n');
  const std::vector<Case> cases = {
      {"1200 characters", "/" + std::string(1199, 'p'), "", false},
      {"4000 characters", "/d" + std::string(3900, 'p') + "/eicar.com", "/eicar.com", false},
      {"a name of 255 bytes", "/srv/" + std::string(1000, 'q') + "/" + longName, "/" + longName, false},
      {"with a comma", "/srv/a,b/" + std::string(2000, 'r') + "/x.com", "/x.com", true},
  };
  for (const Case& c : cases) {
    EventBlock b = Base(kCategoryThreat);
    b.description = const_cast<char*>(c.path.c_str());
    b.virusName = const_cast<char*>("EICAR-Test-File");
    b.firstAction = 3;
    b.actionTaken = 3;
    b.flags = 0x1234;
    b.logValue18 = 0x50000;
    b.logText38 = const_cast<char*>("14.2.770.0000");
    b.logByte63 = 1;
    const std::string line = Compose(b);
    // The path's own comma lies in the part that is kept, so a quoted case has 64 commas in all.
    EXPECT_EQ(Commas(line) - (c.quoted ? 1 : 0), 63u) << c.name;
    EXPECT_EQ(line.size(), kLogLineSize - 1) << c.name;  // the path takes exactly what is left
    const std::string field = Field(line, 7);
    EXPECT_EQ(field.substr(0, 4), c.path.substr(0, 4)) << c.name;
    if (!c.last.empty()) {
      // Together with the next check this places the dots directly before the last component, at
      // the very end of the field.
      EXPECT_NE(field.find("..." + c.last), std::string::npos) << c.name;
      EXPECT_EQ(field.substr(field.size() - c.last.size()), c.last) << c.name;
    }
    // Field 6 lies before the path and the others behind it, so these checks show that shortening
    // disturbs neither side.
    EXPECT_EQ(Field(line, 6), "EICAR-Test-File") << c.name;
    EXPECT_EQ(Field(line, 10), "3") << c.name;
    EXPECT_EQ(Field(line, 12), std::to_string(0x1234)) << c.name;
    EXPECT_EQ(Field(line, 18), std::to_string(0x50000)) << c.name;
    EXPECT_EQ(Field(line, 38), "14.2.770.0000") << c.name;
    EXPECT_EQ(Field(line, 63), "1") << c.name;
  }
  // A path that fits is written whole, and readers read it back whole.
  EventBlock b = Base(kCategoryThreat);
  const std::string fits = "/" + std::string(700, 's');
  b.description = const_cast<char*>(fits.c_str());
  EXPECT_EQ(Field(Compose(b), 7), fits);
}

// When the other fields alone overflow the line, the old rule holds: the
// field that does not fit and every later one are left empty.
TEST(LogLine, FieldsThatCannotFitEmptyTheRestOfTheLine) {
  EventBlock b = Base(kCategoryScan);
  const std::string parent(1200, 'p');
  // Unlike the path of a threat event, this text is not shortened: field 31 is dropped whole,
  // while field 12, written before it, survives.
  b.logText31 = const_cast<char*>(parent.c_str());
  b.flags = 0x1234;
  const std::string line = Compose(b);
  EXPECT_EQ(Commas(line), 63u);
  EXPECT_EQ(Field(line, 12), std::to_string(0x1234));
  for (int n = 31; n < kLogLineFields; ++n) EXPECT_EQ(Field(line, n), "") << n;
}

TEST(LogLine, TimeZeroIsNow) {
  EventBlock b = Base(kCategoryScan);
  b.time = 0;
  const time_t before = time(nullptr);
  EventBlock* parsed = nullptr;
  ASSERT_EQ(ParseLogLine(Compose(b).c_str(), &parsed), 0u);
  // The line stores whole seconds, so the bounds are widened by one second on either side.
  EXPECT_GE(time_t(parsed->time), before - 1);
  EXPECT_LE(time_t(parsed->time), time(nullptr) + 1);
  FreeEventBlock(parsed);
}

TEST(LogLine, LoggerTwelveCarriesFiveMoreNumbers) {
  EventBlock b = Base(kCategoryScan);
  b.logValue49 = 49;
  b.actionResult = 52;
  b.logValue53 = 53;
  // Base sets source 1, for which field 49 stays empty although the value is set.
  EXPECT_EQ(Field(Compose(b), 49), "");
  b.source = 12;
  const std::string line = Compose(b);
  EXPECT_EQ(Field(line, 49), "49");
  EXPECT_EQ(Field(line, 52), "52");
  EXPECT_EQ(Field(line, 53), "53");
}

TEST(LogLine, GetLogFieldLimits) {
  char out[8];
  // Eight bytes hold seven characters and the terminator: six letters are kept and "+" marks the
  // cut.
  EXPECT_STREQ(GetLogField("x,ABCDEFGHIJ,y", 1, out, sizeof out), "ABCDEF+");
  EXPECT_STREQ(GetLogField("a,b", 5, out, sizeof out), "");
  // The quote is never closed, so the comma after "open" does not separate and there is no field
  // 2.
  EXPECT_EQ(GetLogField("a,\"open,b", 2, out, sizeof out), std::string());
  // Text between a closing quote and the next comma does not start a field of its own, so field 1
  // is "next".
  EXPECT_STREQ(GetLogField("\"q,1\"tail,next", 1, out, sizeof out), "next");
  // This is 2 to the power 31, one more than a signed 32-bit number can hold.
  EXPECT_EQ(GetLogFieldInt("1,2147483648,x", 1), 2147483648u);
  EXPECT_EQ(GetLogFieldInt("1,x7,3", 1), 0u);
}

TEST(LogLine, TextsNeverBreakTheLine) {
  EventBlock b = Base(kCategoryScan);
  b.description = const_cast<char*>("two\nlines \"quoted\", end");
  b.logText31 = const_cast<char*>("\"parent\r");
  NoteInfo note;
  note.name = "x\ny";
  b.customInfo = &note;
  const std::string line = Compose(b);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(Commas(line), 64u);  // the description's own comma, inside quotes
  // Field 13 stays quoted even though the text held double quotes, unlike the path in field 7; the
  // replaced quotes cannot end it early.
  EXPECT_EQ(Field(line, 13), "two?lines ?quoted?, end");
  EXPECT_EQ(Field(line, 31), "?parent?");
  EXPECT_EQ(Field(line, 17), "203\tx?y\t0\t");
}

TEST(LogLine, ComposeParseComposeGivesTheSameLine) {
  Sid sid{};
  NoteInfo note;
  note.name = "a,b";
  note.count = 4;
  ASSERT_EQ(SetUserIdentityNames(&sid, "bob", "host.example"), 0u);
  EventBlock b = Base(kCategoryThreat);
  b.sid = &sid;
  b.virusName = const_cast<char*>("EICAR-Test");
  b.description = const_cast<char*>("/home/bob/x,y.com");
  b.firstAction = 1;
  b.secondAction = 3;
  b.actionTaken = 1;
  b.virusType = 0x500;
  // The top bit is set, so the flags must survive the trip as an unsigned number.
  b.flags = 0x80000040;
  b.logValue14 = 14;
  std::strcpy(b.logText15, "vir");
  b.logValue16 = 16;
  b.customInfo = &note;
  b.logValue18 = 18;
  b.logValue19 = 19;
  b.logValue20 = 20;
  b.logValue21 = 2;
  b.logValue22 = 22;
  b.defsYear = 2026;
  b.defsMonth = 5;
  b.defsDay = 1;
  b.defsRevision = 7;
  b.logValue27 = 27;
  b.logValue28 = 28;
  b.logValue30 = 30;
  b.logText31 = const_cast<char*>("parent");
  b.logText33 = const_cast<char*>("group");
  b.logText35 = const_cast<char*>("domain");
  b.logText36 = const_cast<char*>("t36");
  b.logText37 = const_cast<char*>("00:11:22:33:44:55");
  b.logText38 = const_cast<char*>("14.2.770.0000");
  b.logText39 = const_cast<char*>("t39");
  // The lowest byte comes first in the text: 7f, 00, 00, 01 gives 127.0.0.1.
  b.ipAddress = 0x0100007f;
  b.logText43 = const_cast<char*>("t43");
  b.logText44 = const_cast<char*>("t44");
  b.logText45 = const_cast<char*>("t45");
  b.logText46 = const_cast<char*>("t46");
  std::strcpy(b.logText47, "short47");
  std::strcpy(b.logText48, "short48");
  b.logValue54 = -54;
  b.logText55 = const_cast<char*>("0123456789ABCDEF0123456789ABCDEF");
  b.logText56 = const_cast<char*>("t56");
  b.logValue57 = 57;
  b.logText58 = const_cast<char*>("t58");
  b.logText59 = const_cast<char*>("t59");
  b.logByte63 = 1;

  const std::string first = Compose(b);
  EXPECT_EQ(Field(first, 4), "host.example");
  EXPECT_EQ(Field(first, 5), "bob");
  // The comma in the name is escaped as a backslash and "~", so the custom information remains one
  // column without quotes.
  EXPECT_EQ(Field(first, 17), "203\ta\\~b\t4\t");
  EXPECT_EQ(Field(first, 26), "20260501.007");
  EXPECT_EQ(Field(first, 40), "127.0.0.1");
  EXPECT_EQ(Field(first, 54), "-54");

  EventBlock* parsed = nullptr;
  ASSERT_EQ(ParseLogLine(first.c_str(), &parsed), 0u);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->block, parsed);
  EXPECT_GT(parsed->size, sizeof(EventBlock) + sizeof(Sid));
  EXPECT_EQ(parsed->time, b.time);
  EXPECT_STREQ(parsed->description, "/home/bob/x,y.com");
  EXPECT_STREQ(parsed->virusName, "EICAR-Test");
  EXPECT_EQ(parsed->ipAddress, b.ipAddress);
  EXPECT_EQ(parsed->defsYear, 2026);
  EXPECT_EQ(parsed->defsRevision, 7u);
  EXPECT_EQ(parsed->flags, b.flags);
  EXPECT_EQ(parsed->logValue54, 0);  // not read
  ASSERT_NE(parsed->customInfo, nullptr);
  EXPECT_EQ(static_cast<NoteInfo*>(parsed->customInfo)->name, "a,b");
  // The parsed block keeps the escaped text of field 17 beside the object decoded from it.
  EXPECT_STREQ(parsed->logText17, Field(first, 17).c_str());

  std::string expected = first;
  // Field 54 is written but not parsed, so the second line has 0 there; the 5 is the length of
  // ",-54,".
  expected.replace(expected.find(",-54,"), 5, ",0,");
  EXPECT_EQ(Compose(*parsed), expected);
  FreeEventBlock(parsed);
}

TEST(LogLine, ParsedTextsAreCut) {
  std::string line = "000000000000,5,1,1,,," + std::string(40, 'V');
  // The text so far ends in field 6, the seventh, so 57 more commas complete the 64 fields.
  line += std::string(64 - 7, ',');
  EventBlock* parsed = nullptr;
  ASSERT_EQ(ParseLogLine(line.c_str(), &parsed), 0u);
  EXPECT_EQ(std::string(parsed->virusName), std::string(30, 'V') + "+");
  EXPECT_EQ(parsed->time, 0u) << "day 0 of 1970 cannot be represented here";
  FreeEventBlock(parsed);
}

}  // namespace
