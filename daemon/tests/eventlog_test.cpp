/*
 * Runs the event logging calls against a scratch home directory and in-memory settings, and checks
 * what reaches the daily log file and syslog. The syslog function defined here is linked ahead of
 * the C library's, so records land in g_records while g_capture is set. The fixture points the
 * modules at its own directory and keys before a test body runs. Tests then change values in
 * options_ or product_, log a block made by Detection, and compare TodaysLines and Records with
 * what they expect.
 */
#include "daemon/eventlog.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/tests/scratchdir.h"
#include "daemon/logdetails.h"
#include "daemon/logline.h"
#include "daemon/tests/eventtest.h"
#include "testkit/process.h"

// The syslog records of this test program are collected here while a test
// asks for it; otherwise they pass on to the system's syslog.
namespace {
// Guards g_capture and g_records, since syslog may be called from a thread other than the test's.
std::mutex g_syslogMutex;
bool g_capture = false;
std::vector<std::pair<int, std::string>> g_records;
}  // namespace

// Needs C linkage and the library's exact signature, or the modules' calls would not resolve to
// it.
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    if (g_capture) {
      char text[4096];
      vsnprintf(text, sizeof text, format, args);
      // The low three bits are the severity; masking drops the facility, so LOG_USER | LOG_ERR (8
      // | 3 = 11) is kept as 3, LOG_ERR.
      g_records.emplace_back(priority & 7, text);
      va_end(args);
      return;
    }
  }
  // Forwards through vsyslog, because a call to syslog here would enter this same function again.
  vsyslog(priority, format, args);
  va_end(args);
}

namespace {

// Hands out a copy, so a test can walk the records without holding the mutex.
std::vector<std::pair<int, std::string>> Records() {
  std::lock_guard<std::mutex> lock(g_syslogMutex);
  return g_records;
}

class EventLog : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_syslogMutex);
      g_capture = true;
    }
    std::filesystem::create_directories(home_ / "Logs");
    evtest::SetHomeDir(home_.path());
    product_ = evtest::UseProductKey();
    evtest::SetString(product_, "DomainName", "corp");
    options_ = evtest::CreateKey("\\Test\\Scan");
  }
  // From here on, syslog calls go to the system again.
  void TearDown() override {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_capture = false;
  }

  // Lines of today's daily log file (of either date when midnight passed).
  std::vector<std::string> TodaysLines(time_t before) {
    std::vector<std::string> lines;
    // The present date is tried only when the file of `before` gave no line, which covers a test
    // that runs across midnight.
    for (time_t t : {before, time(nullptr)}) {
      std::string text = testkit::ReadFile(DailyLogPath(home_.path().c_str(), t));
      size_t start = 0, end;
      // Only text closed by a newline counts as a line; an unfinished tail is left out.
      while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      if (!lines.empty()) break;
    }
    return lines;
  }

  // The block borrows `path`, so the caller's string must outlive it. With options_ as the first
  // option key, values a test sets in that key apply to this event.
  EventBlock Detection(const char* path) {
    EventBlock e{};
    e.size = kEventBlockSize;
    e.event = 5;
    e.category = 1;
    e.source = 1;
    e.description = const_cast<char*>(path);
    e.virusName = const_cast<char*>("EICAR");
    e.firstAction = 1;
    e.secondAction = 3;
    e.actionTaken = 1;
    e.optionKeys[0] = options_;
    return e;
  }

  ScratchDir home_;
  HKEY product_ = 0;
  HKEY options_ = 0;
};

TEST_F(EventLog, LogEventWritesOneLineOfTheDayAndItParsesBack) {
  const time_t before = time(nullptr);
  EventBlock e = Detection("/data/in,box/file.exe");
  ASSERT_EQ(LogEvent(&e), 0u);

  // LogEvent writes the time and the logged flag back into the caller's block; both were zero
  // before the call.
  EXPECT_NE(e.time, 0u);
  EXPECT_TRUE(e.flags & kEventFlagLogged);
  EXPECT_EQ(e.logText35, nullptr);  // the added details went again
  EXPECT_STREQ(e.description, "/data/in,box/file.exe");

  const std::string path = DailyLogPath(home_.path().c_str(), before);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = TodaysLines(before);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The path holds a comma, so it must be quoted to stay one field.
  EXPECT_NE(line.find(",\"/data/in,box/file.exe\","), std::string::npos);
  char field[64];
  // Field 35 is the DomainName set in SetUp. It is in the line although logText35 is null again in
  // the block, so the detail was there only for the write.
  EXPECT_STREQ(GetLogField(line.c_str(), 35, field, sizeof field), "corp");
  EXPECT_STREQ(GetLogField(line.c_str(), 63, field, sizeof field), "0");

  EventBlock* parsed = nullptr;
  // The parsed block is a separate allocation that FreeEventBlock must release.
  ASSERT_EQ(ParseLogLine(line.c_str(), &parsed), 0u);
  EXPECT_EQ(parsed->time, e.time);
  EXPECT_EQ(parsed->event, 5u);
  EXPECT_EQ(parsed->category, 1u);
  EXPECT_EQ(parsed->flags, e.flags);
  EXPECT_STREQ(parsed->description, e.description);
  EXPECT_STREQ(parsed->virusName, "EICAR");
  EXPECT_EQ(parsed->firstAction, 1u);
  EXPECT_EQ(parsed->secondAction, 3u);
  EXPECT_EQ(parsed->actionTaken, 1u);
  FreeEventBlock(parsed);

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, LOG_ERR);
  EXPECT_EQ(records[0].second, "/data/in,box/file.exe");
}

// The counts add up over the three events: the first gives a record and no line, the second a line
// and no record, the third again only a line. The totals therefore go 0 and 1, 1 and 1, 2 and 1.
TEST_F(EventLog, SettingsChooseTheOutputs) {
  const time_t before = time(nullptr);
  evtest::SetDword(options_, "MERVCommonConfiguration", 0);
  EventBlock e = Detection("/no/line");
  LogEvent(&e);
  EXPECT_TRUE(TodaysLines(before).empty());
  EXPECT_EQ(Records().size(), 1u);

  evtest::SetDword(options_, "MERVCommonConfiguration", 1);
  EventBlock special = Detection("/special");
  // Event 71 gets its line in the file but no syslog record, even with syslog output still on.
  special.event = 71;
  LogEvent(&special);
  EXPECT_EQ(TodaysLines(before).size(), 1u);
  EXPECT_EQ(Records().size(), 1u);

  evtest::SetDword(options_, "NTCommonConfiguration", 0);
  EventBlock quiet = Detection("/quiet");
  LogEvent(&quiet);
  EXPECT_EQ(TodaysLines(before).size(), 2u);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(EventLog, CheckinEventsJoinTheirTexts) {
  EventBlock e{};
  e.event = 25;
  e.category = 8;
  e.source = 2;
  e.description = const_cast<char*>("Client checked in");
  e.extraText = const_cast<char*>("host7");
  e.logValue16 = 1767225600;
  LogEvent(&e);
  time_t t = 1767225600;
  char when[64];
  // The expected text is built with ctime_r because the time is shown in the local zone; its
  // closing newline is part of the record.
  ctime_r(&t, when);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, std::string("Client checked in_::_host7 Last Checkin Time: ") + when);
  EXPECT_EQ(records[0].first, LOG_INFO);
}

// A level of -1 means no record. For types 14 and 4 the text decides too: "start (9)" is an error
// but "start" is information, and "load failed" is a warning but "loaded" is information.
TEST(SyslogLevels, ByEventType) {
  struct Case {
    DWORD type;
    const char* text;
    int level;
  };
  const Case cases[] = {
      {0, "x", -1},           {8, "x", -1},           {47, "x", -1},      {5, "x", LOG_ERR},
      {62, "x", LOG_ERR},     {14, "start (9)", LOG_ERR}, {14, "start", LOG_INFO}, {1, "x", LOG_WARNING},
      {4, "load failed", LOG_WARNING}, {4, "loaded", LOG_INFO}, {59, "x", LOG_NOTICE}, {69, "x", LOG_INFO},
      {70, "x", -1},          {3, "", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(SyslogLevelForEvent(c.type, c.text), c.level) << c.type << " " << c.text;
}

// Only ~P is replaced; the percent signs must come out unchanged. Were the template or the
// finished text used as a printf format, %n and %s would be taken as conversions with no arguments
// behind them.
TEST_F(EventLog, TemplatesFromSettingsAreNotFormats) {
  evtest::SetString(options_, "LogInfectionText", "%n%s%s%n ~P");
  EventBlock e = Detection("/tmp/eicar.com");
  const time_t before = time(nullptr);
  EXPECT_EQ(LogDetectionEvent(&e), 0u);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, "%n%s%s%n /tmp/eicar.com");
  EXPECT_EQ(TodaysLines(before).size(), 1u);
}

// Each event's text is 299 path characters and a semicolon, 300 in all. Three make 900 and a
// fourth would make 1200, past the limit of 973, so the 1500 characters need two records.
TEST_F(EventLog, BatchesSplitAtTheSyslogLimit) {
  evtest::SetString(options_, "LogInfectionText", "~P;");
  SyslogBatch* holder = nullptr;
  BeginSyslogBatch(&holder);
  ASSERT_NE(holder, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back("/" + std::string(298, char('a' + i)));  // 300 characters each
  for (const auto& p : paths) {
    EventBlock e = Detection(p.c_str());
    e.syslogBatchHolder = &holder;
    e.source = 7;
    LogDetectionEvent(&e);
  }
  // The batch takes its logger from the events' source.
  EXPECT_EQ(holder->logger, 7u);
  EndSyslogBatch(holder);
  // EndSyslogBatch gets the pointer by value and cannot reset this variable, so it is cleared by
  // hand.
  holder = nullptr;

  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  std::string all;
  for (const auto& r : records) {
    EXPECT_LE(r.second.size(), 973u);
    EXPECT_EQ(r.first, LOG_ERR);
    all += r.second;
  }
  EXPECT_EQ(all, paths[0] + ";" + paths[1] + ";" + paths[2] + ";" + paths[3] + ";" + paths[4] + ";");
}

// The setting counts the days kept, today included: 2 keeps today and yesterday, 1 keeps today
// only, and 0 removes today's file as well. notes.log survives each pass because its name is not
// that of a daily log.
TEST_F(EventLog, OldDailyLogsAreRemoved) {
  auto dated = [&](int daysAgo) {
    return DailyLogPath(home_.path().c_str(), time(nullptr) - time_t(daysAgo) * 86400);
  };
  for (int d : {0, 1, 40}) testkit::WriteFile(dated(d), "x\n");
  testkit::WriteFile(home_ / "Logs/notes.log", "keep\n");

  evtest::SetDword(product_, "LogFileRollOverDays", 2);
  EXPECT_EQ(CleanUpLogFiles(), 0u);
  EXPECT_TRUE(testkit::FileExists(dated(0)));
  EXPECT_TRUE(testkit::FileExists(dated(1)));
  EXPECT_FALSE(testkit::FileExists(dated(40)));

  evtest::SetDword(product_, "LogFileRollOverDays", 1);
  CleanUpLogFiles();
  EXPECT_TRUE(testkit::FileExists(dated(0)));
  EXPECT_FALSE(testkit::FileExists(dated(1)));

  evtest::SetDword(product_, "LogFileRollOverDays", 0);
  CleanUpLogFiles();
  EXPECT_FALSE(testkit::FileExists(dated(0)));
  EXPECT_TRUE(testkit::FileExists(home_ / "Logs/notes.log"));
}

// A missing directory is not created but answered with an error code; on success the newline is
// added to the text.
TEST_F(EventLog, UnwritableFileIsReported) {
  EXPECT_EQ(WriteFileLogEntry((home_ / "missing/dir/x.log").c_str(), "line"), 0x2000000au);
  EXPECT_EQ(WriteFileLogEntry((home_ / "ok.log").c_str(), "line"), 0u);
  EXPECT_EQ(testkit::ReadFile(home_ / "ok.log"), "line\n");
}

}  // namespace
