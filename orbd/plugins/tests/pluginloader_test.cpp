// The plug-in directory scan and the trust check of plug-in files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "orbd/plugins/pluginmanager.h"

namespace {

class PluginDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the generated name in place of the X characters.
    char dir[] = "/tmp/orbplgXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // One level below the temporary root, which leaves room for files outside the plug-in
    // directory that TearDown still removes.
    dir_ = root_ + "/plugins";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { (void)system(("rm -rf " + root_).c_str()); }
  void File(const std::string& path, mode_t mode = 0644) {
    { std::ofstream(path) << "x"; }
    // Set explicitly because the umask may strip write bits at creation; the stream is already
    // closed by its own block.
    chmod(path.c_str(), mode);
  }
  std::string root_, dir_;
};

TEST_F(PluginDirTest, OnlyRegularFilesNamedDotPlgAreFound) {
  File(dir_ + "/a.plg");
  ASSERT_EQ(symlink((dir_ + "/a.plg").c_str(), (dir_ + "/b.plg").c_str()), 0);
  // Each entry from here on fails one rule: a directory, a bare extension, capital letters, a
  // trailing character, a dangling link.
  ASSERT_EQ(mkdir((dir_ + "/c.plg").c_str(), 0755), 0);
  File(dir_ + "/.plg");
  File(dir_ + "/D.PLG");
  File(dir_ + "/e.plg~");
  ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (dir_ + "/f.plg").c_str()), 0);
  orb::PluginDir scan(dir_, ".plg");
  ASSERT_TRUE(scan.Scan());
  std::vector<std::string> found = scan.files();
  // readdir promises no order, so the result is sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{dir_ + "/a.plg", dir_ + "/b.plg"}));
  EXPECT_EQ(scan.count(), 2);
  orb::PluginDir missing(root_ + "/none", ".plg");
  EXPECT_FALSE(missing.Scan());
}

TEST_F(PluginDirTest, OnlyRootOwnedFilesNobodyElseCanWriteAreTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  File(dir_ + "/good.plg", 0755);
  File(dir_ + "/group.plg", 0775);
  File(dir_ + "/others.plg", 0757);
  File(root_ + "/outside.plg", 0755);
  ASSERT_EQ(symlink((root_ + "/outside.plg").c_str(), (dir_ + "/out.plg").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/good.plg").c_str(), (dir_ + "/alias.plg").c_str()), 0);
  File(dir_ + "/nobody.plg", 0755);
  // The mode equals that of good.plg, so only the owner can cause the refusal.
  ASSERT_EQ(chown((dir_ + "/nobody.plg").c_str(), 65534, 65534), 0);
  EXPECT_EQ(orb::CheckPluginTrust(dir_, dir_ + "/good.plg"), "");
  EXPECT_EQ(orb::CheckPluginTrust(dir_, dir_ + "/alias.plg"), "");
  EXPECT_NE(orb::CheckPluginTrust(dir_, dir_ + "/group.plg"), "");
  EXPECT_NE(orb::CheckPluginTrust(dir_, dir_ + "/others.plg"), "");
  EXPECT_NE(orb::CheckPluginTrust(dir_, dir_ + "/out.plg"), "");
  EXPECT_NE(orb::CheckPluginTrust(dir_, dir_ + "/nobody.plg"), "");
  // Done last, since from here every file in the directory is refused.
  chmod(dir_.c_str(), 0775);
  EXPECT_NE(orb::CheckPluginTrust(dir_, dir_ + "/good.plg"), "") << "a directory others can write";
}

}  // namespace
