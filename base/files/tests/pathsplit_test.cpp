/*
 * Checks splitting and joining of paths, in narrow and wide characters, against tables of expected
 * parts. Output buffers in the narrow table tests start out as "junk", so a part that should be
 * empty but was not written shows up as a mismatch.
 */
#include "base/files/pathsplit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In the first case the text through ":" is dropped, the directory runs to the last separator with
// its slashes turned, and the extension starts at the last dot, leaving "file.tar" as the name.
TEST(SplitPath, Cases) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {"C:\\dir\\file.tar.gz", "/dir/", "file.tar", ".gz"},
      {"dir/file.txt", "", "dir/file", ".txt"},  // no leading separator: no directory
      {"/a\\b/c", "/a/b/", "c", ""},
      {"/only/dir/", "/only/dir/", "", ""},
      {"/x/.hidden", "/x/", "", ".hidden"},
      {"d:rel.c", "", "rel", ".c"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    char drive[8] = "junk", dir[64] = "junk", name[64] = "junk", ext[64] = "junk";
    _splitpath(c.path, drive, dir, name, ext);
    EXPECT_STREQ(drive, "") << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
  char name[16];
  _splitpath("/p/q.r", nullptr, nullptr, name, nullptr);  // any output may be null
  EXPECT_STREQ(name, "q");
}

TEST(MakePath, Cases) {
  struct Case {
    const char* dir;
    const char* name;
    const char* ext;
    const char* out;
  } cases[] = {
      {"a\\b", "x", "txt", "a/b/x.txt"},
      {"/a/", "x", ".txt", "/a/x.txt"},
      {"", "x", "", "x"},
      {nullptr, "x", nullptr, "x"},
      {"d", "", "e", "d/.e"},
  };
  for (const auto& c : cases) {
    char out[64] = "junk";
    // "Z:" is passed each time and appears in no expected result, which shows that the drive is
    // ignored.
    EXPECT_EQ(_makepath(out, "Z:", c.dir, c.name, c.ext), 0);
    EXPECT_STREQ(out, c.out);
  }
}

TEST(WidePaths, FollowTheSameRules) {
  wchar_t drive[4], dir[32], name[32], ext[32];
  _wsplitpath(L"C:\\dir\\file.tar.gz", drive, dir, name, ext);
  EXPECT_EQ(std::wstring(drive), L"");
  EXPECT_EQ(std::wstring(dir), L"/dir/");
  EXPECT_EQ(std::wstring(name), L"file.tar");
  EXPECT_EQ(std::wstring(ext), L".gz");
  wchar_t out[32];
  EXPECT_EQ(_wmakepath(out, nullptr, L"a\\b", L"x", L"txt"), 0);
  EXPECT_EQ(std::wstring(out), L"a/b/x.txt");
}

TEST(SlashPath, ReplacesBackslashesInPlace) {
  // The path is an array because the call writes into it; a string literal must not be modified.
  char path[] = "\\a\\b/c\\";
  EXPECT_EQ(SlashPath(path), path);
  EXPECT_STREQ(path, "/a/b/c/");
}

}  // namespace
