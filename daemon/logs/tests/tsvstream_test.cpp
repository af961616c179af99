#include "daemon/logs/tsvstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Text_aid::TabStream;

namespace {

std::vector<std::string> ReadAll(const std::string& text, int fields) {
  TabStream s(text.c_str());
  std::vector<std::string> out;
  for (int i = 0; i < fields; ++i) {
    std::string f;
    EXPECT_TRUE(s.ReadField(f));
    out.push_back(f);
  }
  return out;
}

TEST(TsvStream, WorkedExampleWritesAndReadsBack) {
  TabStream w;
  w.WriteField("101");
  w.WriteField("a\tb,c");
  EXPECT_EQ(w.Text(), "101\ta\\\tb\\~c");
  EXPECT_EQ(w.FieldCount(), 2);
  EXPECT_EQ(ReadAll(w.Text(), 3), (std::vector<std::string>{"101", "a\tb,c", ""}));
}

TEST(TsvStream, ReadsEscapesAndSeparators) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"plain\\~text", {"plain,text", ""}},     // no tab: one field, text used up
      {"x\\\\\ty", {"x\\", "y"}},               // doubled backslash, then a separator
      {"x\\\ty", {"x\ty", ""}},                 // backslash and tab is an escaped tab
      {"a\\\tb\tc", {"a\tb", "c"}},             // a lone backslash before the tab joins the fields
      {"\\\\\\\\", {"\\\\", ""}},               // four backslashes read as two
      {"a\\qb", {"a\\qb", ""}},                 // other escapes stay as they are
      {"one\t\tthree", {"one", "", "three"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.text, int(c.fields.size())), c.fields) << c.text;
}

TEST(TsvStream, WritesEscapes) {
  TabStream w;
  w.WriteField("a\\\\b");
  w.WriteField("");
  EXPECT_EQ(w.Text(), "a\\\\\\\\b\t");
}

TEST(TsvStream, AwkwardFieldsRoundTrip) {
  const std::vector<std::string> fields = {"", "\\", "\t", ",", "\\\t", "\\~", "~", "a\\\\\t,,b\\", ""};
  TabStream w;
  for (const auto& f : fields) w.WriteField(f);
  EXPECT_EQ(w.Text().find(','), std::string::npos);
  TabStream r(w.Text().c_str());
  for (const auto& f : fields) {
    std::string got;
    r.TakeField(got);
    EXPECT_EQ(got, f);
  }
  EXPECT_TRUE(r.AtEnd());
}

TEST(TsvStream, TakeFieldRaisesOnlyAfterTheLastField) {
  TabStream a("101\t");
  std::string f;
  a.TakeField(f);
  EXPECT_EQ(f, "101");
  a.TakeField(f);  // the empty last field
  EXPECT_EQ(f, "");
  EXPECT_THROW(a.TakeField(f), TabStream::NoMoreDataException);

  TabStream empty("");
  EXPECT_THROW(empty.TakeField(f), TabStream::BaseException);
  EXPECT_TRUE(empty.ReadField(f));  // plain reads never fail
  EXPECT_EQ(f, "");
}

}  // namespace
