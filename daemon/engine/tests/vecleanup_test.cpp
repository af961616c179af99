/*
 * Exercises directory clean-up and the directory trust test on real files, with a scratch
 * directory for each test. Clean-up is judged by what remains on disk afterwards, so each step
 * builds on the state left by the one before. Symbolic links get a test of their own, because
 * following one would delete files outside the directory being cleared.
 */
#include "daemon/engine/vecleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/engine/tests/ve_testutil.h"

namespace {

using testkit::FileExists;
using testkit::MakeDirs;
using testkit::WriteFile;

TEST(Cleanup, DeleteFilesClearsTheDirectoryAndItsWildSubdirectory) {
  vetest::Scratch dir;
  std::string t = dir / "tmp";
  MakeDirs(t + "/Wild");
  WriteFile(t + "/a-name-longer-than-thirteen-characters.dat", "x");
  WriteFile(t + "/Wild/w1", "x");
  DeleteFiles(t.c_str(), nullptr, false);
  EXPECT_FALSE(FileExists(t + "/a-name-longer-than-thirteen-characters.dat"));
  EXPECT_FALSE(FileExists(t + "/Wild"));
  EXPECT_TRUE(FileExists(t));
  MakeDirs(t + "/keep");
  DeleteFiles(t.c_str(), nullptr, true);
  EXPECT_TRUE(FileExists(t));  // a subdirectory is left, so the directory stays
  rmdir((t + "/keep").c_str());
  // The second argument names a child of the first, so this call reaches the same tmp directory,
  // now empty and therefore removable.
  DeleteFiles(dir.path().c_str(), "tmp", true);
  EXPECT_FALSE(FileExists(t));
}

TEST(Cleanup, LinksAreRemovedNotFollowed) {
  vetest::Scratch dir;
  MakeDirs(dir / "victim");
  WriteFile(dir / "victim/file", "keep");
  MakeDirs(dir / "tmp");
  ASSERT_EQ(symlink((dir / "victim/file").c_str(), (dir / "tmp/link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "tmp/Wild").c_str()), 0);
  DeleteFiles((dir / "tmp").c_str(), nullptr, false);
  EXPECT_TRUE(FileExists(dir / "victim/file"));
  struct stat st;
  // lstat examines the link itself, so it fails only once the link is gone, whatever became of its
  // target.
  EXPECT_NE(lstat((dir / "tmp/link").c_str(), &st), 0);
  // A directory that is itself a link is not cleared through it.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "alias").c_str()), 0);
  DeleteFiles((dir / "alias").c_str(), nullptr, true);
  EXPECT_TRUE(FileExists(dir / "victim/file"));
}

TEST(Cleanup, TrustedDirectories) {
  vetest::Scratch dir;
  EXPECT_TRUE(EnsureTrustedDirectory((dir / "t").c_str()));
  struct stat st;
  ASSERT_EQ(stat((dir / "t").c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner-only access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(EnsureTrustedDirectory((dir / "t").c_str()));
  ASSERT_EQ(symlink((dir / "t").c_str(), (dir / "l").c_str()), 0);
  EXPECT_FALSE(IsTrustedDirectory((dir / "l").c_str()));
  EXPECT_FALSE(EnsureTrustedDirectory((dir / "l").c_str()));
  WriteFile(dir / "f", "");
  EXPECT_FALSE(EnsureTrustedDirectory((dir / "f").c_str()));
  MakeDirs(dir / "other");
  // Giving a directory to another user needs root privileges; without them the test stops here.
  ASSERT_EQ(chown((dir / "other").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(IsTrustedDirectory((dir / "other").c_str()));
}

}  // namespace
