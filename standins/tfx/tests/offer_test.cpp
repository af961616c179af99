// The server's offer: what the engine stand-in takes from it and which
// package it chooses for what the definitions callback reported installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/tfx/defs/offer.h"

namespace {

using tfxstandin::ChoosePackage;
using tfxstandin::InstalledDefs;
using tfxstandin::OfferedPackage;
using tfxstandin::ParseOffer;

TEST(Offer, ReadsPackagesAndRefusesWhatItCannotTake) {
  std::vector<OfferedPackage> packages;
  std::string error;
  ASSERT_TRUE(ParseOffer("# offer\n\nfull 240131001 B virscan1.dat catalog.dat\r\n"
                         "  micro\t240131001 240201001 C hub.scr cur.scr virscan1.kp\n",
                         &packages, &error))
      << error;
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_FALSE(packages[0].micro);
  EXPECT_EQ(packages[0].sequence, 240131001u);
  EXPECT_EQ(packages[0].name, "B");
  EXPECT_EQ(packages[0].files, (std::vector<std::string>{"virscan1.dat", "catalog.dat"}));
  EXPECT_TRUE(packages[1].micro);
  EXPECT_EQ(packages[1].from, 240131001u);
  EXPECT_TRUE(packages[1].HubDeltas());

  struct Bad {
    const char* text;
    const char* why;
  };
  for (const Bad& b : {Bad{"full 1 P\n", "no file"}, Bad{"full x P f\n", "sequence"},
                       Bad{"full 0 P f\n", "zero"}, Bad{"full 4294967296 P f\n", "past 32 bits"},
                       Bad{"micro 1 P f\n", "no from"}, Bad{"full 1 P ../f\n", "not plain"},
                       Bad{"full 1 .. f\n", "dot-dot"}, Bad{"full 1 P a%2f\n", "escape"},
                       Bad{"patch 1 P f\n", "kind"}}) {
    EXPECT_FALSE(ParseOffer(b.text, &packages, &error)) << b.why;
    EXPECT_EQ(error.rfind("line 1: ", 0), 0u) << error;
  }
  EXPECT_FALSE(ParseOffer(std::string(tfxstandin::kOfferMaxBytes + 1, '#'), &packages, &error));
  std::string many;
  for (size_t i = 0; i <= tfxstandin::kOfferMaxPackages; ++i) many += "full 1 P f\n";
  EXPECT_FALSE(ParseOffer(many, &packages, &error));
}

TEST(Offer, ChoosesMicroDefinitionsFromWhatIsInstalledElseTheNewestFullSet) {
  std::vector<OfferedPackage> packages;
  std::string error;
  ASSERT_TRUE(ParseOffer("full 240131001 B f\nfull 240201001 C f\n"
                         "micro 240131001 240201001 hubBC hub.scr cur.scr\n"
                         "micro 240115001 240201001 hubOther hub.scr cur.scr\n"
                         "micro 240201001 240202001 directCD cur.scr d.kp\n",
                         &packages, &error))
      << error;
  auto chosen = [&](InstalledDefs installed, bool fullOnly = false) {
    const OfferedPackage* p = ChoosePackage(packages, installed, fullOnly);
    return p ? p->name : std::string("-");
  };
  // Hub at B: the hub deltas from B.
  EXPECT_EQ(chosen({240131001, 240131001, "MicroDefsB.Jan"}), "hubBC");
  // Set C current, hub at B: the direct deltas from C are newer.
  EXPECT_EQ(chosen({240201001, 240131001, "MicroDefsB.Jan"}), "directCD");
  // No usable hub, or full definitions asked for: the newest full set.
  EXPECT_EQ(chosen({240131001, 240131001, "MicroDefsB.Error"}), "C");
  EXPECT_EQ(chosen({240131001, 240131001, ""}), "C");
  EXPECT_EQ(chosen({1, 1, "MicroDefsB.Jan"}, true), "C");
  // A hub no package starts from: the full set.
  EXPECT_EQ(chosen({240101001, 240101001, "MicroDefsB.Jan"}), "C");
  // Nothing newer than what is installed.
  EXPECT_EQ(chosen({240202001, 240202001, "MicroDefsB.Feb"}), "-");
}

}  // namespace
