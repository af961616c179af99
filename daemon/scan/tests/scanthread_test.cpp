// The parts of the scan start and walk that stand alone: which keys a
// finished scan may delete, and the walk's message texts.
#include <gtest/gtest.h>

#include "daemon/scan/scanblock.h"
#include "daemon/scan/scanwalk.h"

namespace {

TEST(ScanFinish, OnlyScanKeysMayBeDeletedWhenTheScanIsDone) {
  struct Case {
    const char* name;
    bool deletable;
  };
  const Case cases[] = {
      {"Korvalis Bexguard\\AV\\LocalScans\\Temp1", true},
      {"\\Korvalis Bexguard\\AV\\Custom Tasks\\Nightly", true},
      {"korvalis bexguard\\av\\localscans\\x", true},
      {"Korvalis Bexguard\\AV\\ProductControl", false},
      {"Korvalis Bexguard\\AV\\LocalScans\\", false},
      {"Korvalis Bexguard\\AV\\LocalScans\\..\\ProductControl", false},
      {"Korvalis Bexguard\\AV", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DeletableWhenDone(c.name), c.deletable) << c.name;
}

TEST(ScanMessages, FieldsAreFilledInTurnAndNeverFormatted) {
  EXPECT_EQ(FillScanMessage(1449, {"Complete", "3", "25", "2"}),
            "Scan Complete:  Threats: 3   Scanned: 25   Files/Folders/Drives Omitted: 2");
  EXPECT_EQ(FillScanMessage(1698, {"/a/%s%n", "b"}),
            "Scan could not open File [/a/%s%n/b] because the full pathname is too long.");
  EXPECT_EQ(FillScanMessage(1697, {std::string(5000, 'x')}).size(), 4159u);
  // A field with flags and width takes its value like any other.
  EXPECT_EQ(FillScanMessage(1446, {"/d/f", "20000010"}), "Scan could not open file /d/f [20000010]");
}

}  // namespace
