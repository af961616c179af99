// sblogctl against real directories of daily logs.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

// Builds a line of 64 fields, numbered from 0: the stamp, the id, and 62 more that are empty
// except for the five filled below. The text goes in as it is, so a comma in it would shift the
// fields after it.
std::string LineSc(const std::string& stamp, const std::string& id, const std::string& text) {
  std::string line = stamp + "," + id;
  // A detection: threat (6), file (7), action (10), text (13), field 19.
  for (int i = 2; i < 64; ++i) {
    line += ",";
    if (i == 6) line += "EICAR";
    if (i == 7) line += "/srv/eicar.com";
    if (i == 10) line += "4";
    if (i == 13) line += text;
    if (i == 19) line += "1";
  }
  return line;
}

void AppendSc(const std::string& path, const std::string& text) {
  // Appending lets a test extend a log that an earlier drain has already read.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

testkit::RunResult DrainSc(const std::string& dir, const std::vector<std::string>& extra = {}) {
  // A fixed time here and a fixed time zone below keep the result independent of the clock and the
  // machine. The extra options come last, so a --period among them replaces the 0.
  std::vector<std::string> argv = {SBLOGCTL, "drain", dir, "--now", "1767268800", "--period", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testkit::Run(argv, "", std::chrono::seconds(60), {"TZ=UTC"});
}

size_t CountSc(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// 1767268800: 1 Jan 2026 12:00 UTC.
TEST(SblogctlTest, DrainsInDayOrderOnceAcrossRuns) {
  testkit::ScratchDir dir;
  AppendSc(dir / "01012026.log", LineSc("380001010000", "5", "jan") + "\n");
  // By name this file sorts after 01012026.log although its day comes first, so reading in name
  // order would fail the order check below.
  AppendSc(dir / "12312025.log", LineSc("370B1F010000", "5", "dec") + "\n");
  // Dated one day after the time given with --now, so none of it may be printed.
  AppendSc(dir / "01022026.log", LineSc("380002010000", "5", "tomorrow") + "\n");
  auto first = DrainSc(dir.path(), {"--commit"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(CountSc(first.out, "ext ScanBroker"), 2u) << first.out;
  EXPECT_LT(first.out.find(",dec"), first.out.find(",jan"));
  EXPECT_EQ(first.out.find("tomorrow"), std::string::npos);

  // The first run saved its position, which leaves this as the only unread line in the directory.
  AppendSc(dir / "01012026.log", LineSc("380001010100", "4", "system") + "\n");
  auto second = DrainSc(dir.path(), {"--forward", "4", "--commit"});
  ASSERT_EQ(second.status, 0) << second.err;
  // No ext line may appear: the old detections are not repeated, and id 4 comes out as a system
  // event.
  EXPECT_EQ(second.out.find("ext "), std::string::npos) << second.out;
  EXPECT_EQ(CountSc(second.out, "system 0x12071004 category=2 severity=0 source=Korvalis AntiVirus text=system"), 1u)
      << second.out;

  auto dump = testkit::Run({SBLOGCTL, "state", dir / "serialize.dat"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // The position names the log of 1 January, although a file for the next day is present.
  EXPECT_NE(dump.out.find("version 1\nreserved 0\nposition F:\"01012026.log\"|P:"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("map \"AnomalyMap\""), std::string::npos) << dump.out;
  // Event 5 was read only in the first run, so finding it now shows that the map was carried
  // through the second.
  EXPECT_NE(dump.out.find("primary \"5\""), std::string::npos) << dump.out;
}

TEST(SblogctlTest, DrainWithoutCommitLeavesTheReadPositionAlone) {
  testkit::ScratchDir dir;
  AppendSc(dir / "01012026.log", LineSc("380001010000", "5", "jan") + "\n" + LineSc("380001010100", "19", "two") + "\n");
  // The committed run creates the state file to compare against and marks both lines as read.
  ASSERT_EQ(DrainSc(dir.path(), {"--commit"}).status, 0);
  AppendSc(dir / "01012026.log", LineSc("380001010200", "19", "new") + "\n");
  // Taken before the runs without --commit, to show that they change neither the state file nor
  // the log.
  const std::string state = testkit::ReadFile(dir / "serialize.dat");
  const std::string log = testkit::ReadFile(dir / "01012026.log");
  auto first = DrainSc(dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(CountSc(first.out, "new"), 1u) << first.out;
  EXPECT_EQ(first.out.find("jan"), std::string::npos) << first.out;
  auto second = DrainSc(dir.path());
  // Equal output means the first run left the read position where it was, so "new" is still
  // unread.
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(testkit::ReadFile(dir / "serialize.dat"), state);
  EXPECT_EQ(testkit::ReadFile(dir / "01012026.log"), log);

  auto missing = DrainSc(dir / "absent");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "sblogctl: " + (dir / "absent") + ": No such file or directory\n");
  // The directory is checked before the pipeline starts, so nothing reaches standard output.
  EXPECT_EQ(missing.out, "");
}

TEST(SblogctlTest, AggregatesRepeatsAndSkipsHostileLines) {
  testkit::ScratchDir dir;
  std::string text;
  // The ten equal lines must come out as two events, one with a count of 1 and one with a count of
  // 9.
  for (int i = 0; i < 10; ++i) text += LineSc("380001010000", "5", "again") + "\n";
  // Longer than the limit of 1546 named in the message; the line is dropped and reading goes on
  // after it.
  text += std::string(2000, 'x') + "\n";
  // The stamp cannot be converted, so this line gives a debug message and no event.
  text += LineSc("38QQ00010000", "19", "badstamp") + "\n";
  // A good line after the two bad ones shows that neither stops the drain.
  text += LineSc("380001010000", "19", "after") + "\n";
  AppendSc(dir / "01012026.log", text);
  auto run = DrainSc(dir.path(), {"--period", "10"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CountSc(run.out, "count=1 "), 2u) << run.out;  // the first repeat and event 19
  EXPECT_EQ(CountSc(run.out, "count=9 "), 1u) << run.out;
  EXPECT_EQ(CountSc(run.err, "longer than 1546"), 1u) << run.err;
  EXPECT_EQ(CountSc(run.err, "Conversion to UTC failed."), 1u) << run.err;
}

TEST(SblogctlTest, StateDumpOfDamagedFiles) {
  testkit::ScratchDir dir;
  // The lengths are given because the bytes contain NULs, which would end a plain literal early.
  // In the second case the number fills the first six bytes, so the text that is cut short starts
  // at offset 6, the offset reported. The last literal is split because F is a hex digit and would
  // be taken into the \x03 escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x03\x04\x00\x00\x00\x02", 6), "unknown version"},
      {std::string("\x03\x04\x00\x00\x00\x01\x05\x7f", 8), "damaged at offset 6"},
      {std::string("\x05\x03" "F:x", 5), "position F:x"},
  };
  for (const auto& [bytes, expected] : cases) {
    std::string path = dir / "state.dat";
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the tool opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto dump = testkit::Run({SBLOGCTL, "state", path});
    EXPECT_NE(dump.out.find(expected), std::string::npos) << dump.out;
  }
  EXPECT_EQ(testkit::Run({SBLOGCTL, "state", dir / "absent"}).status, 1);
  // An option without its value is a usage error, status 2, unlike the unreadable file above with
  // 1.
  EXPECT_EQ(testkit::Run({SBLOGCTL, "drain", dir.path(), "--count"}).status, 2);
}
