/*
 * Checks the pattern store helpers directly on small text files in a scratch directory, with no
 * engine or daemon running. The name tests are pure string-to-value checks; the store tests create
 * files, call one helper and look at what is left on disk. The helpers take the store directory,
 * the engine record and the version in use from process-wide globals, so the fixture sets the
 * first two before each test and resets them after it. Several tests plant symbolic links to prove
 * that the files behind them stay untouched.
 */
#include "daemon/patterns/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text/strings.h"
#include "daemon/patterns/patternmgr.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the mode is set after the text is
// written: even 0400 works, and the umask has no effect on the result.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Each name form packs differently. In the QV and AV forms the two digits go to bit 20 and up and
// the letters count in base 27 with A as 1: XY gives 24 * 27 + 25. VD names are hexadecimal,
// LPT$QVN takes its decimal extension, and directory, drive prefix and letter case don't matter. A
// dated name with a two-digit revision yields 0.
TEST(PatternNames, Versions) {
  struct Case {
    const char* name;
    uint32_t version;
  } cases[] = {
      {"20240131.002", 26u << 18 | 1u << 14 | 31u << 9 | 2},
      {"/opt/store/20240131.002", 26u << 18 | 1u << 14 | 31u << 9 | 2},
      {"QV12B.VDB", 2 + (12u << 20)},
      {"c:qv12b.vdb", 2 + (12u << 20)},
      {"AV07XY.DAT", 24u * 27 + 25 + (7u << 20)},
      {"AV07", 7u << 20},
      {"VD1A2B.VDB", 0x1A2B},
      {"/p/vd0f.vdb", 0x0F},
      {"LPT$QVN.123", 123},
      {"20240131.02", 0},
      {"virscan1.dat", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PatternNameToVersion(c.name), c.version) << c.name;
}

// A # with a digit becomes that many question marks, #0 becomes a star, and an overlong template
// is cut to leave room for the terminator.
TEST(PatternNames, MaskFromTemplate) {
  EXPECT_EQ(BuildPatternFileMask("VD*.?DB"), "VD*.?DB");
  EXPECT_EQ(BuildPatternFileMask("QV#2.VDB"), "QV??.VDB");
  EXPECT_EQ(BuildPatternFileMask("AV#0.XDB"), "AV*.XDB");
  EXPECT_EQ(BuildPatternFileMask(std::string(100, 'A').c_str()).size(), kPatternMaskSize - 1);
}

class PatternStore : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeStrCopy(info_.szPatternTemplate, "VD*.VDB", sizeof info_.szPatternTemplate);
    // Points into the fixture object, so TearDown must clear it before the object is destroyed.
    VeInfo = &info_;
    ClearPatternFileMask();
    SafeStrCopy(PatternStoreDir, dir_.path().c_str(), sizeof PatternStoreDir);
  }
  void TearDown() override {
    VeInfo = nullptr;
    ClearPatternFileMask();
    PatternStoreDir[0] = '\0';
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  VEINFO info_{};
  testkit::ScratchDir dir_;
};

TEST_F(PatternStore, KeepOldKeepsTheOneInUseAndTheNewestOlderOnes) {
  EXPECT_STREQ(GetPatternFileMask(), "VD*.VDB");
  for (const char* name : {"VD10.VDB", "VD0F.VDB", "VD0E.VDB", "VD0D.VDB", "VD0C.VDB", "VD0B.VDB", "VD11.VDB"})
    Write(Path(name), name);
  Write(Path("VD0D.iad"), "companion");
  Write(Path("VD0D.xdb"), "companion");
  Write(Path("other.dat"), "not a pattern file");
  // The count of 3 includes the set in use: 0x10, 0x0F and 0x0E stay. VD11 goes although it is
  // newer, and VD0D takes its .iad and .xdb companions with it.
  KeepOldPatternFiles(0x10);  // PatternsToKeep: 3 by default
  for (const char* kept : {"VD10.VDB", "VD0F.VDB", "VD0E.VDB", "other.dat"}) EXPECT_TRUE(fs::exists(Path(kept))) << kept;
  for (const char* gone : {"VD0D.VDB", "VD0C.VDB", "VD0B.VDB", "VD11.VDB", "VD0D.iad", "VD0D.xdb"})
    EXPECT_FALSE(fs::exists(Path(gone))) << gone;
}

TEST_F(PatternStore, HiddenPatternsAreRestoredThenPurged) {
  Write(Path("VD0F.VDB"), "bad set", 0640);
  EXPECT_EQ(HidePattern(Path("VD0F.VDB").c_str()), 0u);
  EXPECT_FALSE(fs::exists(Path("VD0F.VDB")));
  EXPECT_TRUE(fs::exists(Path("BadPatts/VD0F.VDB")));
  // A link planted among the hidden files is never copied back.
  Write(dir_.path() + "/private.txt", "private", 0600);
  // Relies on the HidePattern call above having created BadPatts.
  ASSERT_EQ(symlink((dir_.path() + "/private.txt").c_str(), Path("BadPatts/VD99.VDB").c_str()), 0);
  RestoreHiddenPatterns();
  EXPECT_EQ(testkit::ReadFile(Path("VD0F.VDB")), "bad set");
  EXPECT_FALSE(fs::exists(Path("BadPatts/VD0F.VDB")));
  EXPECT_FALSE(fs::exists(Path("VD99.VDB")));

  EXPECT_EQ(HidePattern(Path("VD0F.VDB").c_str()), 0u);
  PurgeHiddenPatterns();
  EXPECT_FALSE(fs::exists(Path("BadPatts/VD0F.VDB")));
  // Tests the link itself, since exists() would follow it to private.txt.
  EXPECT_FALSE(fs::is_symlink(Path("BadPatts/VD99.VDB")));
  EXPECT_EQ(testkit::ReadFile(dir_.path() + "/private.txt"), "private");
  // A set directory cannot be hidden as a file.
  fs::create_directory(Path("VD20.VDB"));
  EXPECT_EQ(HidePattern(Path("VD20.VDB").c_str()), kHidePatternFailed);
  EXPECT_TRUE(fs::exists(Path("VD20.VDB")));
}

TEST_F(PatternStore, DeletionNeverTouchesWhatALinkNames) {
  // Mode 0400 makes a chmod that followed the link visible in the later check.
  Write(dir_.path() + "/target.txt", "kept", 0400);
  ASSERT_EQ(symlink((dir_.path() + "/target.txt").c_str(), Path("VD01.VDB").c_str()), 0);
  EXPECT_EQ(DeletePatternFile(Path("VD01.VDB").c_str()), 1);
  EXPECT_FALSE(fs::is_symlink(Path("VD01.VDB")));
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u) << "no mode change through the link";
  EXPECT_EQ(DeletePatternFile(Path("VD02.VDB").c_str()), 1) << "a missing file counts as deleted";

  // The expanded directory: files, WILD, then the directory; a link named
  // WILD is removed, not walked.
  fs::create_directories(Path("i2_merv.vdb/VD05.VDB"));
  Write(Path("i2_merv.vdb/VD05.VDB/a.dat"), "a");
  fs::create_directory(dir_.path() + "/elsewhere");
  Write(dir_.path() + "/elsewhere/keep.dat", "keep");
  ASSERT_EQ(symlink((dir_.path() + "/elsewhere").c_str(), Path("i2_merv.vdb/VD05.VDB/WILD").c_str()), 0);
  EXPECT_EQ(NukeExpandedDefsDir(Path("i2_merv.vdb/VD05.VDB").c_str()), 1);
  EXPECT_FALSE(fs::exists(Path("i2_merv.vdb/VD05.VDB")));
  EXPECT_TRUE(fs::exists(dir_.path() + "/elsewhere/keep.dat"));
}

TEST_F(PatternStore, RollbackTargetZeroAndNothingToRemove) {
  EXPECT_EQ(MakeActivePattern(0), kNoPatterns);
  g_dwPatternInUse = 0x20;
  // Nothing newer than the target in the store: the request stays pending.
  Write(Path("VD10.VDB"), "older");
  // The set in use is 0x20 and the target 0x15, but the store holds only 0x10, which is below the
  // target and must survive.
  EXPECT_EQ(MakeActivePattern(0x15), kPatternGeneralFailure);
  EXPECT_TRUE(fs::exists(Path("VD10.VDB")));
  // TearDown doesn't reset this global; the checks above are EXPECTs, so a failing one still
  // reaches this line.
  g_dwPatternInUse = 0;
}

}  // namespace
