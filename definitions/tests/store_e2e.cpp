// The definitions store at the installation's fixed places, with sets
// written by mkdefs: the product configuration file names the base
// directory, applications register and leave, and the last one to leave
// takes the store with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "testkit/process.h"

namespace store_e2e {
namespace {

constexpr char kBase[] = "/opt/Korvalis";
constexpr char kStoreDefs[] = "/opt/Korvalis/virusdefs";

void MakeSet(const std::string& date, const std::string& revision) {
  std::string dir = std::string(kStoreDefs) + "/" + date + "." + revision;
  testkit::RunResult r = testkit::Run(
      {testkit::ProgramPath("mkdefs"), "--eicar", "--date", date, "--revision", std::to_string(std::stoi(revision)), dir});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(StoreE2E, ProductConfigurationAndMkdefsSets) {
  testkit::WriteFile("/etc/Korvalis.conf", std::string("[Korvalis Shared]\nBaseDir=") + kBase + "\n");
  testkit::MakeDirs(kBase);
  testkit::WriteFile("/etc/korv-defutils.conf", "[korvdata-shareddefs-microdefs]\nLastBinUpdate=1\n");
  // The named configuration file does not exist: the product file is used.
  CDefUtils scanner("/etc/korvalis/defutils.conf");
  ASSERT_NE(scanner.DefsDir(), nullptr);
  EXPECT_EQ(std::string(scanner.DefsDir()), kStoreDefs);
  EXPECT_TRUE(scanner.UsingDefaultConfig());
  EXPECT_EQ(scanner.UtilitiesConfigFile(), "/etc/korv-defutils.conf");

  MakeSet("20240130", "001");
  MakeSet("20240131", "003");
  testkit::WriteFile(std::string(kStoreDefs) + "/definfo.dat", "[DefDates]\nCurDefs=20240131.003\n");
  testkit::WriteFile(std::string(kStoreDefs) + "/usage.dat", "[20240130.001]\nscanner=1\n");

  // The header mkdefs wrote dates the set when its catalog has no date.
  std::filesystem::remove(std::string(kStoreDefs) + "/20240131.003/catalog.dat");
  uint16_t y = 0, m = 0, d = 0;
  uint32_t rev = 0;
  ASSERT_TRUE(scanner.GetNewestDefsDate(&y, &m, &d, &rev));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240131);
  EXPECT_EQ(rev, 3u);
  EXPECT_TRUE(scanner.DefsAreAboveMinimumSequenceNumber((std::string(kStoreDefs) + "/20240131.003").c_str(), 240131003));

  ASSERT_TRUE(scanner.InitWindowsApp("scanner"));
  char dir[kDuPathSize];
  bool changed = false;
  ASSERT_TRUE(scanner.UseNewestDefs(dir, sizeof dir, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(std::string(dir), std::string(kStoreDefs) + "/20240131.003");
  EXPECT_FALSE(testkit::FileExists(std::string(kStoreDefs) + "/20240130.001"));

  CDefUtils tool("/etc/korvalis/defutils.conf");
  ASSERT_TRUE(tool.InitWindowsApp("tool"));
  ASSERT_TRUE(tool.UseNewestDefs(nullptr));
  ASSERT_TRUE(tool.StopUsingDefs());
  EXPECT_TRUE(testkit::FileExists(std::string(kStoreDefs) + "/20240131.003/virscan1.dat"));
  ASSERT_TRUE(scanner.StopUsingDefs());
  EXPECT_FALSE(testkit::FileExists(kStoreDefs));
  EXPECT_FALSE(testkit::FileExists("/etc/korv-defutils.conf"));  // its last section went with the store
  EXPECT_TRUE(testkit::FileExists(kBase));
}

}  // namespace
}  // namespace store_e2e
