/*
 * Runs the definitions file helpers on real files in a scratch directory. The tests cover copying
 * with content and times kept, replacing a file by rename, and reading a packed version from a set
 * directory, with the error code expected for each failure.
 */
#include "daemon/enginedefs/vedefsfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/engine/tests/ve_testutil.h"

namespace {

using testkit::ReadFile;
using testkit::WriteFile;

TEST(DefsFiles, CopiesKeepContentAndTimes) {
  vetest::Scratch dir;
  WriteFile(dir / "src.dat", std::string(5000, 'c'));
  // The order is access time, then modification time. Two different round values show a swap of
  // the two, and both lie far from the present, so a copy that kept its own times would fail.
  struct timespec t[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src.dat").c_str(), t, 0), 0);
  EXPECT_EQ(CopyFileToFile((dir / "src.dat").c_str(), (dir / "copy.dat").c_str()), kDefsFileOk);
  struct stat st;
  ASSERT_EQ(stat((dir / "copy.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1100000000);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(ReadFile(dir / "copy.dat"), std::string(5000, 'c'));
  // The target is there from the first copy, so the exclusive mode must refuse it.
  EXPECT_EQ(CopyFileToFile((dir / "src.dat").c_str(), (dir / "copy.dat").c_str(), true), kDefsFileExists);
  EXPECT_EQ(CopyFileToFile((dir / "none").c_str(), (dir / "x").c_str()), kDefsFileOpen);

  ASSERT_EQ(DefsMakeDirectory((dir / "sub").c_str()), kDefsFileOk);
  EXPECT_EQ(DefsMakeDirectory((dir / "no/such/parent").c_str()), kDefsFileNoDir);
  EXPECT_EQ(CopyFileToDir((dir / "src.dat").c_str(), (dir / "sub").c_str()), kDefsFileOk);
  EXPECT_EQ(CopyFileToDirFile((dir / "src.dat").c_str(), (dir / "sub").c_str(), "named"), kDefsFileOk);
  // The copy is written as src.tmp and renamed to src.new; the checks below want the second and
  // not the first.
  EXPECT_EQ(CopyFileToDirExtRename((dir / "src.dat").c_str(), (dir / "sub").c_str(), "tmp", "new"), kDefsFileOk);
  EXPECT_EQ(ReadFile(dir / "sub/src.dat").size(), 5000u);
  EXPECT_EQ(ReadFile(dir / "sub/named").size(), 5000u);
  EXPECT_EQ(ReadFile(dir / "sub/src.new").size(), 5000u);
  EXPECT_FALSE(testkit::FileExists(dir / "sub/src.tmp"));
}

TEST(DefsFiles, RenameOver) {
  vetest::Scratch dir;
  WriteFile(dir / "a", "new");
  // Mode 0400 makes the target read-only, which must not stop the replacement.
  WriteFile(dir / "b", "old", 0400);
  EXPECT_EQ(RenameOver((dir / "a").c_str(), (dir / "b").c_str(), false), kDefsFileOk);
  EXPECT_EQ(ReadFile(dir / "b"), "new");
  EXPECT_EQ(RenameOver((dir / "missing").c_str(), (dir / "b").c_str(), false), kDefsFileRename);
}

TEST(DefsFiles, VersionOfASetDirectory) {
  vetest::Scratch dir;
  std::string set = vetest::MakeSet(dir.path(), "20240131", 3, false);
  // (124 - 98) << 18 | 1 << 14 | 31 << 9 | 3
  EXPECT_EQ(DefsVersionOfDirectory(set.c_str()), (26u << 18) | (1u << 14) | (31u << 9) | 3u);
  // The scratch directory holds the set but is not one itself, so no version is found.
  EXPECT_EQ(DefsVersionOfDirectory(dir.path().c_str()), 0u);
  const uint8_t bad[12] = {'X', 'O', 'R', 'V'};
  EXPECT_EQ(DefsVersionFromHeader(bad), 0u);
}

}  // namespace
