/*
 * Checks how an engine report becomes the names and texts of a detection. ChooseVirusName returns
 * the name to use and also rewrites the ids and alternative name of the ReportNames it is given,
 * so the tests read the struct again after the call. The other helpers are judged by their return
 * value alone.
 */
#include "daemon/threats/foundvirus.h"

#include <gtest/gtest.h>

#include "daemon/threats/threatevent.h"

namespace {

TEST(FoundVirus, NameOfPlainAndSummaryReports) {
  ReportNames plain{.virusId = 7, .virusName = "EICAR Test String", .altName = "ALT", .altId = 9};
  EXPECT_EQ(ChooseVirusName(plain), "EICAR Test String");
  EXPECT_EQ(plain.virusId, 7u);
  EXPECT_EQ(plain.altName, "ALT");

  // A summary that is not deferred takes its alternative name and id: Inner and 9 replace Outer
  // and 7.
  ReportNames summary{.virusId = 7, .virusName = "Outer", .altName = "Inner", .altId = 9, .aggregate = true};
  EXPECT_EQ(ChooseVirusName(summary), "Inner");
  EXPECT_EQ(summary.virusId, 9u);

  // A summary without a name of its own is named after its member risks.
  struct Unnamed {
    DWORD risks;
    const char* name;
    DWORD id;
  } unnamed[] = {{1, "Member", 7}, {2, "Multiple Risks", 0}, {3, "Member", 7}};
  // With no alternative name the risk count decides: 2 gives Multiple Risks with id 0, while 1 and
  // 3 keep the report's own name and id.
  for (const Unnamed& u : unnamed) {
    ReportNames bare{.virusId = 7, .virusName = "Member", .aggregate = true, .memberRiskCount = u.risks};
    EXPECT_EQ(ChooseVirusName(bare), u.name) << u.risks;
    EXPECT_EQ(bare.virusId, u.id) << u.risks;
  }

  // A deferred summary keeps its own name and rewrites the alternative pair instead: one risk
  // copies Only and 7 over x and 9.
  ReportNames one{.virusId = 7, .virusName = "Only", .altName = "x", .altId = 9, .aggregate = true,
                  .deferred = true, .memberRiskCount = 1};
  EXPECT_EQ(ChooseVirusName(one), "Only");
  EXPECT_EQ(one.altName, "Only");
  EXPECT_EQ(one.altId, 7u);

  ReportNames two = one;
  two.memberRiskCount = 2;
  two.altName = "x";
  two.altId = 9;
  EXPECT_EQ(ChooseVirusName(two), "Only");
  EXPECT_EQ(two.altName, "Multiple Risks");
  EXPECT_EQ(two.altId, 0u);

  // The source was already rewritten, so altName and altId are set again; a count of 3 must leave
  // both alone.
  ReportNames three = two;
  three.memberRiskCount = 3;
  three.altName = "x";
  three.altId = 9;
  ChooseVirusName(three);
  EXPECT_EQ(three.altName, "x");
  EXPECT_EQ(three.altId, 9u);
}

TEST(FoundVirus, LongNamesAreCut) {
  ReportNames names{.virusName = std::string(79, 'n')};
  EXPECT_EQ(ChooseVirusName(names).size(), 31u);
  // The returned name is cut to 31 characters, but the stored alternative name to 79.
  ReportNames one{.virusName = std::string(100, 'n'), .aggregate = true, .deferred = true, .memberRiskCount = 1};
  ChooseVirusName(one);
  EXPECT_EQ(one.altName.size(), 79u);
}

TEST(FoundVirus, VolumeTexts) {
  EXPECT_EQ(BootSectorVolumeText(2048 + 3), "3");
  EXPECT_EQ(MasterBootVolumeText(0x41B, 0), std::to_string(0x41B - 1024));
  // With this flag the base taken off depends on the range: 5 - 1 = 4, 130 - 128 = 2, 300 - 256 =
  // 44, and 600 gives 0.
  EXPECT_EQ(MasterBootVolumeText(5, kAccessStorageActed), "4");
  EXPECT_EQ(MasterBootVolumeText(130, kAccessStorageActed), "2");
  EXPECT_EQ(MasterBootVolumeText(300, kAccessStorageActed), "44");
  EXPECT_EQ(MasterBootVolumeText(600, kAccessStorageActed), "0");
}

TEST(FoundVirus, DescriptionAndExtraText) {
  // Container and member with the display path's separator, nested members
  // as the display path names them.
  EXPECT_EQ(DetectionDescription("/srv/a.zip", kVirusTypeInContainer, "inner.exe"), "/srv/a.zip>>inner.exe");
  EXPECT_EQ(DetectionDescription("/srv/a.tar.gz", kVirusTypeInContainer, "a.tar>>b.zip>>eicar.com"),
            "/srv/a.tar.gz>>a.tar>>b.zip>>eicar.com");
  EXPECT_EQ(DetectionDescription("/srv/a.zip", kVirusTypeInContainer, nullptr), "/srv/a.zip");
  EXPECT_EQ(DetectionDescription("/srv/a.zip", kVirusTypeInContainer, ""), "/srv/a.zip");
  EXPECT_EQ(DetectionDescription("/srv/a.exe", 0, "member"), "/srv/a.exe");
  EXPECT_EQ(DetectionExtraText("abc", 68), "502\t\t68\t2\tabc");
  EXPECT_EQ(DetectionExtraText("", 68), "");  // an empty text adds nothing
  EXPECT_EQ(DetectionExtraText(nullptr, 68), "");
  EXPECT_EQ(DetectionExtraText("abc", 0), "");
}

TEST(FoundVirus, SummaryCountsAndEndingVerdicts) {
  // 5 - 2 - 1 leaves 2.
  EXPECT_EQ(RemainingMembers(5, 2, 1), 2u);
  EXPECT_TRUE(VerdictEndsCallback(kVerdictExcepted));
  EXPECT_TRUE(VerdictEndsCallback(kVerdictNotThreat));
  EXPECT_FALSE(VerdictEndsCallback(kVerdictDeny));
  EXPECT_FALSE(VerdictEndsCallback(kVerdictAllow));
}

}  // namespace
