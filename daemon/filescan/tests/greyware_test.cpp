/*
 * Checks how category lists are read from text, and how the exclusions, the inclusions and the
 * scanGreyware switch together decide whether a finding is reported.
 */
#include "daemon/filescan/greyware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<int32_t> Parse(std::string text) {
  THREAT_CAT_LIST list{nullptr, 0};
  ParseThreatCatList(text.data(), &list);
  std::vector<int32_t> out(list.entries, list.entries + list.count);
  // The numbers are already copied to out, so s serves only to hand the list to the free routine.
  THREAT_CAT_SETTINGS s{1, list, {nullptr, 0}};
  FreeThreatCatSettings(&s);
  return out;
}

TEST(Greyware, ListsSplitAtCommasAndBlanks) {
  EXPECT_EQ(Parse("5, 7,9"), (std::vector<int32_t>{5, 7, 9}));
  EXPECT_EQ(Parse("1,,2"), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Parse(""), (std::vector<int32_t>{}));
  // Blank-separated numbers each get their entry (counting commas alone
  // would keep only the first).
  EXPECT_EQ(Parse("4 5 6"), (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(Parse(" 8 ,9  10 "), (std::vector<int32_t>{8, 9, 10}));
}

TEST(Greyware, ReportingRule) {
  THREAT_CAT_SETTINGS s;
  InitThreatCatSettings(&s);
  EXPECT_EQ(s.scanGreyware, 1u);
  std::string excl = "5, 7,9,3";
  ParseThreatCatList(excl.data(), &s.exclusions);
  std::string again = "11";
  ParseThreatCatList(again.data(), &s.exclusions);  // parsed once only
  EXPECT_EQ(s.exclusions.count, 4u);
  std::string incl = "4242";
  ParseThreatCatList(incl.data(), &s.inclusions);

  EXPECT_FALSE(ShouldReportCategory(&s, 7, 1));
  EXPECT_TRUE(ShouldReportCategory(&s, 3, 1));  // always reported, even when listed
  EXPECT_TRUE(ShouldReportCategory(&s, 8, 1));
  EXPECT_FALSE(ShouldReportCategory(&s, 12, 1));
  // Category 12 is silent for 1 but reported for 4242, the number in the inclusion list.
  EXPECT_TRUE(ShouldReportCategory(&s, 12, 4242));
  s.scanGreyware = 0;
  EXPECT_FALSE(ShouldReportCategory(&s, 8, 1));
  // With the switch off, category 8 falls silent while category 0 is still reported.
  EXPECT_TRUE(ShouldReportCategory(&s, 0, 1));
  FreeThreatCatSettings(&s);
  EXPECT_EQ(s.exclusions.entries, nullptr);
  // The free left a null list, so the lookup of 7, excluded before, finds nothing.
  EXPECT_FALSE(IsExcludedCategory(&s, 7));
}

}  // namespace
