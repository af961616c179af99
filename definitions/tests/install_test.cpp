// Integrating sets without the authenticity check (the checked roads run
// end to end in install_e2e.cpp): names, copying and moving, the newest set
// and its trigger file, and what is left when a step fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "definitions/defutils.h"
#include "definitions/storefs.h"
#include "definitions/tests/storefixture.h"

namespace {

namespace fs = std::filesystem;
using deftest::Exists;
using deftest::Installation;
using deftest::Read;
using deftest::Write;

// A set outside the store, as an update leaves it in a directory.
std::string SetOutside(const Installation& inst, const std::string& name) {
  std::string made = inst.AddSet(name);
  std::string outside = inst.scratch / ("src-" + name);
  fs::rename(made, outside);
  return outside;
}

std::string CurDefs(const Installation& inst) {
  std::string text = Read(inst.defs + "/definfo.dat");
  std::smatch m;
  return std::regex_search(text, m, std::regex("CurDefs=([^\n]*)")) ? m[1].str() : "";
}

TEST(Integration, NewSetsGetTheirDirectoryAndBecomeNewest) {
  Installation inst;
  fs::create_directories(inst.defs);
  chmod(inst.defs.c_str(), 0770);
  const std::string src = SetOutside(inst, "20240105.002");
  Write(src + "/old.tmp", "left over");
  Write(src + "/catalog.dat", Read(src + "/catalog.dat") + "[Cleanup Files]\n*.tmp\n");
  CDefUtils du(inst.config.c_str());

  ASSERT_EQ(du.IntegrateDefs(src.c_str(), 0, false, false, nullptr), DU_S_OK);
  const std::string dest = inst.defs + "/20240105.002";
  EXPECT_STREQ(du.InstalledDefsDir(), dest.c_str());
  EXPECT_TRUE(Exists(dest + "/virscan1.dat"));
  EXPECT_FALSE(Exists(dest + "/old.tmp")) << "[Cleanup Files] of a new directory are deleted";
  EXPECT_TRUE(Exists(src + "/virscan1.dat")) << "a copy leaves the source";
  EXPECT_EQ(CurDefs(inst), "20240105.002");
  // A definfo.dat made here follows the store's group and mode rule; the
  // trigger file is new and empty.
  struct stat st;
  ASSERT_EQ(stat((inst.defs + "/definfo.dat").c_str(), &st), 0);
  gid_t group = 0;
  ASSERT_TRUE(defstore::LookupGroup("avdefs", &group));
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(Read(inst.defs + "/newdefs-trigger/trigger.dat"), "");

  // The unique flag on an existing name: name, "_" and hexadecimal, kept by
  // later sweeps; the unused set it replaced as newest goes.
  ASSERT_EQ(du.IntegrateDefs(src.c_str(), 0, false, true, nullptr), DU_S_OK);
  const std::string unique = CurDefs(inst);
  EXPECT_TRUE(std::regex_match(unique, std::regex("20240105\\.002_[0-9a-f]{1,3}"))) << unique;
  EXPECT_TRUE(du.CleanupUnusedDefSets());
  EXPECT_TRUE(Exists(inst.defs + "/" + unique + "/virscan1.dat"));
  EXPECT_FALSE(Exists(dest));

  // Moving: the source directory becomes the set.
  const std::string moved = SetOutside(inst, "20240106.001");
  ASSERT_EQ(du.IntegrateDefs(moved.c_str(), 0, true, false, nullptr), DU_S_OK);
  EXPECT_FALSE(Exists(moved));
  EXPECT_TRUE(Exists(inst.defs + "/20240106.001/virscan1.dat"));
  EXPECT_EQ(CurDefs(inst), "20240106.001");

  // Without the check nothing is judged: reverting changes nothing.
  EXPECT_TRUE(du.RevertDefs());
  EXPECT_EQ(CurDefs(inst), "20240106.001");
}

// A moved set gets the store's group and mode, file by file. A file in it
// with a second name (a hard link a member of the group planted while the
// set was being written) may be any file of the system: it keeps its owner,
// group and mode.
TEST(Integration, AMovedSetNeverGivesAwayAFileWithASecondName) {
  Installation inst;
  fs::create_directories(inst.defs);
  chmod(inst.defs.c_str(), 0770);
  const std::string precious = inst.scratch / "precious";
  Write(precious, "root's own");
  ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
  const std::string moved = SetOutside(inst, "20240108.001");
  ASSERT_EQ(link(precious.c_str(), (moved + "/extra.dat").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(precious.c_str(), &before), 0);
  CDefUtils du(inst.config.c_str());
  ASSERT_EQ(du.IntegrateDefs(moved.c_str(), 0, true, false, nullptr), DU_S_OK);
  EXPECT_EQ(CurDefs(inst), "20240108.001");
  struct stat after;
  ASSERT_EQ(stat(precious.c_str(), &after), 0);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(precious), "root's own");
}

TEST(Integration, ACopyIntoAnExistingDirectoryKeepsItWhenItFails) {
  Installation inst;
  const std::string src = SetOutside(inst, "20240107.001");
  const std::string existing = inst.AddSet("20240107.001");
  inst.SetNewest("20240107.001");
  // The copy of this file fails: a directory of that name is in the way.
  Write(src + "/more.dat", "more");
  fs::create_directories(existing + "/more.dat");
  CDefUtils du(inst.config.c_str());
  EXPECT_EQ(du.IntegrateDefs(src.c_str(), 0, false, false, nullptr), DU_E_FILE_COPY);
  EXPECT_TRUE(Exists(existing + "/virscan1.dat"));
  EXPECT_EQ(CurDefs(inst), "20240107.001");

  // A source without a readable date cannot be named.
  const std::string undated = inst.scratch / "undated";
  fs::create_directories(undated);
  Write(undated + "/virscan1.dat", "no header");
  EXPECT_EQ(du.IntegrateDefs(undated.c_str(), 0, false, false, nullptr), DU_E_GENERAL);
}

TEST(Integration, WillIntegrateOnlyANewerCompleteSet) {
  Installation inst;
  inst.AddSet("20240110.001");
  inst.SetNewest("20240110.001");
  CDefUtils du(inst.config.c_str());
  bool will = true;
  const std::string older = SetOutside(inst, "20240109.001");
  EXPECT_TRUE(du.WillIntegrateDir(older.c_str(), &will));
  EXPECT_FALSE(will);
  const std::string newer = SetOutside(inst, "20240111.001");
  EXPECT_TRUE(du.WillIntegrateDir(newer.c_str(), &will));
  EXPECT_TRUE(will);
  fs::remove(newer + "/virscan1.dat");
  Write(newer + "/catalog.dat", "[verInfo]\nDate=20240111.001\n\n[Files]\nvirscan1.dat\n");
  EXPECT_FALSE(du.WillIntegrateDir(newer.c_str(), &will));
  EXPECT_EQ(du.m_LastResult, DU_E_MISSING_FILES);
  EXPECT_FALSE(will);
  EXPECT_FALSE(du.WillIntegrateDir("", &will));
  EXPECT_EQ(du.m_LastResult, DU_E_INVALID_PARAMETER);
}

}  // namespace
