/*
 * Checks which files get a lock before a scan, what a lock attempt returns, and the helpers for
 * engine interfaces and archive members, with a real file in a fresh directory for the lock cases.
 */
#include "daemon/scan/perfilescan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class ScratchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/perfilescanXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/target.bin";
    const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST(PerFileScan, LockRules) {
  EXPECT_TRUE(NeedsScanLock(true, kAccessLockRequested, 0644));
  EXPECT_FALSE(NeedsScanLock(true, 0, 02644));  // on access only the access flag counts
  EXPECT_TRUE(NeedsScanLock(false, 0, 02644));  // set-group-id without group execute
  // 02654 has the group execute bit (010), so the same set-group-id bit no longer asks for a lock.
  EXPECT_FALSE(NeedsScanLock(false, 0, 02654));
  EXPECT_FALSE(NeedsScanLock(false, kAccessLockRequested, 0644));
}

TEST_F(ScratchFile, LockTakenAndRefusedWhileAWriterHoldsOne) {
  int fd = -1;
  ASSERT_EQ(LockFileForScan(path_.c_str(), &fd), 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  // A conflicting write lock held through another open file description.
  const int writer = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Zeroed start and length make the lock cover the whole file, and Linux requires l_pid to be 0
  // for this kind of lock.
  struct flock w = {};
  w.l_type = F_WRLCK;
  w.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &w), 0);
  // The odd starting value shows that a refused lock sets the descriptor to -1 itself.
  fd = 123;
  EXPECT_EQ(LockFileForScan(path_.c_str(), &fd), kScanNotLocked);
  EXPECT_EQ(fd, -1);
  close(writer);
}

TEST_F(ScratchFile, UnopenablePathIsScannedWithoutLock) {
  int fd = 123;
  // Success does not imply a descriptor: callers have to check for -1.
  EXPECT_EQ(LockFileForScan((dir_ + "/missing").c_str(), &fd), 0);
  EXPECT_EQ(fd, -1);
}

TEST(PerFileScan, InterfaceMembersAndArchiveText) {
  EXPECT_TRUE(KnownEngineInterface(1196));
  EXPECT_TRUE(KnownEngineInterface(1192));
  EXPECT_FALSE(KnownEngineInterface(1200));
  EXPECT_EQ(MembersAdded(true, 5), 4u);  // a container of five members
  EXPECT_EQ(MembersAdded(true, 0), 0u);
  EXPECT_EQ(MembersAdded(false, 5), 0u);
  EXPECT_EQ(ArchiveMemberText("/srv/a.zip", "b.exe"), "/srv/a.zip(b.exe)");
  // Uncut, the text would have 9000 + 3 = 9003 characters.
  EXPECT_EQ(ArchiveMemberText(std::string(9000, 'a').c_str(), "m").size(), 8201u);
}

}  // namespace
