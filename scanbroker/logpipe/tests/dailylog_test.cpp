// Reading the daily logs: order, position text, hostile lines, passes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "scanbroker/logpipe/dailylog.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace kor::logpipe;

namespace {

// Local noon of a day.
int64_t NoonOfT(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

class DailyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    en_ = CVelLogEnumerator::Create();
    en_->AddRef();
    en_->SetLogDirectory(dir_.path().c_str());
    en_->SetDebugSink(&sink_);
    en_->SetNow(NoonOfT(2026, 1, 1));
  }
  void TearDown() override { en_->Release(); }
  // Every line available now.
  std::vector<std::string> Drain() {
    std::vector<std::string> lines;
    for (;;) {
      IVelLogEvent* e = nullptr;
      uint32_t count = 0;
      int rc = en_->GetNextEvent(0, &e, &count);
      if (rc != kSbOk) {
        EXPECT_EQ(rc, kSbNothing);
        EXPECT_EQ(e, nullptr);
        break;
      }
      EXPECT_EQ(count, 1u);
      lines.push_back(sblogtest::EventLine(e));
      e->Release();
    }
    return lines;
  }
  void Write(const std::string& name, const std::string& text) { sblogtest::AppendText(dir_ / name, text); }
  std::string Position() {
    char buffer[kPositionBuffer] = {};
    uint32_t size = sizeof buffer;
    EXPECT_EQ(en_->GetPosition(buffer, &size), kSbOk);
    return buffer;
  }

  testkit::ScratchDir dir_;
  sblogtest::CollectingSink sink_;
  CVelLogEnumerator* en_ = nullptr;
};

}  // namespace

TEST(DailyLogOrderTest, NamesAndOrder) {
  EXPECT_TRUE(DailyLogBefore("12312025.log", "01012026.log"));
  EXPECT_FALSE(DailyLogBefore("01012026.log", "12312025.log"));
  EXPECT_TRUE(DailyLogBefore("", "01012026.log"));
  EXPECT_TRUE(DailyLogBefore("01012026.log", "x1012026.log"));  // by its characters
  EXPECT_TRUE(IsDailyLogName("x1012026.log"));
  EXPECT_FALSE(IsDailyLogName("0101202.log"));
  EXPECT_FALSE(IsDailyLogName("01.log26.log"));
  EXPECT_EQ(DailyLogName(static_cast<time_t>(NoonOfT(2026, 12, 15))), "12152026.log");
}

TEST_F(DailyLogTest, DaysInDateOrderTomorrowWaits) {
  Write("01012026.log", "jan,1\n");
  Write("12312025.log", "dec,1\ndec,2\n");
  Write("01022026.log", "tomorrow,1\n");
  Write("0101202.log", "ignored,1\n");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"dec,1", "dec,2", "jan,1"}));
  en_->SetNow(NoonOfT(2026, 1, 2));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"tomorrow,1"}));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(DailyLogTest, HostileLines) {
  std::string longLine(2000, 'L');
  std::string latin = "caf\xE9,\"";
  Write("01012026.log", "one,1\r\n" + longLine + "\n" + latin + "\nlast,1");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"one,1", latin}));
  EXPECT_EQ(sink_.Count("longer than 1546"), 1);
  // The unterminated last line goes once completed, and only then.
  EXPECT_TRUE(Drain().empty());
  Write("01012026.log", "2\nnext,3\n");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"last,12", "next,3"}));
  EXPECT_EQ(sink_.Count("longer than 1546"), 1);

  // A line of exactly 1546 characters is handed out.
  std::string limit(1546, 'm');
  Write("01012026.log", limit + "\n");
  EXPECT_EQ(Drain(), std::vector<std::string>{limit});
}

TEST_F(DailyLogTest, OverLongLineAtTheEndWaitsThenSkips) {
  Write("01012026.log", "a,1\n" + std::string(1600, 'x'));
  EXPECT_EQ(Drain(), std::vector<std::string>{"a,1"});
  EXPECT_EQ(sink_.Count("longer than"), 0);
  Write("01012026.log", "tail\nb,2\n");
  EXPECT_EQ(Drain(), std::vector<std::string>{"b,2"});
  EXPECT_EQ(sink_.Count("longer than"), 1);
}

TEST_F(DailyLogTest, FinishesTheCurrentFileBeforeMovingOn) {
  Write("12302025.log", "d1,1\nd1,2\nd1,3\n");
  ASSERT_EQ(en_->SetPosition("F:\"12302025.log\"|P:5|MD5:00"), kSbOk);
  Write("12312025.log", "d2,1\n");
  Write("01012026.log", "d3,1\n");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"d1,2", "d1,3", "d2,1", "d3,1"}));
  // An unterminated last line of a finished day goes before the next day.
  Write("01012026.log", "d3,2");
  en_->SetNow(NoonOfT(2026, 1, 2));
  Write("01022026.log", "d4,1\n");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"d3,2", "d4,1"}));
}

TEST_F(DailyLogTest, PositionInsideALineSkipsThatLine) {
  Write("01012026.log", "first,1\nsecond,2\nthird,3\n");
  ASSERT_EQ(en_->SetPosition("F:\"01012026.log\"|P:10"), kSbOk);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"third,3"}));
  ASSERT_EQ(en_->SetPosition("F:\"01012026.log\"|P:8"), kSbOk);
  EXPECT_EQ(Drain(), (std::vector<std::string>{"second,2", "third,3"}));
}

TEST_F(DailyLogTest, PositionText) {
  Write("01012026.log", "abc,1\n");
  EXPECT_EQ(Drain().size(), 1u);
  // MD5("abc,1") written upper case, byte 0 first.
  std::string text = Position();
  EXPECT_EQ(text.rfind("F:\"01012026.log\"|P:6|MD5:", 0), 0u) << text;
  EXPECT_EQ(text.size(), 57u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF", 25), std::string::npos);
  EXPECT_NE(text.substr(25), std::string(32, '0'));
  uint32_t size = 0;
  EXPECT_EQ(en_->GetPosition(nullptr, &size), kSbOk);
  EXPECT_EQ(size, text.size());
  char small[8];
  size = sizeof small;
  EXPECT_EQ(en_->GetPosition(small, &size), kSbBadArg);
  EXPECT_EQ(size, text.size());

  ASSERT_EQ(en_->SetPosition("F:\"01012026.log\"|P:12345|MD5:00112233445566778899aabbccddeeff"), kSbOk);
  EXPECT_EQ(Position(), "F:\"01012026.log\"|P:12345|MD5:00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(Position().size(), 61u);
  ASSERT_EQ(en_->SetPosition("P:5|MD5:00"), kSbOk);  // no F: nothing changes
  EXPECT_EQ(en_->position(), 12345);
}

TEST_F(DailyLogTest, HostileFileNamesAreIgnored) {
  Write("01012026.log", "x,1\n");
  for (const char* text : {"F:\"../../etc/shadow\"|P:0", "F:\"../12312025.log\"|P:0", "F:\"/etc/x.logabc\"|P:1",
                           "F:\"a/b12345.log\"|P:1", "F:\"\"|P:4"}) {
    ASSERT_EQ(en_->SetPosition(text), kSbOk);
    EXPECT_EQ(en_->currentFile(), "") << text;
  }
  EXPECT_EQ(Drain(), std::vector<std::string>{"x,1"});
}

TEST_F(DailyLogTest, PassesAreBoundedAndRefusalsRepeatTheLine) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "line," + std::to_string(i) + "\n";
  Write("01012026.log", text);
  sblogtest::RecordingListener listener;
  CVelLogParser parser;
  parser.SetEnumerator(en_);
  parser.AddListener(&listener);
  parser.SetMaxEvents(100);
  EXPECT_EQ(parser.Run(), kSbOk);
  EXPECT_EQ(parser.Run(), kSbOk);
  EXPECT_EQ(parser.Run(), kSbNothing);
  EXPECT_EQ(listener.lines.size(), 250u);
  EXPECT_EQ(en_->IsDirty(), 1u);

  Write("01012026.log", "refused,1\nafter,2\n");
  listener.answer = 7;
  EXPECT_EQ(parser.Run(), kSbNothing);
  EXPECT_TRUE(parser.lastRefused());
  listener.answer = 0;
  EXPECT_EQ(parser.Run(), kSbNothing);
  EXPECT_EQ(listener.lines.size(), 252u);
  EXPECT_EQ(listener.lines[250], "refused,1");
}

TEST_F(DailyLogTest, NonRegularDailyLogsAreSkipped) {
  ASSERT_EQ(mkfifo((dir_ / "12302025.log").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ / "12312025.log").c_str(), 0700), 0);
  Write("01012026.log", "real,1\n");
  EXPECT_EQ(Drain(), std::vector<std::string>{"real,1"});
}

TEST_F(DailyLogTest, MissingDirectoryIsQuiet) {
  en_->SetLogDirectory((dir_ / "absent").c_str());
  EXPECT_TRUE(Drain().empty());
}
