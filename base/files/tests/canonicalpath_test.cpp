/*
 * Checks GetCanonicalPath on a small scratch tree, with and without link resolution. Each test
 * passes a path through Canonical, which keeps the error code and the rewritten path together, so
 * that both can be compared even after a failure. The tables hold input, expected code and
 * expected path; on failure the path shows how far the walk got.
 */
#include "base/files/canonicalpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testkit/scratchdir.h"
#include "testkit/process.h"

namespace {

using testkit::ScratchDir;

using testkit::MakeDirs;
using testkit::WriteFile;

struct Result {
  int err;
  std::string path;
};

// The path is taken by value because the call rewrites it in place; the table's input stays intact
// for the failure message.
Result Canonical(std::string path, bool resolveLinks) {
  int err = GetCanonicalPath(path, resolveLinks);
  return {err, path};
}

class CanonicalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(d_ / "a/b");
    MakeDirs(d_ / "t");
    WriteFile(d_ / "a/file", "x");
    WriteFile(d_ / "t/inside", "x");
  }
  // Expected results start with the scratch path as it stands, so with links resolved the tests
  // count on that path holding no links itself.
  std::string P(const std::string& rest) const { return d_.path() + rest; }
  ScratchDir d_;
};

TEST_F(CanonicalPathTest, WithoutLinkResolution) {
  struct Case {
    std::string in;
    int err;
    std::string out;
  } cases[] = {
      {P("/a//b/./c"), 0, P("/a/b/c")},
      {P("///a///b"), 0, P("/a/b")},
      {P("/a/b/../c"), 0, P("/a/c")},
      {P("/a/b/../../t"), 0, P("/t")},
      {P("/a/b/.."), 0, P("/a")},
      {P("/a/file/../c"), ENOTDIR, P("/a/file")},  // ".." after a file
      {P("/a/missing/../c"), ENOENT, P("/a/missing")},
      {P("/a/b\\/../c"), 0, P("/a/b\\/../c")},  // an escaped slash does not separate
      {"/..", 0, "/"},
      {"/", 0, "/"},
      {"", EINVAL, ""},
  };
  for (const auto& c : cases) {
    Result r = Canonical(c.in, false);
    EXPECT_EQ(r.err, c.err) << c.in;
    EXPECT_EQ(r.path, c.out) << c.in;
  }
}

TEST_F(CanonicalPathTest, RelativePathsStartFromCurrentDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The current directory belongs to the whole process, so all three results are collected and the
  // old directory is restored before any of them is checked.
  ASSERT_EQ(chdir((d_ / "a").c_str()), 0);
  Result dot = Canonical("./b/../file", true);
  Result climb = Canonical("b/..", false);
  Result up = Canonical("../t", false);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(dot.err, 0);
  EXPECT_EQ(dot.path, P("/a/file"));
  EXPECT_EQ(climb.err, 0);
  EXPECT_EQ(climb.path, P("/a"));
  EXPECT_EQ(up.err, 0);
  EXPECT_EQ(up.path, P("/t"));
}

TEST_F(CanonicalPathTest, ResolvesLinks) {
  ASSERT_EQ(symlink("../../t", (d_ / "a/b/rel").c_str()), 0);  // relative, climbs
  ASSERT_EQ(symlink(P("/t").c_str(), (d_ / "abs").c_str()), 0);
  ASSERT_EQ(symlink("b", (d_ / "a/tob").c_str()), 0);
  // From a, "tob/rel" goes through tob to a/b, and rel's "../../t" climbs from there to the top of
  // the tree and into t.
  ASSERT_EQ(symlink("tob/rel", (d_ / "a/chain").c_str()), 0);  // link through links
  // The expected path for this one names the link, not the target that could not be found.
  ASSERT_EQ(symlink("nowhere", (d_ / "dangling").c_str()), 0);
  struct Case {
    std::string in;
    int err;
    std::string out;
  } cases[] = {
      {P("/a/b/rel"), 0, P("/t")},
      {P("/a/b/rel/inside"), 0, P("/t/inside")},
      {P("/abs/inside"), 0, P("/t/inside")},
      {P("/a/tob/../file"), 0, P("/a/file")},  // ".." applies to the target
      {P("/a/chain/inside"), 0, P("/t/inside")},
      {P("/a/missing"), ENOENT, P("/a/missing")},
      {P("/dangling"), ENOENT, P("/dangling")},
  };
  for (const auto& c : cases) {
    Result r = Canonical(c.in, true);
    EXPECT_EQ(r.err, c.err) << c.in;
    EXPECT_EQ(r.path, c.out) << c.in;
  }
  // Without resolution the links stay as written.
  EXPECT_EQ(Canonical(P("/a/b/rel"), false).path, P("/a/b/rel"));
}

TEST_F(CanonicalPathTest, LinkLoopEndsWithEloop) {
  ASSERT_EQ(symlink("loop2", (d_ / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (d_ / "loop2").c_str()), 0);
  // Unlike the pair above, this link grows at each step: self becomes self/x, then self/x/x, so
  // comparing with paths already seen would not end it.
  ASSERT_EQ(symlink("self/x", (d_ / "self").c_str()), 0);
  EXPECT_EQ(Canonical(P("/loop1"), true).err, ELOOP);
  EXPECT_EQ(Canonical(P("/self"), true).err, ELOOP);
}

TEST_F(CanonicalPathTest, ProcLinkWithoutSizeIsReadWhole) {
  // Links under /proc report a size of 0, so a buffer sized from lstat alone would cut the target
  // short.
  std::string self = "/proc/self/cwd";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Result r = Canonical(self, true);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.path, cwd);
}

}  // namespace
