/*
 * Checks the growable path text: setting, joining, appending and truncating through a PathHolder,
 * and the helpers that pick out the end of a string. The editing calls return the resulting text,
 * or null when refused, so most checks compare that return value directly. Steps within a test
 * build on the same holder, so their order matters.
 */
#include "daemon/engine/pathbuf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

TEST(PathBuffer, JoinAddsOneSeparatorUnlessThePathEndsInSlashOrColon) {
  struct Case {
    const char* base;
    const char* expect;
  } cases[] = {{"/var/tmp/", "/var/tmp/defs"}, {"C:", "C:defs"}, {"/var/tmp", "/var/tmp/defs"}, {"", "defs"}};
  for (const Case& c : cases) {
    PathHolder p;
    ASSERT_NE(PathSet(&p, c.base), nullptr);
    EXPECT_STREQ(PathJoin(&p, "defs"), c.expect) << c.base;
  }
}

TEST(PathBuffer, AppendModesAndMissingBuffers) {
  PathHolder missing;
  // A holder that was never set counts as empty text, so no leading space appears before the
  // parentheses.
  EXPECT_STREQ(PathAppend(&missing, kAppendParens, "x"), "(x)");
  PathHolder a;
  PathSet(&a, "a");
  EXPECT_STREQ(PathAppend(&a, kAppendParens, "x"), "a (x)");
  EXPECT_STREQ(PathAppend(&a, kAppendWord, "y"), "a (x) y");
  EXPECT_STREQ(PathAppend(&a, kAppendPlain, "z"), "a (x) yz");
  PathHolder empty;
  PathSet(&empty, "");
  EXPECT_STREQ(PathAppend(&empty, kAppendWord, "w"), "w");
  EXPECT_EQ(PathSet(nullptr, "x"), nullptr);
  EXPECT_EQ(PathSet(&a, nullptr), nullptr);
}

// Capacities are full width: a text beyond 65535 characters stays whole
// through set, append and truncate.
TEST(PathBuffer, LongTextsKeepTheirLength) {
  std::string longText(70000, 'p');
  PathHolder p;
  ASSERT_NE(PathSet(&p, longText.c_str()), nullptr);
  EXPECT_EQ(std::string(p.text()), longText);
  EXPECT_GT(PathCapacity(p.get()), longText.size());
  ASSERT_NE(PathJoin(&p, longText.c_str()), nullptr);
  // 70000 characters, one separator and 70000 more make 140001. The cut to 66000 below still stays
  // above 65535.
  EXPECT_EQ(std::string(p.text()).size(), 2 * longText.size() + 1);
  PathTruncate(p.get(), 66000);
  EXPECT_EQ(std::string(p.text()).size(), 66000u);
}

TEST(PathBuffer, TextsFromTheBufferItselfSurviveGrowth) {
  PathHolder p;
  PathSet(&p, "abc");
  std::string expect = std::string("abc") + "/" + "abc";
  EXPECT_STREQ(PathJoin(&p, p.text()), expect.c_str());
  // The text is now "abc/abc", so offset 4 is its second "abc": source and destination share one
  // buffer.
  PathSet(&p, p.text() + 4);
  EXPECT_STREQ(p.text(), "abc");
}

TEST(PathBuffer, LastCharsAndBaseName) {
  EXPECT_STREQ(LastChars("abcdef", 3, false), "def");
  EXPECT_STREQ(LastChars("ab", 3, false), "");
  EXPECT_EQ(LastChars("ab", 3, true), nullptr);
  EXPECT_EQ(LastChars("abcdef", 5, false), nullptr);
  EXPECT_EQ(LastChars("", 1, false), nullptr);
  EXPECT_STREQ(LastChar("x/"), "/");
  // Multibyte characters count as one.
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // The two bytes form one character only under a UTF-8 locale. The locale is process-wide, hence
  // the return to "C" before the other checks.
  EXPECT_STREQ(LastChars("a\xc3\xa9", 1, false), "\xc3\xa9");
  setlocale(LC_CTYPE, "C");
  EXPECT_STREQ(BaseName("/a/b/c.txt"), "c.txt");
  EXPECT_STREQ(BaseName("C:file"), "file");
  EXPECT_STREQ(BaseName("plain"), "plain");
  EXPECT_STREQ(BaseName(nullptr), "");
  char out[4];
  // Four bytes hold three characters and the terminator.
  EXPECT_STREQ(BaseName("/x/long-name", out, sizeof out), "lon");
}

}  // namespace
