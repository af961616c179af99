// The utilities object: construction, directory resolution, log and results.
#include "definitions/defutils.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "definitions/storefs.h"
#include "definitions/tests/storefixture.h"

namespace {

using deftest::Installation;

// On failure the calling test is marked as failed and goes on with group 0, since a fatal
// assertion cannot be used in a function that returns a value.
gid_t DefsGroup() {
  gid_t gid = 0;
  EXPECT_TRUE(defstore::LookupGroup("avdefs", &gid)) << "the system group avdefs is missing";
  return gid;
}

class Collector : public CDefUtils::CLogCallback {
 public:
  // Keeps a copy of the text, so the tests do not depend on the pointer after the call.
  void OnLogMessage(const char* line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(DefUtilsObject, ConstructionCreatesDefinitionsDirectory) {
  Installation inst;
  // Has to come before the object is built, because the constructor creates the definitions
  // directory and takes its mode from this one.
  chmod(inst.base.c_str(), 0750);
  CDefUtils du(inst.config.c_str());
  EXPECT_EQ(du.m_LastResult, DU_S_OK);
  ASSERT_NE(du.DefsDir(), nullptr);
  EXPECT_EQ(std::string(du.DefsDir()), inst.defs);
  EXPECT_FALSE(du.UsingDefaultConfig());
  struct stat st;
  ASSERT_EQ(stat(inst.defs.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, DefsGroup());
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // the parent's mode
  char base[kDuPathSize] = "";
  EXPECT_TRUE(du.GetTopLevelDefinitionsDir(base, sizeof base));
  EXPECT_EQ(std::string(base), inst.base);
}

TEST(DefUtilsObject, TypedStoreAndKnownTypes) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  // The type is folded to small letters for the directory name, and IsKnownDefsType ignores case
  // too. bar has not been initialised, so it is unknown.
  ASSERT_TRUE(du.InitBase("Foo"));
  EXPECT_EQ(std::string(du.DefsDir()), inst.base + "/korvdata/foo");
  EXPECT_TRUE(deftest::Exists(inst.base + "/korvdata/foo/newdefs-trigger"));
  EXPECT_TRUE(du.IsKnownDefsType("FOO"));
  EXPECT_FALSE(du.IsKnownDefsType("bar"));
  // virusdefs, in any case, has its own place and does not go below korvdata.
  ASSERT_TRUE(du.InitBase("VirusDefs"));
  EXPECT_EQ(std::string(du.DefsDir()), inst.defs);
  // A type names one directory of the store, nothing outside it.
  EXPECT_FALSE(du.InitBase("../../escape"));
  EXPECT_EQ(du.m_LastResult, DU_E_INVALID_PARAMETER);
  EXPECT_FALSE(deftest::Exists(inst.scratch / "escape"));
  char trigger[kDuPathSize];
  // Still names the virusdefs trigger, so the refused type above has not moved the object to
  // another store.
  ASSERT_TRUE(du.GetNewDefsNotifyFile(trigger, sizeof trigger));
  EXPECT_EQ(std::string(trigger), inst.defs + "/newdefs-trigger/trigger.dat");
}

TEST(DefUtilsObject, NoBaseDirectory) {
  deftest::ScratchDir dir;
  std::string config = dir / "empty.conf";
  deftest::Write(config, "[Korvalis Shared]\n");
  // Construction without a base directory is not an error: DefsDir is null and the last result is
  // a success. The error appears with the first call that needs the directory.
  CDefUtils du(config.c_str());
  EXPECT_EQ(du.DefsDir(), nullptr);
  EXPECT_EQ(du.m_LastResult, DU_S_OK);
  EXPECT_FALSE(du.InitWindowsApp("app"));
  EXPECT_EQ(du.m_LastResult, DU_E_MISSING_DEF_BASE_DIR);
  char current[kDuPathSize];
  EXPECT_FALSE(du.GetCurrentDefs(current, sizeof current));
  EXPECT_EQ(du.m_LastResult, DU_E_MISSING_DEF_BASE_DIR);
  // The empty name is reported ahead of the missing base directory, so the parameter check comes
  // first.
  EXPECT_FALSE(du.InitWindowsApp(""));
  EXPECT_EQ(du.m_LastResult, DU_E_INVALID_PARAMETER);
}

TEST(DefUtilsLog, OnlyAnExistingFileIsWritten) {
  // A .txt ending in any case is kept, any other name gets .log added, and a directory in the name
  // is dropped: /x/y/du becomes du.log.
  struct Case {
    const char* configured;
    const char* file;
  } cases[] = {{"du.TXT", "du.TXT"}, {"du.out", "du.out.log"}, {"/x/y/du", "du.log"}};
  for (const Case& c : cases) {
    Installation inst;
    std::string logDir = inst.scratch / "logs";
    deftest::Write(inst.config, "[Korvalis Shared]\nBaseDir=" + inst.base + "\n[defutillog]\ndefutillog_name=" +
                                    c.configured + "\ndefutillog_dir=" + logDir + "\n");
    // A mode without group rights, so that any opening of the configuration to the group would
    // show below.
    chmod(inst.config.c_str(), 0600);
    { CDefUtils first(inst.config.c_str()); }
    EXPECT_EQ(deftest::ModeOf(inst.config), 0600u);  // the configuration is never opened to the group
    EXPECT_TRUE(deftest::Exists(logDir)) << c.configured;
    EXPECT_FALSE(deftest::Exists(logDir + "/" + c.file)) << c.configured;
    // Creating the empty file is what switches logging on. The first object made the directory but
    // no log.
    deftest::Write(logDir + "/" + c.file, "");
    {
      CDefUtils second(inst.config.c_str());
      ASSERT_NE(second.LogFilePath(), nullptr) << c.configured;
    }
    // Read after the second object is gone, since the destructor's own line is one of those looked
    // for.
    std::string text = deftest::Read(logDir + "/" + c.file);
    EXPECT_NE(text.find("Logging Started @ DefUtils Version 4.21.1.5"), std::string::npos);
    EXPECT_NE(text.find("CDefUtils::~CDefUtils(): destructor exiting."), std::string::npos);
    EXPECT_EQ(deftest::ModeOf(logDir + "/" + c.file), 0660u);
  }
}

TEST(DefUtilsLog, LargeLogIsStartedAnew) {
  Installation inst;
  deftest::Write(inst.config, "[Korvalis Shared]\nBaseDir=" + inst.base + "\n[defutillog]\ndefutillog_name=du.log\n");
  std::filesystem::create_directories(inst.defs);
  // The limit is 1 MiB: a log of exactly 1048576 bytes is kept and added to, and one byte more
  // starts it anew. The first ten characters tell which happened.
  for (size_t size : {size_t{1048576}, size_t{1048577}}) {
    deftest::Write(inst.defs + "/du.log", std::string(size, 'x'));
    { CDefUtils du(inst.config.c_str()); }
    std::string text = deftest::Read(inst.defs + "/du.log");
    EXPECT_EQ(text.compare(0, 10, std::string(10, 'x')) == 0, size == 1048576) << size;
  }
  // A link in place of the log file is never opened.
  std::string target = inst.scratch / "target";
  deftest::Write(target, "");
  std::filesystem::remove(inst.defs + "/du.log");
  // An empty target shows any write through the link at once.
  ASSERT_EQ(symlink(target.c_str(), (inst.defs + "/du.log").c_str()), 0);
  { CDefUtils du(inst.config.c_str()); }
  EXPECT_EQ(deftest::Read(target), "");
  // Nor is a second name of another file (a hard link the store's group may
  // plant): that file is not cut short, written or given to the group.
  const std::string precious = inst.scratch / "precious";
  // One byte over the limit, so a log opened through this name would be cut short. With mode 0600
  // set below, a change to the log's 0660 would show as well.
  deftest::Write(precious, std::string(1048577, 'p'));
  ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
  std::filesystem::remove(inst.defs + "/du.log");
  ASSERT_EQ(link(precious.c_str(), (inst.defs + "/du.log").c_str()), 0);
  {
    CDefUtils du(inst.config.c_str());
    EXPECT_EQ(du.LogFilePath(), nullptr);
  }
  EXPECT_EQ(deftest::Read(precious), std::string(1048577, 'p'));
  EXPECT_EQ(deftest::ModeOf(precious), 0600u);
}

TEST(DefUtilsLog, CallbacksInOrderAndLimited) {
  Installation inst;
  Collector c[6];  // outlive the object, which logs to them until it is gone
  CDefUtils du(inst.config.c_str());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(du.AddLogCallback(&c[i]), DU_S_OK);
  // Five callbacks fit. The sixth is refused, and a null one is reported as a bad parameter even
  // though the list is full.
  EXPECT_EQ(du.AddLogCallback(&c[5]), DU_E_LOG_CALLBACKS_FULL);
  EXPECT_EQ(du.AddLogCallback(nullptr), DU_E_INVALID_PARAMETER);
  EXPECT_EQ(du.RemoveLogCallback(&c[1]), DU_S_OK);
  EXPECT_EQ(du.RemoveLogCallback(&c[1]), DU_E_MISSING_LOG_CALLBACK);
  // Called for the one line it logs. c[0] holding exactly one line shows that adding and removing
  // callbacks did not log to it.
  du.IsNetworkDefs();
  EXPECT_TRUE(c[1].lines.empty());
  ASSERT_EQ(c[0].lines.size(), 1u);
  const std::string& line = c[0].lines[0];
  EXPECT_NE(line.find(" GMT CDefUtils::IsNetworkDefs() - Not Used \n"), std::string::npos) << line;
  // c[4] was added after the removed c[1] and still gets the line, so taking one out leaves the
  // later callbacks in place.
  EXPECT_EQ(c[4].lines, c[0].lines);
}

TEST(DefUtilsResults, NamesAndTexts) {
  EXPECT_STREQ(CDefUtils::GetResultString(DU_E_MISSING_DEF_BASE_DIR), "DU_E_MISSING_DEF_BASE_DIR");
  // A number without a result gives an empty string and not a null pointer, so it can be compared
  // or printed directly.
  EXPECT_STREQ(CDefUtils::GetResultString(11), "");
  EXPECT_STREQ(CDefUtils::GetResultDescription(DU_E_MISSING_DEST_DEFSDIR), L"DU_E_MISSING_DEST_DEFSDIR");
  EXPECT_STREQ(CDefUtils::GetResultDescription(31), L"");
  // Just large enough for DU_S_OK and its end mark. The longer text for an unknown number is cut
  // to seven characters and still terminated.
  char text[8];
  EXPECT_FALSE(CDefUtils::GetResultText(200, text, sizeof text));
  EXPECT_STREQ(text, "<unknow");
  EXPECT_TRUE(CDefUtils::GetResultText(DU_S_OK, text, sizeof text));
  EXPECT_STREQ(text, "DU_S_OK");
  int named = 0;
  // Counts the numbers below 200 that have a name. A new result needs both its name and a higher
  // kDuResultCount, and one numbered 200 or above would not be counted.
  for (DuResult r = 0; r < 200; ++r) named += *CDefUtils::GetResultString(r) != '\0';
  EXPECT_EQ(named, kDuResultCount);
  uint32_t version[4];
  Installation inst;
  CDefUtils du(inst.config.c_str());
  EXPECT_TRUE(du.GetVersion(version));
  EXPECT_EQ(version[1], 21u);
}

}  // namespace
