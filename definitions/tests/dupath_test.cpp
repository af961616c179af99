// Bounded path helpers and the file operations object.
#include "definitions/dupath.h"

#include <gtest/gtest.h>

#include <string>

#include "definitions/defutils.h"
#include "definitions/tests/storefixture.h"

namespace {

TEST(DuPath, AppendFileName) {
  // size counts the whole buffer with the end mark: /a and b need 5, and with 4 the path stays as
  // it was. An empty path with b needs 3 although the result takes 2, so room for a slash is asked
  // for even when none is added. After c: no slash is put in.
  struct Case {
    const char* path;
    const char* name;
    int size;
    bool ok;
    const char* result;
  } cases[] = {
      {"/a/", "/b", 8, true, "/a/b"}, {"/a", "b", 4, false, "/a"}, {"/a", "b", 5, true, "/a/b"},
      {"", "b", 2, false, ""},        {"", "b", 3, true, "b"},     {"c:", "x", 8, true, "c:x"},
      {"/a", "/b", 8, true, "/a/b"},
  };
  for (const Case& c : cases) {
    // Larger than any size in the table, so the limit under test is the argument and not the
    // array.
    char buffer[16];
    strcpy(buffer, c.path);
    EXPECT_EQ(DuAppendFileName(buffer, c.name, c.size), c.ok) << c.path << " + " << c.name;
    EXPECT_STREQ(buffer, c.result);
  }
}

TEST(DuPath, StripAndFind) {
  // A file directly under the root keeps the slash as its directory. A path with two leading
  // slashes and one or two parts counts as a root as a whole and has no file name.
  struct Case {
    const char* path;
    const char* stripped;
    const char* name;
  } cases[] = {
      {"/a/b/c.dat", "/a/b", "c.dat"}, {"/c.dat", "/", "c.dat"},       {"c.dat", "", "c.dat"},
      {"//server", "//server", ""},    {"//server/x", "//server/x", ""},
  };
  for (const Case& c : cases) {
    char dir[kDuPathSize];
    DuStripFileName(dir, c.path);
    EXPECT_STREQ(dir, c.stripped) << c.path;
    // DuFindFileName takes a writable string, so it gets a copy and not the literal.
    std::string copy = c.path;
    EXPECT_STREQ(DuFindFileName(copy.data(), true), c.name) << c.path;
  }
  char path[] = "/a/b.c/name.ext.dat";
  // Only the last extension goes: .ext stays, and so does the dot in the directory name.
  DuStripExtension(path);
  EXPECT_STREQ(path, "/a/b.c/name.ext");
  char small[4];
  DuStrCopy(small, "abcdef", sizeof small);
  EXPECT_STREQ(small, "abc");
  char cat[6] = "ab";
  // The size is that of the whole buffer and not of the room left: 6 bytes hold ab, three more
  // characters and the end mark.
  DuStrCat(cat, "cdefgh", sizeof cat);
  EXPECT_STREQ(cat, "abcde");
  EXPECT_EQ(DuLastChar("xyz"), 'z');
  EXPECT_EQ(DuLastChar(""), 0);
}

TEST(DuPath, NumericAndExistence) {
  // The flag permits a single dot. A second dot or an empty string is not numeric even with it.
  EXPECT_TRUE(CDefUtils::IsNumeric("20240131.003", true));
  EXPECT_FALSE(CDefUtils::IsNumeric("20240131.003", false));
  EXPECT_FALSE(CDefUtils::IsNumeric("1.2.3", true));
  EXPECT_FALSE(CDefUtils::IsNumeric("", true));
  deftest::ScratchDir dir;
  deftest::Write(dir / "VIRSCAN1.DAT", "x");
  CDuTx tx;
  // The file is found by a name in the other case, while a different name is still missing.
  EXPECT_TRUE(tx.DuFileExists((dir / "virscan1.dat").c_str()));
  EXPECT_FALSE(tx.DuFileExists((dir / "virscant.dat").c_str()));
  EXPECT_EQ(tx.DuGetFileSize((dir / "VIRSCAN1.DAT").c_str()), 1u);
}

}  // namespace
