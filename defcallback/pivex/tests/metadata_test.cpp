// The engine's metadata text, moniker text, sequence numbers and the choice
// of the utilities' configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "defcallback/pivex/callbackbase.h"
#include "defcallback/pivex/configpath.h"
#include "defcallback/pivex/metadata.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace pivexcallback {
namespace {

namespace fs = std::filesystem;

// Names match without regard to case, a value ends at the next comma, and blanks around a value
// longer than one character are cut: "ContentType=a, b" gives "a". Rows with found set to false
// leave the value column unused, since the loop compares it only after a hit.
TEST(PivexMetadata, TextForm) {
  struct Case {
    const char* metadata;
    uint32_t id;
    bool found;
    const char* value;
  } const cases[] = {
      {"contenttype=VirusDefs,DefsPlatform=6", eParamContentType, true, "VirusDefs"},
      {"ContentType=  virusdefs  ,DefsPlatform=6", eParamContentType, true, "virusdefs"},
      {"DefsPlatform=6,ContentType=", eParamContentType, true, ""},
      {"DefsPlatform=6", eParamContentType, false, ""},
      {"", eParamContentType, false, ""},
      {"ContentType=a, b", eParamContentType, true, "a"},
      {"ContentType= ", eParamContentType, true, " "},  // one character: not trimmed
      // A name inside an earlier value is found there: the value after the
      // next "=".
      {"CurMoniker=HubMoniker,HubMoniker=X", eParamHubMoniker, true, "X"},
      {"CurMoniker=HubMoniker,Other=Y", eParamHubMoniker, true, "Y"},
      {"ConfigFilePath=/etc/korvalis/x.conf", eParamConfigFilePath, true, "/etc/korvalis/x.conf"},
      {"ContentType=v", 4, false, ""},
  };
  for (const Case& c : cases) {
    // The non-empty start text makes the rows that expect an empty value prove that the function
    // wrote one.
    std::string value = "untouched";
    EXPECT_EQ(FindMetaDataValue(c.metadata, c.id, &value), c.found) << c.metadata;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.metadata;
    }
  }
}

// The flag is turned to the other value before each accepted word, so a parse that wrote nothing
// would show. After "tRuE" the refused "yes" must leave it true. Numbers take the leading digits
// and give 0 when there are none; "-1" wraps to the highest 32-bit value.
TEST(PivexMetadata, BoolAndNumberForms) {
  bool flag = true;
  EXPECT_TRUE(ParseMetaDataBool("FALSE", &flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(ParseMetaDataBool("tRuE", &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(ParseMetaDataBool("yes", &flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(ParseMetaDataNumber("12abc"), 12u);
  EXPECT_EQ(ParseMetaDataNumber("  6"), 6u);
  EXPECT_EQ(ParseMetaDataNumber("abc"), 0u);
  EXPECT_EQ(ParseMetaDataNumber("-1"), 0xFFFFFFFFu);
  std::string value;
  // Both steps together: the lookup trims "  12abc  " to "12abc", and the number parser stops at
  // the "a", giving 12.
  ASSERT_TRUE(FindMetaDataValue("DefsPlatform=  12abc  ,ContentType=x", eParamDefsPlatform, &value));
  EXPECT_EQ(ParseMetaDataNumber(value), 12u);
}

TEST(PivexMetadata, MonikersAndSequenceNumbers) {
  _KORCXGUID id{};
  ASSERT_TRUE(ParseMoniker("{00000000-0000-0000-0000-000000000000}", &id));
  ASSERT_TRUE(ParseMoniker("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", &id));
  EXPECT_EQ(MonikerText(id), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(id.Data1, 0x0A1B2C3Du);
  EXPECT_EQ(id.Data4[0], 0x82);
  EXPECT_EQ(id.Data4[7], 0xF9);
  // In order: no opening brace, a letter that is not hexadecimal, one digit too many in the last
  // group, a plus in place of a dash, and empty text.
  for (const char* bad : {"00000000-0000-0000-0000-000000000000}", "{00000000-0000-0000-0000-00000000000G}",
                          "{00000000-0000-0000-0000-0000000000000}", "{00000000+0000-0000-0000-000000000000}", ""})
    EXPECT_FALSE(ParseMoniker(bad, &id)) << bad;
  // Two-digit year, month, day and a three-digit revision are joined as decimal digits: 15, 06, 15
  // and 003 make 150615003.
  EXPECT_EQ(SequenceNumberOf(2015, 6, 15, 3), 150615003u);
  EXPECT_EQ(EngineCodeOfClass(8), 0x80012000u);
  EXPECT_EQ(EngineCodeOfClass(6), 0x80012002u);
  EXPECT_EQ(EngineCodeOfClass(9), 0x00011000u);
  EXPECT_EQ(EngineCodeOfClass(3), 0x00011003u);
}

TEST(PivexConfigPath, OnlyTrustedFilesInTheTwoDirectories) {
  testkit::ScratchDir scratch;
  const std::string lib = scratch / "lib", etc = scratch / "etc", other = scratch / "tmp";
  for (const std::string& d : {lib, etc, other}) testkit::MakeDirs(d, 0755);
  testkit::WriteFile(lib + "/defutils.conf", "x", 0644);
  testkit::WriteFile(etc + "/defutils.conf", "x", 0600);
  testkit::WriteFile(etc + "/open.conf", "x", 0664);
  // Sets the group-write bit explicitly, because a umask may have removed it when the file was
  // created.
  chmod((etc + "/open.conf").c_str(), 0664);
  testkit::WriteFile(other + "/x.conf", "x", 0644);
  fs::create_symlink(other + "/x.conf", lib + "/link.conf");
  std::string reason;
  // The same name exists in both directories, so this also fixes that a bare name is looked up in
  // lib.
  EXPECT_EQ(AcceptedConfigFileIn("defutils.conf", lib, etc, &reason), lib + "/defutils.conf");
  EXPECT_EQ(AcceptedConfigFileIn(etc + "/defutils.conf", lib, etc, &reason), etc + "/defutils.conf");
  // The first entry, taken from lib, names a file that does exist, so it is refused for its place
  // and not because it cannot be found.
  for (const std::string& bad : {std::string("../tmp/x.conf"), std::string("../../tmp/x.conf"), etc + "/open.conf",
                                 std::string("link.conf"), other + "/x.conf", std::string("missing.conf"),
                                 std::string(".")}) {
    // Cleared for each name, so a reason left by an earlier refusal cannot satisfy the check
    // below.
    reason.clear();
    EXPECT_EQ(AcceptedConfigFileIn(bad, lib, etc, &reason), "") << bad;
    EXPECT_FALSE(reason.empty()) << bad;
  }
  if (getuid() == 0) {
    // Not root's: refused.
    ASSERT_EQ(chown((lib + "/defutils.conf").c_str(), 65534, 65534), 0);
    // The file of the same name in etc is still acceptable here, so the empty result also shows
    // that a refused file in lib does not make the search go on to etc.
    EXPECT_EQ(AcceptedConfigFileIn("defutils.conf", lib, etc, &reason), "");
  }
}

}  // namespace
}  // namespace pivexcallback
