/*
 * Checks the lookup of a named value in a text file of "name=value" lines, and the calls that put
 * a configured directory in front of PATH and later take it out. Each test writes its own file in
 * a scratch directory and passes that path explicitly. The PATH tests change the real environment
 * of the test process, so each one sets or clears PATH before its first call.
 */
#include "base/files/productconf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testkit/scratchdir.h"
#include "testkit/process.h"

namespace {

using testkit::ScratchDir;

using testkit::WriteFile;

struct Lookup {
  bool found;
  std::string value;
};

Lookup Get(const std::string& file, const char* name) {
  // Seeded with text so that a failed lookup which leaves the string untouched shows up as "stale"
  // instead of passing for an empty result.
  std::string value = "stale";
  bool found = GetConfFileValue(name, value, file.c_str());
  return {found, value};
}

TEST(GetConfFileValue, LinesAndTrimming) {
  ScratchDir dir;
  const std::string conf = dir / "Korvalis.conf";
  // "BaseDirectory" stands before "BaseDir" so that a match on the beginning of a name would
  // return /y. In the "Eq" line only the first equals sign separates, which leaves a=b as the
  // value.
  WriteFile(conf,
            "# BaseDir=/wrong\n"
            "\n"
            "   \n"
            "=/nameless\n"
            "no equals sign\n"
            "BaseDirectory=/y\n"
            "  BaseDir   =   /opt/x  \r\n"
            "Empty=\n"
            "Empty =  \n"
            "Empty=/z\n"
            "Eq = a=b \n"
            "basedir=/lower\n"
            "Last=/end");
  struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"BaseDir", true, "/opt/x"},  // comment skipped, blanks and CR trimmed
      {"BaseDirectory", true, "/y"},
      {"Base", false, ""},
      {"Empty", true, "/z"},  // empty values do not count
      {"Eq", true, "a=b"},
      {"basedir", true, "/lower"},  // names are case-sensitive
      {"Last", true, "/end"},       // last line without a line feed
      {"", false, ""},
  };
  for (const auto& c : cases) {
    Lookup r = Get(conf, c.name);
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
  }
}

TEST(GetConfFileValue, FileTooSmallMissingOrTooLarge) {
  ScratchDir dir;
  WriteFile(dir / "small", "A=1\nB");  // 5 bytes: cannot hold BaseDir
  EXPECT_FALSE(Get(dir / "small", "BaseDir").found);
  EXPECT_TRUE(Get(dir / "small", "A").found);
  // Seven bytes, exactly the length of the name, leave no room for an equals sign.
  WriteFile(dir / "exact", "BaseDir");  // not larger than the name
  EXPECT_FALSE(Get(dir / "exact", "BaseDir").found);

  Lookup missing = Get(dir / "missing", "BaseDir");
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.value, "");  // emptied first

  // The setting is on the first line of a file just over 2 MiB, so the lookup can only fail
  // because of the size.
  std::string big = "BaseDir=/big\n" + std::string(2 << 20, '#');
  WriteFile(dir / "big", big);
  EXPECT_FALSE(Get(dir / "big", "BaseDir").found);
}

class ConfDirPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "conf", "BinDir=/opt/x/bin\nOther=/opt/y\n");
    conf_ = dir_ / "conf";
  }
  // Tells an unset PATH from an empty one, and returns a copy because a later setenv may
  // invalidate the pointer getenv gave.
  std::string Path() const {
    const char* p = getenv("PATH");
    return p ? p : "(unset)";
  }
  ScratchDir dir_;
  std::string conf_;
};

TEST_F(ConfDirPathTest, AddsInFrontAndRestores) {
  setenv("PATH", "/usr/bin", 1);
  ASSERT_TRUE(AddConfDirToPath("BinDir", conf_.c_str()));
  EXPECT_EQ(Path(), "/opt/x/bin:/usr/bin");
  // Already first: nothing changes.
  ASSERT_TRUE(AddConfDirToPath("BinDir", conf_.c_str()));
  EXPECT_EQ(Path(), "/opt/x/bin:/usr/bin");
  // A second directory goes in front; the saved entry stays the first one.
  ASSERT_TRUE(AddConfDirToPath("Other", conf_.c_str()));
  EXPECT_EQ(Path(), "/opt/y:/opt/x/bin:/usr/bin");

  // One restore undoes both additions and uses up the saved entry, so the second call has nothing
  // left and returns false.
  EXPECT_TRUE(RestoreSavedPath());
  EXPECT_EQ(Path(), "/usr/bin");
  EXPECT_FALSE(RestoreSavedPath());
}

TEST_F(ConfDirPathTest, AlreadyFirstChangesNothing) {
  // With a single directory there is no colon, so the first entry has to be recognised by the end
  // of the string.
  setenv("PATH", "/opt/x/bin", 1);
  ASSERT_TRUE(AddConfDirToPath("BinDir", conf_.c_str()));
  EXPECT_EQ(Path(), "/opt/x/bin");
  EXPECT_FALSE(RestoreSavedPath());  // nothing was changed, nothing saved

  // A longer directory that merely begins with the same text is not first.
  setenv("PATH", "/opt/x/binaries", 1);
  ASSERT_TRUE(AddConfDirToPath("BinDir", conf_.c_str()));
  EXPECT_EQ(Path(), "/opt/x/bin:/opt/x/binaries");
  EXPECT_TRUE(RestoreSavedPath());
  EXPECT_EQ(Path(), "/opt/x/binaries");
}

TEST_F(ConfDirPathTest, MissingSettingLeavesPathAlone) {
  setenv("PATH", "/usr/bin", 1);
  EXPECT_FALSE(AddConfDirToPath("NoSuch", conf_.c_str()));
  EXPECT_FALSE(AddConfDirToPath("BinDir", (dir_ / "missing").c_str()));
  EXPECT_EQ(Path(), "/usr/bin");
}

TEST_F(ConfDirPathTest, WithoutPathEntryCreatesOne) {
  unsetenv("PATH");
  ASSERT_TRUE(AddConfDirToPath("BinDir", conf_.c_str()));
  // No colon may follow the directory: an empty PATH element means the current directory.
  EXPECT_EQ(Path(), "/opt/x/bin");
  ASSERT_TRUE(AddConfDirToPath("Other", conf_.c_str()));
  EXPECT_EQ(Path(), "/opt/y:/opt/x/bin");
  EXPECT_FALSE(RestoreSavedPath());  // there was nothing to put back
}

}  // namespace
