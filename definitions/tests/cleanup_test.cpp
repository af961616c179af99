// Store clean-up of temporary directories and set files: age limit, markers,
// and links planted in the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "definitions/defutils.h"
#include "definitions/tests/storefixture.h"

namespace {

using deftest::Exists;
using deftest::Write;

TEST(StoreCleanup, ObsoleteTempDirectoriesGoAndLinksAreNotFollowed) {
  deftest::Installation install;
  CDefUtils utils(install.config.c_str());
  ASSERT_NE(utils.DefsDir(), nullptr);
  std::string defs = utils.DefsDir();
  std::string outside = install.scratch / "outside";
  std::filesystem::create_directories(outside);
  Write(outside + "/keep.dat", "outside the store");
  struct Case {
    const char* name;
    time_t age;
    bool gone;
  };
  // The first two ages lie close on either side of the limit, so a small shift of it in either
  // direction shows up here.
  const Case cases[] = {{"tmpfresh", 1790, false}, {"tmpold", 1810, true}, {"tmpvery", 86400, true}};
  for (const Case& c : cases) {
    std::string dir = defs + "/" + c.name;
    std::filesystem::create_directories(dir + "/sub");
    Write(dir + "/sub/x.dat", "x");
    // Comes after the contents are made, because creating sub would give the directory a new
    // modification time.
    deftest::Age(dir, c.age);
  }
  // The link carries the tmp prefix of the directories above, so its name alone does not keep it
  // out of the clean-up.
  ASSERT_EQ(symlink(outside.c_str(), (defs + "/tmplink").c_str()), 0);
  struct stat st;
  // lstat looks at the link itself; stat would report on the directory it leads to.
  ASSERT_EQ(lstat((defs + "/tmplink").c_str(), &st), 0);

  utils.CleanupObsoleteTempDirs();
  for (const Case& c : cases) EXPECT_EQ(Exists(defs + "/" + c.name), !c.gone) << c.name;
  EXPECT_TRUE(Exists(outside + "/keep.dat"));
  EXPECT_EQ(lstat((defs + "/tmplink").c_str(), &st), 0);
}

TEST(StoreCleanup, DeleteAllDefsKeepsTheLockAndWantsMarkers) {
  deftest::Installation install;
  CDefUtils utils(install.config.c_str());
  std::string dir = std::string(utils.DefsDir()) + "/20240101.001";
  std::filesystem::create_directories(dir + "/sub");
  Write(dir + "/other.dat", "x");
  Write(dir + "/inlock.dat", "");
  // The refused call must also leave the files alone, which the next line checks. Adding
  // virscan1.dat is the one change before the same call succeeds.
  EXPECT_FALSE(utils.DeleteAllDefs(dir.c_str(), true)) << "no marker file";
  EXPECT_TRUE(Exists(dir + "/other.dat"));
  Write(dir + "/virscan1.dat", "defs");
  EXPECT_TRUE(utils.DeleteAllDefs(dir.c_str(), true));
  EXPECT_FALSE(Exists(dir + "/other.dat"));
  EXPECT_FALSE(Exists(dir + "/virscan1.dat"));
  EXPECT_TRUE(Exists(dir + "/inlock.dat"));
  // Deleting the set removes its files but leaves the directory tree, here the empty sub.
  EXPECT_TRUE(Exists(dir + "/sub"));
}

}  // namespace
