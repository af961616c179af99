/*
 * Checks message texts by number, the answers once the table is freed, and the texts for start-up
 * error codes. Lookups read one process-wide table, so the test that frees it does so in a child
 * process.
 */
#include "daemon/core/messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "daemon/core/utility.h"

namespace {

TEST(Messages, LookupByNumber) {
  EXPECT_STREQ(GetMessageString(998), "<<< BAD MESSAGE >>>");
  // Message n is entry n - 998, so the 932 entries end at 1929 and 1930 is the first number past
  // them.
  EXPECT_STREQ(GetMessageString(1930), "<<< BAD MESSAGE >>>");
  EXPECT_STREQ(GetMessageString(0), "<<< BAD MESSAGE >>>");
  EXPECT_STREQ(GetMessageString(1000), "Scheduled");
  EXPECT_STREQ(GetMessageString(1457), "Bad Option, '%s'!");
  EXPECT_STREQ(GetMessageString(1635), "Current setup incomplete or database corrupted.");
  EXPECT_STREQ(GetMessageString(1636), "Cannot load Korvalis AntiVirus.");
  EXPECT_STREQ(GetMessageString(1928), "Multiple Risks");
  // A number without a text of its own reads as entry 0.
  EXPECT_STREQ(GetMessageString(1006), TheStringTable[0]);
  EXPECT_EQ(TheStringTable.size(), 932u);
  EXPECT_STREQ(TheStringTable[1000 - 998], "Scheduled");
  // The action names follow the action codes.
  EXPECT_STREQ(GetMessageString(1078 + 1), "Quarantine");
  EXPECT_STREQ(GetMessageString(1078 + 5), "Clean");
  EXPECT_STREQ(GetMessageString(1078 + 11), "Clean by Deletion");
}

TEST(Messages, FreedTableAnswersNoMessages) {
  // EXPECT_EXIT runs the block in a child, so the other tests keep their table. Once freed, even
  // the out-of-range number 5 gives the no-messages text instead of the bad-message one.
  EXPECT_EXIT(
      {
        FreeMessageTable();
        exit(strcmp(GetMessageString(1000), "<<<NO MESSAGES>>>") == 0 &&
                     strcmp(GetMessageString(5), "<<<NO MESSAGES>>>") == 0
                 ? 0
                 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Messages, InitErrorTexts) {
  EXPECT_STREQ(GetInitErrorText(2), "Error in Database.");
  EXPECT_STREQ(GetInitErrorText(1010), "Error in Database.");
  EXPECT_STREQ(GetInitErrorText(0x20000002), "Memory allocation error.");
  EXPECT_STREQ(GetInitErrorText(0x2000000d), "Database not installed.");
  EXPECT_STREQ(GetInitErrorText(0xcc013000), "InitRuzez called twice.");
  EXPECT_STREQ(GetInitErrorText(0xcc800002), "Could not find RUZEZ.SYS in system32\\drivers.");
  // Codes without a text give an empty string, not null.
  EXPECT_STREQ(GetInitErrorText(0), "");
  EXPECT_STREQ(GetInitErrorText(0xcc014000), "");
}

}  // namespace
