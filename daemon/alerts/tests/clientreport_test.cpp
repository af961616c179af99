// The lines of a forwarded threat report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/alerts/clientreport.h"

namespace {

TEST(ClientReport, LinesSetTheDetectionAndSendIt) {
  ForwardedReport report;
  // The lines run in this order on one report. Those with no equals sign, an empty key, an empty
  // value or an unknown key must neither send nor change anything; " SEND=1" fails for its leading
  // blank, while lower-case "send=1" sends.
  const std::vector<std::pair<const char*, bool>> lines = {
      {"  user = alice,smith \r\n", false},
      {"COMPUTER_NAME=pc,7\n", false},
      {"VIRUS_NAME=" "EICAR-Test-File-With-A-Name-Longer-Than-31\n", false},
      {"FILE_NAME=/srv/a b.txt\n", false},
      {"TIME=6553F100FF\n", false},
      {"ACTION=3\n", false},
      {"REAL_ACTION=2\n", false},
      {"EVENT=5\n", false},
      {"LOGGER=2\n", false},
      {"noequals\n", false},
      {"=value\n", false},
      {"KEY=\n", false},
      {"OTHER=1\n", false},
      {"SEND=\n", false},
      {" SEND=1\n", false},
      {"send=1\n", true},
  };
  for (const auto& [line, sends] : lines) EXPECT_EQ(ApplyReportLine(line, &report), sends) << line;
  EXPECT_EQ(report.user, "alice smith");
  EXPECT_EQ(report.computer, "pc 7");
  // Cut after 31 characters, in the middle of "Longer".
  EXPECT_EQ(report.virusName, "EICAR-Test-File-With-A-Name-Lon");
  EXPECT_EQ(report.description, "/srv/a b.txt");
  // The two digits after the eighth are ignored; reading all ten would give another time.
  EXPECT_EQ(report.time, 0x6553F100u);
  EXPECT_EQ(report.action, 3u);
  EXPECT_EQ(report.realAction, 2u);
  // 2 << 16 is 131072, and with the default 101 kept below it the logger is 131173.
  EXPECT_EQ(report.logger, 101u | (2u << 16));
  EXPECT_EQ(TrimReportText(" \t\r\n", true), "");
  EXPECT_EQ(TrimReportText(" ab c\t", true), "AB C");
}

}  // namespace
