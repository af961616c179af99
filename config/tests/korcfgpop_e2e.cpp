// korcfgpop with its real paths: seeding the database while the service is
// stopped, and refusing while it runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "base/registry/registry.h"
#include "config/tests/servicefixture.h"

namespace {

using testkit::RunResult;

const char kSettings[] = "/opt/kortest/settings.txt";
const char kRefusal[] = "Korvalis configuration service is active,\nplease shut it down before running korcfgpop\n";

class Korcfgpop : public ServiceTest {
 protected:
  void SetUp() override {
    testkit::MakeDirs("/opt/kortest", 0755);
    testkit::MakeDirs("/etc/korvalis/bex", 0700);
  }

  static std::string ListAll() {
    RunResult r = Tool("korcfg", {"-r", "list", "-k", "*"});
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(Korcfgpop, SeedsTheStoppedService) {
  testkit::WriteFile(kSettings,
                     "!KEY!=Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults\n"
                     "Depth=D3\n"
                     "!KEY!=Korvalis Bexguard\\AV\\LocalScans\\ClientServerScheduledScan_1\n"
                     "Name=Snightly\n"
                     "!KEY!=Korvalis Bexguard\\AV\\LocalScans\\ClientServerScheduledScan_1\\Paths\n"
                     "Mask=B00FF\n"
                     "Bad=Q\n");
  RunResult r = Tool("korcfgpop", {kSettings});
  // The good lines are applied to the new database; the bad one is reported
  // and fails the run.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error at line 7: unrecognized value type Q\n");

  StartService();
  EXPECT_EQ(ListAll(),
            "\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults\\Depth\t3\tREG_DWORD\n"
            "[\\Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults]\n"
            "[\\Korvalis Bexguard\\AV\\LocalScans]\n"
            "\\Korvalis Bexguard\\AV\\Custom Tasks\\ClientServerScheduledScan_1\\Paths\\Mask\t00FF\tREG_BINARY\n"
            "[\\Korvalis Bexguard\\AV\\Custom Tasks\\ClientServerScheduledScan_1\\Paths]\n"
            "\\Korvalis Bexguard\\AV\\Custom Tasks\\ClientServerScheduledScan_1\\Depth\t3\tREG_DWORD\n"
            "\\Korvalis Bexguard\\AV\\Custom Tasks\\ClientServerScheduledScan_1\\Name\tnightly\tREG_SZ\n"
            "[\\Korvalis Bexguard\\AV\\Custom Tasks\\ClientServerScheduledScan_1]\n"
            "[\\Korvalis Bexguard\\AV\\Custom Tasks]\n"
            "[\\Korvalis Bexguard\\AV]\n"
            "[\\Korvalis Bexguard]\n");

  // While the service runs nothing is touched, even without a file.
  r = Tool("korcfgpop", {"/opt/kortest/none"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, kRefusal);

  // A second import into the existing database loads it normally.
  StopService();
  testkit::WriteFile(kSettings, "!KEY!=Korvalis Bexguard\\AV\nMore=D1\n");
  EXPECT_EQ(Tool("korcfgpop", {kSettings}).status, 0);
  // A settings file that cannot be read fails the run and leaves the
  // database as it was.
  const std::string database = testkit::ReadFile("/etc/korvalis/bex/QVREGDB.DAT");
  r = Tool("korcfgpop", {"/opt/kortest/none"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening input file /opt/kortest/none: 2 (No such file or directory)\n");
  r = Tool("korcfgpop", {"/opt/kortest"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error opening input file /opt/kortest: 21 (Is a directory)\n");
  EXPECT_EQ(testkit::ReadFile("/etc/korvalis/bex/QVREGDB.DAT"), database);
  StartService();
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "Korvalis Bexguard\\AV", &key), 0);
  DWORD n = 0, size = 4;
  EXPECT_EQ(RegQueryValueExUtf8(key, "More", nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size), 0);
  EXPECT_EQ(n, 1u);
}

TEST_F(Korcfgpop, AFailedSaveIsReported) {
  // The database directory cannot be made: a file holds its name.
  rmdir("/etc/korvalis/bex");
  testkit::WriteFile("/etc/korvalis/bex", "");
  testkit::WriteFile(kSettings, "!KEY!=K\nV=D1\n");
  RunResult r = Tool("korcfgpop", {kSettings});
  EXPECT_EQ(r.status, 1016 % 256);
  EXPECT_TRUE(r.err.ends_with("Error saving settings database: 1016\n")) << r.err;
}

TEST_F(Korcfgpop, HelpAndVersion) {
  RunResult r = Tool("korcfgpop", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: "), std::string::npos);
  EXPECT_NE(r.out.find("Exit status: "), std::string::npos);
  r = Tool("korcfgpop", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("korcfgpop (Korvalis) ", 0), 0u) << r.out;
}

TEST_F(Korcfgpop, Usage) {
  for (auto args : {std::vector<std::string>{}, {""}, {"a", "b"}}) {
    RunResult r = Tool("korcfgpop", args);
    EXPECT_EQ(r.status, 255);
    std::string program = testkit::ProgramPath("korcfgpop");
    EXPECT_EQ(r.out, program + ": Settings population utility for Korvalis AntiVirus\nUsage: " + program +
                         " <settings file to import>\n\n");
  }
}

}  // namespace

// The file korcfgpop writes carries the checksum korcfgd checks: a damaged
// database (every copy of it) is named with its cause and nothing is
// written; with a good copy the import goes on over that copy, and says so.
TEST_F(Korcfgpop, ADamagedDatabaseIsNamedAndNotWrittenOver) {
  const std::string dir = "/etc/korvalis/bex/";
  testkit::WriteFile(kSettings, "!KEY!=Korvalis Bexguard\\AV\nHome Directory=S/var/log/vel\n");
  ASSERT_EQ(Tool("korcfgpop", {kSettings}).status, 247);  // a new database
  ASSERT_EQ(Tool("korcfgpop", {kSettings}).status, 0);    // loaded: its copy made
  std::string file = testkit::ReadFile(dir + "QVREGDB.DAT");
  ASSERT_EQ(file.compare(file.size() - 40, 8, std::string("QVDG\0\0\0\1", 8)), 0) << "no checksum trailer";
  std::string saved = testkit::ReadFile(dir + "QVREGDB.SAV");
  file[file.find("/var/log/vel") + 9] ^= 1;  // "vel" -> "wel"
  testkit::WriteFile(dir + "QVREGDB.DAT", file, 0600);
  testkit::WriteFile(dir + "QVREGDB.SAV", saved.substr(0, 10), 0600);
  testkit::WriteFile(dir + "QVREGDB.BAK", "", 0600);

  RunResult r = Tool("korcfgpop", {kSettings});
  EXPECT_EQ(r.status, 241);  // 1009
  EXPECT_NE(r.err.find("korcfgpop: settings file " + dir +
                       "QVREGDB.DAT refused: its checksum does not match its contents (the file was changed or "
                       "damaged)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("korcfgpop: settings file " + dir + "QVREGDB.SAV refused: its key table is cut off"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("korcfgpop: settings file " + dir + "QVREGDB.BAK refused: it is empty"), std::string::npos)
      << r.err;
  EXPECT_TRUE(testkit::ReadFile(dir + "QVREGDB.DAT") == file) << "the damaged database was written over";
  EXPECT_FALSE(testkit::FileExists(dir + "QVREGDB.000"));

  testkit::WriteFile(dir + "QVREGDB.SAV", saved, 0600);
  r = Tool("korcfgpop", {kSettings});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("korcfgpop: loaded the newest good copy " + dir + "QVREGDB.SAV"), std::string::npos) << r.err;
  EXPECT_TRUE(testkit::ReadFile(dir + "QVREGDB.000") == file) << "the damaged database is not kept";
  StartService();
  EXPECT_NE(ListAll().find("Home Directory\t/var/log/vel\tREG_SZ"), std::string::npos);
}
