// The engine's working directory: private (mode 0700, root's) under a
// parent only root may write; what earlier runs left is removed; a parent
// that others may write, or where nothing can be made, gives no directory
// and says why. Removal never follows a link.
#include "daemon/core/workdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testkit/process.h"

namespace {

class WorkDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/workdir-test-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
  }
  void TearDown() override { testkit::Run({"rm", "-rf", base_}); }
  std::string base_;
};

TEST_F(WorkDirectory, MadePrivateUnderARootOnlyParent) {
  const std::string parent = base_ + "/korvalis";
  // Left by an earlier run, and someone else's file beside them.
  testkit::MakeDirs(parent + "/engine-old1/I2_MERV.TMP/dec", 0700);
  testkit::WriteFile(parent + "/engine-old1/I2_MERV.TMP/dec/member", "x");
  testkit::WriteFile(parent + "/other", "kept");
  chmod(parent.c_str(), 0700);
  std::string path, reason;
  int fd = -1;
  ASSERT_TRUE(MakeEngineWorkDirectory(parent.c_str(), &path, &fd, &reason)) << reason;
  EXPECT_EQ(path.rfind(parent + "/engine-", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  EXPECT_FALSE(testkit::FileExists(parent + "/engine-old1"));
  EXPECT_TRUE(testkit::FileExists(parent + "/other"));

  // A second run's directory is another one.
  std::string second;
  ASSERT_TRUE(MakeEngineWorkDirectory(parent.c_str(), &second, &fd, &reason)) << reason;
  close(fd);
  EXPECT_NE(second, path);
  EXPECT_FALSE(testkit::FileExists(path));
}

TEST_F(WorkDirectory, NoneWhereOthersMayWriteOrNothingCanBeMade) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* why;
  } cases[] = {
      {"world-writable", 01777, 0, "must belong to root and must not be writable by others"},
      {"group-writable", 0770, 0, "must belong to root and must not be writable by others"},
      {"another owner", 0700, 65534, "must belong to root and must not be writable by others"},
  };
  for (const Case& c : cases) {
    const std::string parent = base_ + "/" + c.name;
    testkit::MakeDirs(parent, 0700);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
    std::string path, reason;
    int fd = -1;
    EXPECT_FALSE(MakeEngineWorkDirectory(parent.c_str(), &path, &fd, &reason)) << c.name;
    EXPECT_NE(reason.find(c.why), std::string::npos) << c.name << ": " << reason;
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(fd, -1);
  }
  // A link in place of the parent is not followed.
  ASSERT_EQ(symlink(base_.c_str(), (base_ + "/link").c_str()), 0);
  std::string path, reason;
  int fd = -1;
  EXPECT_FALSE(MakeEngineWorkDirectory((base_ + "/link").c_str(), &path, &fd, &reason));
  EXPECT_NE(reason.find("is not a directory"), std::string::npos) << reason;
}

TEST_F(WorkDirectory, RemovalNeverFollowsALink) {
  testkit::MakeDirs(base_ + "/victim", 0700);
  testkit::WriteFile(base_ + "/victim/keep", "x");
  testkit::MakeDirs(base_ + "/tree/sub", 0700);
  ASSERT_EQ(symlink((base_ + "/victim").c_str(), (base_ + "/tree/sub/link").c_str()), 0);
  int fd = open(base_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(RemoveDirectoryTree(fd, "tree"));
  close(fd);
  EXPECT_FALSE(testkit::FileExists(base_ + "/tree"));
  EXPECT_TRUE(testkit::FileExists(base_ + "/victim/keep"));
}

}  // namespace
