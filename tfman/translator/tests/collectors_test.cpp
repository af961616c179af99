// The settings collectors on their own: the settings text's line rules,
// list misuse, stream failures, and the registry form's key map.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "tfman/translator/registrycollector.h"
#include "tfman/translator/streamcollector.h"
#include "tfman/translator/pathutils.h"
#include "tfman/translator/tests/translate.h"

namespace {

using PolicyTranslator::ParseRegistryNumber;
using PolicyTranslator::RegistrySettingsCollector;
using PolicyTranslator::StreamSettingsCollector;

// Walks the line format and the misuse of lists in one sequence. Apply mode 0 with a lock gives
// "@!V", always in that order, while modes 1 and -1 add no marker. An empty name is legal and
// stays unquoted, hence "=D7".
TEST(StreamCollector, Lines) {
  std::ostringstream out;
  {
    StreamSettingsCollector c(out);
    EXPECT_EQ(out.str(), "[KEYS]\n");
    c.OpenKey("$REGROOT$\\A");
    c.BeginValue("V", true, 0);
    c.SetBool(true);
    c.BeginValue("", false, 1);
    c.SetNumber("7");
    c.BeginValue("L", false, -1);
    c.AddListItem("a", "");
    c.AddListItem("b", "");
    c.EndList();
    c.BeginValue("M", false, -1);
    c.AddListItem("a", ";");
    c.AddListItem("b", ";");
    c.BeginValue("N", false, -1);  // cuts the list short
    c.SetString("x\ny\rz");
    // N's line is already out and line_ is empty, so EndList first writes an empty line and then
    // the error. That is the bare line feed in the expected text.
    c.EndList();  // no list open
    c.Comment("note\n!KEY!=X");
    c.ReportError("bad\nline");
    c.BeginValue("@odd", false, -1);
    c.SetBinary("0001ff");
    // Reported errors alone do not make the collector fail; only a stream error or a refused line
    // does.
    EXPECT_FALSE(c.Failed());
  }
  EXPECT_EQ(out.str(),
            "[KEYS]\n!KEY!=$REGROOT$\\A\n@!V=D1\n=D7\nL=Sa,b\nM=Sa;b\n# ERROR - unterminated string list detected\n"
            "N=Sx\\nyz\n\n# ERROR - termination attempted on unopened string list\n#note\\n!KEY!=X\n"
            "# ERROR - bad\\nline\n\"@odd\"=B0001ff\n");
}

// Only the doubled slash or backslash at the start needs quotes, a single one does not. Blanks
// matter at the two ends only, so "a b" passes while "a\t" is quoted.
TEST(StreamCollector, NamesTheReaderWouldMisread) {
  for (const char* name : {"!a", "#a", ";a", "@a", "//a", "\\\\a", "\"a\"", " a", "a\t"}) {
    EXPECT_TRUE(PolicyTranslator::NameNeedsQuotes(name)) << name;
  }
  for (const char* name : {"", "a", "/a", "\\a", "a b", "a-L"}) EXPECT_FALSE(PolicyTranslator::NameNeedsQuotes(name));
}

// A stream buffer that accepts `room` bytes and then fails, as a full disk.
class FullDisk : public std::streambuf {
 public:
  explicit FullDisk(size_t room) : room_(room) {}
  std::string written;

 protected:
  // No put area is ever set, so the base class sends every character through here and the limit
  // holds to the byte. Returning eof puts the stream into a failed state, which the collector sees
  // through good().
  int_type overflow(int_type c) override {
    if (written.size() >= room_) return traits_type::eof();
    written.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t room_;
};

TEST(StreamCollector, WriteErrorsFailTheTranslation) {
  const std::string policy = Profile("<TFPolicy Enable=\"1\" Description=\"some text\"/>");
  // The three sizes fail at different places. With 0 the 7 bytes of the "[KEYS]" line already
  // fail; 10 breaks off inside the key line; 40 holds the header and the 30-byte key line, 37
  // together, and fails in the first value line.
  for (size_t room : {size_t{0}, size_t{10}, size_t{40}}) {
    FullDisk disk(room);
    std::ostream out(&disk);
    std::string reason;
    EXPECT_FALSE(PolicyTranslator::TranslatePolicyToStream(policy.data(), policy.size(), out, &reason)) << room;
    EXPECT_EQ(reason, "write error on the settings text");
  }
  FullDisk roomy(1 << 20);
  std::ostream out(&roomy);
  EXPECT_TRUE(PolicyTranslator::TranslatePolicyToStream(policy.data(), policy.size(), out, nullptr));
}

// Values belong to the key opened last, and reopening a key appends to its vector. N therefore
// follows both B entries although another key was opened in between. The comparison covers that
// order as well as type, name and text; a boolean false is kept as the text "0".
TEST(RegistryCollector, KeyMap) {
  RegistrySettingsCollector c;
  c.BeginValue("dropped", false, -1);
  c.SetNumber("1");  // no key yet
  c.OpenKey("$REGHALCROOT$\\K");
  c.BeginValue("S", false, -1);
  c.SetString("x");
  c.BeginValue("L", false, -1);
  c.AddListItem("a", "");
  c.AddListItem("b", "");
  c.BeginValue("B", false, 0);  // the cut list is lost
  c.SetBinary("00");
  c.EndList();                  // records B's text again as a string
  c.OpenKey("$REGROOT$\\Other");
  c.BeginValue("T", false, -1);
  c.SetBool(false);
  c.OpenKey("$REGHALCROOT$\\K");  // an existing key keeps its values
  c.BeginValue("N", false, -1);
  c.SetNumber("+7");
  EXPECT_TRUE(c.HasErrors());
  using V = RegistrySettingsCollector::CollectedValue;
  RegistrySettingsCollector::KeyMap expected = {
      {"$REGHALCROOT$\\K", {V{1, "S", "x"}, V{2, "B", "00"}, V{1, "B", "00"}, V{4, "N", "+7"}}},
      {"$REGROOT$\\Other", {V{3, "T", "0"}}},
  };
  EXPECT_EQ(c.Keys(), expected);
}

// The limit is tested from both sides: 4294967295 is the largest magnitude accepted, and one more
// fails with either sign. The twenty-digit number exceeds 64 bits too, so it also covers platforms
// with a 64-bit unsigned long. The value is compared only when parsing succeeds.
TEST(RegistryCollector, Numbers) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {{"+7", true, 7},         {"-1", true, 4294967295u}, {" 42x", true, 42},
               {"", true, 0},           {"abc", true, 0},          {"4294967295", true, 4294967295u},
               {"4294967296", false, 0}, {"-4294967296", false, 0}, {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(ParseRegistryNumber(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// An empty path returns 1 and leaves the output string untouched; 0 means that an id was written.
TEST(PathUtils, PathToId) {
  PolicyTranslator::CorePathUtils paths;
  std::string out = "kept";
  EXPECT_EQ(paths.PathToId(&out, ""), 1);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(paths.PathToId(&out, "abc"), 0);
  EXPECT_EQ(out, "1289715");
  // Bytes above 127 count as negative: "\xe9" is -23, 4294967273 ^ 1234321.
  EXPECT_EQ(paths.PathToId(&out, "\xe9"), 0);
  EXPECT_EQ(out, std::to_string(4294967273u ^ 1234321u));
}

}  // namespace
