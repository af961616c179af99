// The generated tables of each build: sizes and the look-ups the engine
// relies on.
#include <gtest/gtest.h>

#include "tfman/translator/tables/policytables.h"
#include "tfman/translator/tests/translate.h"

namespace {

using namespace PolicyTranslator::tables;

// The generated tables differ by build: tf has one element and two value indexes more than sb.
// Value indexes start at 0, so the count less one is the highest index, 630 or 632.
TEST(PolicyTables, Sizes) {
  EXPECT_EQ(ElementCount(), kSbBuild ? 113 : 114);
  EXPECT_EQ(ValueIndexCount() - 1, kSbBuild ? 630 : 632);  // highest value index
  EXPECT_EQ(EnumerationCount(), 28);
  EXPECT_STREQ(kBuildName, kSbBuild ? "sb" : "tf");
}

TEST(PolicyTables, ElementsAndTree) {
  // Names match exactly, case and trailing blank included. An unknown name gives -1, and
  // ElementName(-1) is an empty string, not null.
  EXPECT_EQ(ElementIndex("profile"), -1);
  EXPECT_EQ(ElementIndex("Profile "), -1);
  EXPECT_STREQ(ElementName(-1), "");
  const int profile = ElementIndex("Profile");
  ASSERT_GE(profile, 0);
  // Parent -1 stands for the top of the document.
  EXPECT_TRUE(ClassifyElement(-1, profile, 0).known);
  EXPECT_FALSE(ClassifyElement(profile, profile, 1).known);
  EXPECT_EQ(ElementIndex("AVGeneral") >= 0, !kSbBuild);
  EXPECT_EQ(ElementIndex("LinuxAVGeneral") >= 0, kSbBuild);
  EXPECT_EQ(ElementIndex("LinuxTFPolicy") >= 0, !kSbBuild);
  ElementClass c = ClassifyElement(ElementIndex("Forwarding"), ElementIndex("AVServerName"), 4);
  EXPECT_TRUE(c.known);
  EXPECT_EQ(c.applyMode, 0);
  EXPECT_FALSE(ClassifyElement(ElementIndex("AVQuarantine"), ElementIndex("AVServerName"), 3).known);
  // These names have no place below any parent, so the loop starts at -1, the top, and tries each
  // element as the parent.
  for (const char* never : {"HPPAction", "MailFileTypes", "Recipients", "Selected", "Warning", "WarningSubject"}) {
    for (int p = -1; p < ElementCount(); ++p) EXPECT_FALSE(ClassifyElement(p, ElementIndex(never), 1).known) << never;
  }
  ListName filter = ListValueName(ElementIndex("GlobalExceptionFilter"));
  EXPECT_STREQ(filter.name, "Filter");
  EXPECT_TRUE(filter.numbered);
  EXPECT_STREQ(ListValueName(ElementIndex("Item")).name, "Item");
}

TEST(PolicyTables, AttributesAndEnumerations) {
  const int scan = ElementIndex("AVCommandScan");
  EXPECT_EQ(ClassifyAttribute("scantype", scan).type, -1);
  AttributeClass st = ClassifyAttribute("ScanType", scan);
  EXPECT_EQ(st.type, kEnum);
  EXPECT_TRUE(st.hasLock);
  EXPECT_EQ(st.defaultApplyMode, 0);
  // A "Lock" prefix alone does not suppress a value: of these two only LockScanType is.
  EXPECT_TRUE(IsSuppressedValue(ClassifyAttribute("LockScanType", scan).valueIndex));
  EXPECT_FALSE(IsSuppressedValue(ClassifyAttribute("LockAdminDefined", scan).valueIndex));
  EXPECT_EQ(ClassifyAttribute("Version", ElementIndex("AVScheduledScan")).type, -1);
  // Every "enable" shares one index.
  EXPECT_EQ(ClassifyAttribute("enable", scan).valueIndex,
            ClassifyAttribute("enable", ElementIndex("DriveTypes")).valueIndex);
  std::string n;
  const int gd = ElementIndex("GlobalExceptionDirectory");
  // 4294967295 is 2^32 - 1, so the number travels as text and would not fit a signed 32-bit
  // integer.
  EXPECT_TRUE(EnumToNumber(gd, ClassifyAttribute("ScanCategories", gd).valueIndex, "GESC_ALL", &n));
  EXPECT_EQ(n, "4294967295");
  // Only the symbolic names are accepted, not digits. A refusal also empties the output, so the
  // earlier result cannot be mistaken for a new one.
  EXPECT_FALSE(EnumToNumber(gd, ClassifyAttribute("ScanCategories", gd).valueIndex, "1", &n));
  EXPECT_EQ(n, "");
  const int sched = ElementIndex("TFDownloadSchedule");
  EXPECT_TRUE(EnumToNumber(sched, ClassifyAttribute("Frequency", sched).valueIndex, "HOURLY", &n));
  EXPECT_EQ(n, "4");
  const int ts = ElementIndex("TFContentSourceInfo");
  // The sb build does not know these two attributes, and type -1 says so.
  EXPECT_EQ(ClassifyAttribute("FTPMode", ts).type, kSbBuild ? -1 : kString);
  EXPECT_EQ(ClassifyAttribute("HttpsTrusted", ts).type, kSbBuild ? -1 : kNumber);
}

}  // namespace
