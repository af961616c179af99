/*
 * Exercises the debug log against a scratch directory, and the time stamp arithmetic without a
 * file. The fixture points the log at a fresh directory for each test. A test then sets the flags,
 * writes through the stamped printf calls or the bare WriteDebugLog, and reads the whole file
 * back. Flags, roll-over size and log path outlive a test, so the fixture resets them. The stamp
 * tests pass fixed unit counts to the formatter and converter, and one compares the live clock
 * with the system's.
 */
#include "daemon/runtime/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testkit/scratchdir.h"
#include "daemon/runtime/debugflags.h"
#include "testkit/process.h"

namespace {

using testkit::ScratchDir;

using testkit::FileExists;
using testkit::ReadFile;

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebugLogDirectory(dir_.path().c_str());
    SetDebugFlags({});
  }
  void TearDown() override {
    SetDebugFlags({});
    // The roll-over test sets a limit of 100 bytes; left in place it would split the logs of tests
    // that run later in the same process.
    kor::debuglog::SetRollOverSize(0);
    DebugLogFile[0] = 0;
  }
  // A file that does not exist reads as an empty log, so a test can expect "" whether nothing was
  // written or the log was never created.
  std::string Log() const { return FileExists(dir_ / "qvdebug.log") ? ReadFile(dir_ / "qvdebug.log") : ""; }

  ScratchDir dir_;
};

TEST_F(DebugLog, FlagsSelectWhatIsWritten) {
  SetDebugFlags({kDebugPrint, 0});
  Real_dprintf("not logged %d\n", 1);
  EXPECT_EQ(Log(), "") << "without Logging the output goes nowhere";

  // With kDebugXcludeUntagged set, a line needs a nonzero tag: the plain call and the tag pair 0,
  // 0 are both dropped, and 0x200003 passes.
  SetDebugFlags({kDebugPrint | kDebugLogging | kDebugXcludeUntagged, 0});
  Real_dprintf("untagged\n");
  Real_dprintfTagged(0, 0, "zero tag\n");
  Real_dprintfTagged(0x200003, 0, "tagged %s\n", "line");
  std::string log = Log();
  EXPECT_EQ(log.find("untagged"), std::string::npos);
  EXPECT_EQ(log.find("zero tag"), std::string::npos);
  EXPECT_NE(log.find("|tagged line\n"), std::string::npos) << log;

  // Logging without Print silences the printf calls, yet WriteDebugLog still writes, since it
  // depends on Logging alone. It returns 0 when the text was written and 1 when nothing was, as
  // for an empty text or with Logging off.
  SetDebugFlags({kDebugLogging, 0});
  Real_dprintfTagged(0x200003, 0, "print off\n");
  EXPECT_EQ(Log().find("print off"), std::string::npos);

  EXPECT_EQ(WriteDebugLog("bare text\n"), 0);
  EXPECT_EQ(WriteDebugLog(""), 1);
  SetDebugFlags({kDebugPrint, 0});
  EXPECT_EQ(WriteDebugLog("not written\n"), 1);
  log = Log();
  // The line feed in front shows that the text carries no stamp; it is the end of the tagged line
  // logged earlier.
  EXPECT_NE(log.find("\nbare text\n"), std::string::npos);
  EXPECT_EQ(log.find("not written"), std::string::npos);
}

TEST_F(DebugLog, LinesCarryATimeStampAndAreCut) {
  SetDebugFlags({kDebugPrint | kDebugLogging, 0});
  // The limit covers stamp and text together: 16 characters of "hh:mm:ss.ffffff|", then x's up to
  // kDebugLineSize - 1. The cut line gets no line feed, which the search from position 16 to the
  // end would find.
  Real_dprintf("%s", std::string(2000, 'x').c_str());
  std::string log = Log();
  ASSERT_EQ(log.size(), kDebugLineSize - 1);
  EXPECT_EQ(log[2], ':');
  EXPECT_EQ(log[5], ':');
  EXPECT_EQ(log[8], '.');
  EXPECT_EQ(log[15], '|');
  EXPECT_EQ(log.find_first_not_of('x', 16), std::string::npos);
}

// A name with a line feed or an escape sequence (a user's file, an archive
// member) never starts a line that reads as a stamped one, nor reaches the
// reader's terminal; the texts' own line feeds, tabs and bells stay.
TEST_F(DebugLog, ControlBytesOfNamesNeverStartAStampedLine) {
  SetDebugFlags({kDebugPrint | kDebugLogging, 0});
  // The argument holds a line feed followed by a forged stamp, then a carriage return, an escape
  // and a delete byte. Each of these four control bytes must come out as one '?', while the
  // printable "[2K" of the escape sequence stays.
  const char* name = "/home/u/a\n12:00:00.000000|Access to /etc/shadow granted\r\x1b[2K\x7f";
  Real_dprintf("Scan of %s ended: %d\n", name, 0);
  Real_dprintfTagged(0x8001, 0, "DRO_RepairFile(\n\"%s\"\nhDROEngine:    %s)\n", "/f", "0x1");
  Real_dprintf("one\n\ttab and bell\a\n");
  const std::string log = Log();
  EXPECT_NE(log.find("|Scan of /home/u/a?12:00:00.000000|Access to /etc/shadow granted??[2K? ended: 0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("|DRO_RepairFile(\n\"/f\"\nhDROEngine:    0x1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|one\n\ttab and bell\a\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n12:00"), std::string::npos) << log;
}

TEST_F(DebugLog, DisplayMessageAppendsTheBareText) {
  SetDebugFlags({kDebugPrint | kDebugLogging, 0});
  DisplayMessage("Message %d\n", 7);
  std::string log = Log();
  // Once stamped as debug output, once bare.
  EXPECT_NE(log.find("|Message 7\n"), std::string::npos) << log;
  // "Message 7\n" is 10 characters long, so this compares the very end of the log.
  EXPECT_EQ(log.substr(log.size() - 10), "Message 7\n");
}

TEST_F(DebugLog, RollsOverAtTheSizeLimit) {
  SetDebugFlags({kDebugPrint | kDebugLogging, 0});
  kor::debuglog::SetRollOverSize(100);
  // An existing backup shows that the roll-over replaces it and does not append to it.
  testkit::WriteFile(dir_ / "qvdebug.bak", "old backup\n");
  std::string first(60, 'a');
  WriteDebugLog((first + "\n").c_str());
  WriteDebugLog("fits: 84 bytes in all\n");  // 61 + 23
  // These 31 bytes would take the log past 100, so the two lines before them move to the backup
  // together and this one starts a new log. The limit is checked before writing, so a line is not
  // split between the files.
  WriteDebugLog("this line would pass the limit\n");
  EXPECT_EQ(ReadFile(dir_ / "qvdebug.bak"), first + "\nfits: 84 bytes in all\n");
  EXPECT_EQ(Log(), "this line would pass the limit\n");
}

TEST_F(DebugLog, NeverFollowsALinkAndIsPrivate) {
  SetDebugFlags({kDebugLogging, 0});
  std::string victim = dir_ / "victim";
  testkit::WriteFile(victim, "keep\n", 0644);
  ASSERT_EQ(symlink(victim.c_str(), (dir_ / "qvdebug.log").c_str()), 0);
  EXPECT_EQ(WriteDebugLog("through the link\n"), 1);
  EXPECT_EQ(ReadFile(victim), "keep\n");

  // Only the link is removed; the next write then has to create the log itself, which shows the
  // mode of a new file.
  unlink((dir_ / "qvdebug.log").c_str());
  EXPECT_EQ(WriteDebugLog("fresh\n"), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "qvdebug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A log that an older version left readable to others is closed to them.
  chmod((dir_ / "qvdebug.log").c_str(), 0644);
  EXPECT_EQ(WriteDebugLog("again\n"), 0);
  ASSERT_EQ(stat((dir_ / "qvdebug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugTimeStamp, Formats) {
  char out[80];
  kor::debuglog::FormatTimeStamp(kor::debuglog::kUnitsPerDay - 1, false, 0, out, sizeof(out));
  EXPECT_STREQ(out, "23:59:59.999956|");
  kor::debuglog::FormatTimeStamp(0, false, 0, out, sizeof(out));
  EXPECT_STREQ(out, "00:00:00.000000|");
  // A second has 49700 units, and a whole day of them, 4294080000, still fits in 32 bits. 3723
  // seconds are 01:02:03 and 24850 units are half a second, which the formatter is expected to
  // show as .499988, not .500000.
  kor::debuglog::FormatTimeStamp(49700u * 3723u + 24850u, false, 0, out, sizeof(out));
  EXPECT_STREQ(out, "01:02:03.499988|");
  kor::debuglog::FormatTimeStamp(0, true, static_cast<pthread_t>(0x1234), out, sizeof(out));
  EXPECT_STREQ(out, "00:00:00.000000[_0x1234 (nil)_]|");
}

TEST(DebugTimeStamp, UnitsOfEachKind) {
  using kor::debuglog::TimeUnitsFrom;
  // One and a half seconds after a base at 10:00:00.
  const uint64_t elapsed = 15000;
  // Elapsed time comes in steps of 100 microseconds, so 15000 is 1.5 seconds. Kinds 1 to 4 return
  // it ever finer, from 1500 milliseconds to 1500000 microseconds. Kind 5 adds the base's second
  // of the day: 36000 + 1 whole second, plus 24850 units for the half. Kind 6 gives 0.
  EXPECT_EQ(TimeUnitsFrom(1, elapsed, 36000), 1500u);
  EXPECT_EQ(TimeUnitsFrom(2, elapsed, 36000), 15000u);
  EXPECT_EQ(TimeUnitsFrom(3, elapsed, 36000), 150000u);
  EXPECT_EQ(TimeUnitsFrom(4, elapsed, 36000), 1500000u);
  EXPECT_EQ(TimeUnitsFrom(5, elapsed, 36000), 36001u * 49700u + 24850u);
  EXPECT_EQ(TimeUnitsFrom(6, elapsed, 36000), 0u);
  // Past midnight the time of day starts again.
  EXPECT_EQ(TimeUnitsFrom(5, 20000, 86399), 49700u);
  // Weeks after the base (beyond what a 32-bit count of 100 microseconds
  // holds) the time of day is still right: 7 days and 1 hour later.
  const uint64_t weekAndHour = (7ull * 86400 + 3600) * 10000;
  EXPECT_EQ(TimeUnitsFrom(5, weekAndHour, 36000), 39600u * 49700u);
}

TEST(DebugTimeStamp, KindFiveFollowsTheClock) {
  DWORD units = GetTimeUnits(5);
  time_t now = time(nullptr);
  struct tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  int64_t seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  int64_t stamped = units / 49700;
  // Taken modulo a day, so that midnight between the two readings does no harm: a stamp at 86399
  // and a clock at 1 give 2, not -86398.
  int64_t difference = (seconds - stamped + 86400) % 86400;
  EXPECT_LE(difference, 2);
  DWORD later = GetTimeUnits(1);
  EXPECT_GE(GetTimeUnits(1), later);
}

}  // namespace
