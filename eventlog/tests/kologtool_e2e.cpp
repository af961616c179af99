// kologtool end to end: wrapping and reading back, the independent reader,
// damage, links, and SIGKILLs at random moments.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using testkit::Run;
using testkit::RunResult;

std::string Tool() { return testkit::ProgramPath("kologtool"); }

// Each call is a process of its own, so whatever a later command knows about a log it must have
// read from the file.
RunResult Kologtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{Tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

// KOLOG_READER is not defined by any code here, so it must come from an included header or the
// build. The tests pass "syslog" or "ext" as kind, according to which format the file has.
RunResult Reader(const std::string& kind, const std::string& file) {
  return Run({"python3", KOLOG_READER, kind, file});
}

// A record takes at least 66 bytes besides its fields, so 65536 - 72 bytes hold at most 991
// records. 10000 appends therefore have to wrap many times, while the record numbers must still
// run up to 10000.
TEST(Kologtool, WrapsAndReadsBackTenThousandRecords) {
  testkit::ScratchDir dir;
  std::string log = dir / "syslog.log";
  // write fails when the file grows past its maximum size after an append.
  RunResult w = Kologtool({"write", log, "--max-size", "65536", "--count", "10000", "--seed", "7"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.out.find("last 10000"), std::string::npos) << w.out;
  RunResult v = Kologtool({"verify", log, "--seed", "7"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("last 10000"), std::string::npos) << v.out;
  RunResult info = Kologtool({"info", log});
  EXPECT_NE(info.out.find("max-size 65536\nmax-age 30\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("last 10000\n"), std::string::npos);
  EXPECT_EQ(info.out.find("records 10000\n"), std::string::npos) << "the log should have wrapped";
  EXPECT_EQ(testkit::ReadFile(log).size() <= 65536, true);
  // A different seed does not verify.
  EXPECT_NE(Kologtool({"verify", log, "--seed", "8"}).status, 0);
  // The independent reader agrees byte for byte with dump.
  RunResult dump = Kologtool({"dump", log});
  ASSERT_EQ(dump.status, 0) << dump.err;
  RunResult py = Reader("syslog", log);
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_FALSE(dump.out.empty());
  EXPECT_EQ(py.out, dump.out);
}

// Lowering the size to 6000 may drop old records but must not renumber those that stay, so verify
// still ends at 300. Raising it to 600000 must then change nothing, hence the comparison with the
// earlier output. A size of 72 is refused because the header alone fills it.
TEST(Kologtool, LimitsKeepNumbersAndContent) {
  testkit::ScratchDir dir;
  std::string log = dir / "syslog.log";
  ASSERT_EQ(Kologtool({"write", log, "--count", "300", "--seed", "2"}).status, 0);
  RunResult l = Kologtool({"limits", log, "--size", "6000", "--age", "10"});
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, "max-size 6000\nmax-age 10\n");
  RunResult v = Kologtool({"verify", log, "--seed", "2"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("last 300"), std::string::npos);
  ASSERT_EQ(Kologtool({"limits", log, "--size", "600000"}).status, 0);
  EXPECT_EQ(Kologtool({"verify", log, "--seed", "2"}).out, v.out);
  EXPECT_EQ(Kologtool({"limits", log, "--size", "72"}).status, 1);
  ASSERT_EQ(Kologtool({"clear", log}).status, 0);
  EXPECT_NE(Kologtool({"info", log}).out.find("records 0\nfirst 1\n"), std::string::npos);
}

TEST(Kologtool, ADamagedSecondLengthClearsTheLog) {
  testkit::ScratchDir dir;
  std::string log = dir / "syslog.log";
  ASSERT_EQ(Kologtool({"write", log, "--count", "3", "--seed", "1"}).status, 0);
  std::string bytes = testkit::ReadFile(log);
  // The first record starts right behind the 72-byte header, and its first 8 characters are its
  // length in hexadecimal. Adding that length to 72 gives the start of the second record: a first
  // record of 00000064 would put it at 172.
  size_t second = 72 + std::stoul(bytes.substr(72, 8), nullptr, 16);
  bytes.replace(second, 8, "zzzzzzzz");
  testkit::WriteFile(log, bytes, 0600);
  // Looking at it changes nothing: only the log's owner clears it.
  const std::vector<std::vector<std::string>> looks = {{"info", log}, {"dump", log}};
  for (const auto& look : looks) {
    RunResult r = Kologtool(look);
    EXPECT_EQ(r.status, 1) << look[0];
    EXPECT_EQ(r.err, "kologtool: " + log + ": not an event log\n") << look[0];
    EXPECT_EQ(testkit::ReadFile(log), bytes) << look[0];
  }
  // Even without a new limit, this command opens the log as its owner, which is what triggers the
  // clearing. Only the 72-byte header remains afterwards.
  RunResult owner = Kologtool({"limits", log});
  EXPECT_NE(owner.err.find("***** kolog: System log is corrupted, deleting contents"), std::string::npos) << owner.err;
  EXPECT_EQ(testkit::ReadFile(log).size(), 72u);
  EXPECT_NE(Kologtool({"info", log}).out.find("records 0\n"), std::string::npos);
}

// The two failures must stay distinguishable: a file that exists but is no log, and a path that
// does not exist. The missing path is checked again after each command, because a reader that
// opened the file for creation would leave an empty log behind.
TEST(Kologtool, ReadingCommandsChangeNothingAndNameTheCause) {
  testkit::ScratchDir dir;
  const std::string text = dir / "notes.txt";
  testkit::WriteFile(text, "not a log at all\n", 0644);
  const std::string missing = dir / "missing.log";
  for (const char* command : {"dump", "info"}) {
    RunResult r = Kologtool({command, text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kologtool: " + text + ": not an event log\n");
    EXPECT_EQ(testkit::ReadFile(text), "not a log at all\n");
    r = Kologtool({command, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kologtool: " + missing + ": No such file or directory\n");
    EXPECT_FALSE(testkit::FileExists(missing));
  }
  // A valid log read back leaves every byte in place.
  const std::string log = dir / "syslog.log";
  ASSERT_EQ(Kologtool({"write", log, "--count", "20", "--seed", "5"}).status, 0);
  const std::string before = testkit::ReadFile(log);
  EXPECT_EQ(Kologtool({"dump", log}).status, 0);
  EXPECT_EQ(Kologtool({"info", log}).status, 0);
  EXPECT_EQ(testkit::ReadFile(log), before);
}

// The target's content is compared after the failed commands, since a nonzero status alone would
// not show that nothing was written through the link. The ext command builds its path from the
// directory and the name, so "Evil" leads to the link Evil.log.
TEST(Kologtool, ALinkAtTheLogPathIsRefused) {
  testkit::ScratchDir dir;
  std::string target = dir / "target";
  testkit::WriteFile(target, "precious", 0644);
  ASSERT_EQ(symlink(target.c_str(), (dir / "syslog.log").c_str()), 0);
  EXPECT_NE(Kologtool({"write", dir / "syslog.log", "--count", "1"}).status, 0);
  EXPECT_NE(Kologtool({"clear", dir / "syslog.log"}).status, 0);
  EXPECT_EQ(testkit::ReadFile(target), "precious");
  ASSERT_EQ(symlink(target.c_str(), (dir / "Evil.log").c_str()), 0);
  EXPECT_NE(Kologtool({"ext", dir.path(), "Evil", "add"}).status, 0);
  EXPECT_EQ(testkit::ReadFile(target), "precious");
}

TEST(Kologtool, TheReaderAgreesOnAnExtensionReadPastItsWriter) {
  testkit::ScratchDir dir;
  // The fill asks for far more records than 9000 bytes can take and is expected to stop with
  // status 3. Entries 0 to 29 are then read, which makes room, so the next four adds must end with
  // status 0.
  RunResult fill = Kologtool({"ext", dir.path(), "ScanBroker", "add", "--count", "1000", "--seed", "3", "--max-size", "9000"});
  ASSERT_EQ(fill.status, 3) << fill.err;
  for (int i = 0; i < 30; ++i) {
    RunResult r = Kologtool({"ext", dir.path(), "ScanBroker", "read", std::to_string(i)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("rc 0\n", 0), 0u) << r.out;
  }
  ASSERT_EQ(Kologtool({"ext", dir.path(), "ScanBroker", "add", "--count", "4", "--seed", "3"}).status, 0);
  RunResult range = Kologtool({"ext", dir.path(), "ScanBroker", "range"});
  EXPECT_NE(range.out.find("last-read 29\n"), std::string::npos) << range.out;
  RunResult py = Reader("ext", dir / "ScanBroker.log");
  ASSERT_EQ(py.status, 0) << py.err;
  RunResult dump = Kologtool({"ext", dir.path(), "ScanBroker", "dump"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_FALSE(dump.out.empty());
  EXPECT_EQ(py.out, dump.out);
  // The four new records are the last lines, and the log wrapped among them:
  // entry 0 is one of them (how many fit behind the old ones depends on the
  // lengths of the records that filled the log).
  std::vector<std::string> lines;
  // Splits the dump at its newlines. Moving to end + 1 skips the newline itself, so "a\nb\n" gives
  // two lines and no empty third; a last line without a newline is kept as well.
  for (size_t at = 0, end; at < dump.out.size(); at = end + 1) {
    end = dump.out.find('\n', at);
    if (end == std::string::npos) end = dump.out.size();
    lines.push_back(dump.out.substr(at, end - at));
  }
  // Guards the loop below, where size() - 4 is unsigned and would wrap to a huge index with fewer
  // than four lines.
  ASSERT_GE(lines.size(), 4u);
  bool wrapped = false;
  // rfind with position 0 tests only the start of the line, so entry 0 matches but entry 10 does
  // not.
  for (size_t i = lines.size() - 4; i < lines.size(); ++i) wrapped |= lines[i].rfind("0\t", 0) == 0;
  EXPECT_TRUE(wrapped) << dump.out;
}

// Starts `args`, kills it after a random pause, and returns whether it was
// still running.
std::string HeadOf(const std::string& path) {
  // A file that does not exist yet counts as empty, so its creation is seen as a change. For the
  // system log, 80 bytes cover the 72-byte header, whose last number changes with each append, and
  // the length field of the first record.
  std::string bytes = testkit::FileExists(path) ? testkit::ReadFile(path) : "";
  return bytes.substr(0, 80);
}

// Starts `args`, waits until its first change of `watched` reached the file
// (or its end), then kills it after a random pause of up to maxMicros.
void KillWhileWorking(const std::vector<std::string>& args, const std::string& watched, std::mt19937& rng,
                      int maxMicros) {
  std::vector<std::string> argv{Tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Has to be taken before the process starts; otherwise its first write could already be in the
  // snapshot and the wait would miss it.
  std::string before = HeadOf(watched);
  testkit::Process p(argv);
  // The second condition ends the wait when the process exits without changing the head of the
  // file.
  testkit::WaitUntil([&] { return HeadOf(watched) != before || !testkit::ProcessAlive(p.pid()); });
  // The pause is 0 to maxMicros - 1 microseconds, so maxMicros must be above zero.
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(maxMicros)));
  p.Signal(SIGKILL);
  // Waiting for the killed process ensures that it no longer writes when the caller verifies the
  // file.
  p.Wait();
}

// 200 records of at least 66 bytes do not fit into 4096, so the log has wrapped before the first
// kill and the interrupted appends replace old records. All rounds share one file and one seed, so
// each run continues the numbering of the run before it and the content stays verifiable.
TEST(Kologtool, SigkilledWritesLeaveAVerifiableSystemLog) {
  testkit::ScratchDir dir;
  std::string log = dir / "syslog.log";
  ASSERT_EQ(Kologtool({"write", log, "--max-size", "4096", "--count", "200", "--seed", "9"}).status, 0);
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    KillWhileWorking({"write", log, "--count", "100000", "--seed", "9"}, log, rng, 20000);
    RunResult v = Kologtool({"verify", log, "--seed", "9"});
    ASSERT_EQ(v.status, 0) << "round " << round << ": " << v.err;
    ASSERT_EQ(v.err.find("System log is corrupted"), std::string::npos);
  }
  // Only the first write passed a maximum size, so the value must have survived all the kills in
  // the header.
  RunResult info = Kologtool({"info", log});
  EXPECT_NE(info.out.find("max-size 4096\n"), std::string::npos);
}

TEST(Kologtool, SigkilledAddsLeaveAVerifiableExtensionLog) {
  testkit::ScratchDir dir;
  std::mt19937 rng(54321);
  ASSERT_EQ(Kologtool({"ext", dir.path(), "ScanBroker", "add", "--count", "1", "--seed", "4", "--max-size", "200000"}).status, 0);
  int verified = 0;
  for (int round = 0; round < 50; ++round) {
    KillWhileWorking({"ext", dir.path(), "ScanBroker", "add", "--count", "100000", "--seed", "4"},
                     dir / "ScanBroker.log", rng, 20000);
    RunResult v = Kologtool({"ext", dir.path(), "ScanBroker", "verify", "--seed", "4"});
    ASSERT_EQ(v.status, 0) << "round " << round << ": " << v.err;
    // Counts the rounds in which verify found at least one record. An empty log verifies too, so
    // without the check for more than 25 such rounds the test could pass on logs that kept
    // nothing.
    verified += v.out != "verified 0 records\n";
  }
  EXPECT_GT(verified, 25);
}

}  // namespace
