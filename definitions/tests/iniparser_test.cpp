// The guard-file reader: case folding, comments, repeated keys and sections,
// malformed and over-long lines.
#include "definitions/iniparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "definitions/tests/storefixture.h"

namespace {

using defcompat::IniParser;

TEST(IniParser, ReadsGuardFilesAsTheirGrammarSays) {
  deftest::ScratchDir dir;
  std::string file = dir / "defs.grd";
  deftest::Write(file,
                 "top=before any header\n"
                 "[File-Virscan1.DAT]\n"
                 "SHA256 = AbCd=EF # trailing comment\n"
                 "Size=12; also a comment\n"
                 "   # indented comment\n"
                 "Size=13\n"
                 "[broken\n"
                 "=no key\n"
                 "[ FILE-VIRSCAN1.DAT ]\n"
                 "Extra=later\n"
                 "SHA256=second\n"
                 "[Long]\n" +
                     std::string(5000, 'x') + "=1\nAfter=the long line\n"
                 "[Empty]\n"
                 "key=\n"
                 "[]\n"
                 "last=no line end");
  IniParser parser(file);
  ASSERT_TRUE(parser.Load());
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // null: missing
  };
  const Case cases[] = {
      {"file-virscan1.dat", "sha256", "AbCd=EF"},
      {"FILE-virscan1.dat", "SHA256", "AbCd=EF"},  // first value wins, also over a later header
      {"file-virscan1.dat", "size", "12"},
      {"file-virscan1.dat", "extra", "later"},
      {"long", "after", "the long line"},
      {"empty", "key", ""},
      {"", "last", "no line end"},
      {"file-virscan1.dat", "top", nullptr},
      {"broken", "extra", nullptr},
      {"missing", "key", nullptr},
  };
  for (const Case& c : cases) {
    std::string value = "unchanged";
    bool found = parser.GetValue(c.section, c.key, &value);
    EXPECT_EQ(found, c.value != nullptr) << c.section << "/" << c.key;
    EXPECT_EQ(value, c.value != nullptr ? c.value : "unchanged") << c.section << "/" << c.key;
  }
  EXPECT_EQ(parser.GetSectionNames(), (std::vector<std::string>{"", "empty", "file-virscan1.dat", "long"}));
  std::vector<std::string> values;
  EXPECT_EQ(parser.GetValues("file-virscan1.dat", "size", &values), 1u);
  EXPECT_EQ(parser.GetValues("nope", "size", &values), 0u);

  // A second file adds to what is there; a missing one changes nothing.
  std::string more = dir / "defs1.grd";
  deftest::Write(more, "[Other]\nk=v\n");
  parser.SetFileName(more);
  ASSERT_TRUE(parser.Load());
  parser.SetFileName(dir / "absent.grd");
  EXPECT_FALSE(parser.Load());
  EXPECT_EQ(parser.GetSectionNames().size(), 5u);
}

TEST(IniParser, LineKinds) {
  struct Case {
    std::string line;
    IniParser::LineKind kind;
  };
  const Case cases[] = {
      {"", IniParser::kEmptyLine},          {"#x", IniParser::kCommentLine},
      {";x", IniParser::kCommentLine},      {"  ; x", IniParser::kEmptyLine},
      {"[a", IniParser::kBadLine},          {"=v", IniParser::kBadLine},
      {"noequals", IniParser::kBadLine},    {"[ A b ]", IniParser::kSectionLine},
      {"K = V", IniParser::kEntryLine},     {std::string(4097, 'a'), IniParser::kBadLine},
  };
  for (Case c : cases) {
    std::string section, key, value;
    EXPECT_EQ(IniParser::ParseLine(c.line, &section, &key, &value), c.kind) << c.line.substr(0, 20);
  }
  std::string header = "[ A b ]", section, key, value;
  IniParser::ParseLine(header, &section, &key, &value);
  EXPECT_EQ(section, "a b");
}

}  // namespace
