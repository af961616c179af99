// The debug logger: configuration files, the line format, the file sink with
// its pid-suffixed path, rotation and refusal of planted links.
#include "src/cx_util/debuglog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex.h>
#include <string>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

using cx::Util::DebugLogging::CLogger;
using cx::Util::DebugLogging::CLoggerConfiguration;

namespace {

// POSIX extended regular expression match of the whole text.
bool Matches(const std::string& text, const char* pattern) {
  // regexec accepts a match at any position, so the patterns used here bring their own ^ and $. A
  // pattern that does not compile counts as no match.
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

void Write(CLogger& logger, uint8_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.LogV("src/cx_util/tests/debuglog_test", 42, level, format, args);
  va_end(args);
}

// Gives each test its own scratch directory and points the logger's configuration path at it, so
// tests do not see each other's files. The variable must be set before SetModuleName, which is
// where the configuration gets read.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { setenv("CX_LOGGING_CONFIG_PATH", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("CX_LOGGING_CONFIG_PATH"); }
  // The file name is the module name plus ".logging.conf", so just loggers named "mod" find it.
  void Conf(const std::string& text) { testkit::WriteFile(dir_ / "mod.logging.conf", text); }
  // The logger puts the process id into its file names; tests build the expected names with this.
  std::string Pid() const { return std::to_string(getpid()); }
  testkit::ScratchDir dir_;
};

}  // namespace

TEST_F(LoggerTest, ConfigurationTable) {
  struct Case {
    const char* what;
    std::string text;
    bool enabled;
    int level;
  };
  // The rows pin down the parser's rules. "yes" does not enable, while TRUE, true and 1 do. Of two
  // lines with the same key the first wins, so error (2) beats debug (5). A line with two equals
  // signs is dropped alone: logging stays off, but the level is still read as 5. A line of 255
  // characters is tolerated, whereas one of 256 spoils the whole file and leaves the defaults,
  // disabled and level 0, even though the good lines come before it.
  const Case cases[] = {
      {"TRUE", "logger.enabled=TRUE\nlogger.level=Debug\n", true, 5},
      {"1", "logger.enabled=1\nlogger.level=verbose\n", true, 0},
      {"yes", "logger.enabled=yes\nlogger.level=fatal\n", false, 1},
      {"critical", "logger.enabled=true\nlogger.level=critical", true, 1},
      {"CRLF", "logger.enabled=true\r\nlogger.level=info\r\n", true, 4},
      {"spaces", "  logger.enabled = true  \n\tlogger.level =\twarning\n", true, 3},
      {"duplicate keys", "logger.level=error\nlogger.level=debug\nlogger.enabled=true\n", true, 2},
      {"two equals signs", "logger.enabled=true=1\nlogger.level=debug\n", false, 5},
      {"255-character line", "logger.enabled=true\nlogger.level=debug\n" + std::string(255, 'x') + "\n", true, 5},
      {"256-character line", "logger.enabled=true\nlogger.level=debug\n" + std::string(256, 'x') + "\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conf(c.text);
    // A new logger for each row, because a logger that is configured ignores later names.
    CLogger logger;
    logger.SetModuleName("mod");
    EXPECT_TRUE(logger.IsConfigured());
    EXPECT_EQ(logger.IsEnabled(), c.enabled);
    EXPECT_EQ(logger.GetLevel(), c.level);
  }
}

TEST_F(LoggerTest, NoFileAndSecondModuleName) {
  CLogger logger;
  // An empty name does not configure the logger, so a real name can still follow.
  logger.SetModuleName("");
  EXPECT_FALSE(logger.IsConfigured());
  logger.SetModuleName("absent");
  // A missing file counts as configured, with logging off. That settles the logger, which is why
  // the valid file written next has no effect under the name "mod".
  EXPECT_TRUE(logger.IsConfigured());
  EXPECT_FALSE(logger.IsEnabled());
  EXPECT_EQ(logger.GetLevel(), 0);
  Conf("logger.enabled=true\nlogger.level=debug\n");
  logger.SetModuleName("mod");
  EXPECT_FALSE(logger.IsEnabled()) << "the first name counts for good";
}

// Unlike a missing file, a bad maximum size leaves the logger unconfigured. The same logger can
// therefore be given the same name again and pick up the corrected file.
TEST_F(LoggerTest, BadMaxSizeIsReadAgainNextTime) {
  std::string path = dir_ / "bad.log";
  Conf("logger.enabled=true\nlogger.level=debug\nlogger.sink=file\nlogger.max.size=abc\n"
       "logger.sink.file.filePath=" + path + "\n");
  CLogger logger;
  logger.SetModuleName("mod");
  EXPECT_FALSE(logger.IsConfigured());
  EXPECT_FALSE(logger.IsEnabled());
  Conf("logger.enabled=true\nlogger.level=debug\nlogger.sink=file\nlogger.max.size=1000\n"
       "logger.sink.file.filePath=" + path + "\n");
  logger.SetModuleName("mod");
  EXPECT_TRUE(logger.IsConfigured());
  EXPECT_TRUE(logger.IsEnabled());
}

TEST_F(LoggerTest, LineFormatAndBothSinks) {
  std::string path = dir_ / "log.txt";
  // The blanks around the sink names are deliberate: both sinks must still be recognised.
  Conf("logger.enabled=true\nlogger.level=debug\nlogger.sink= file , console\nlogger.sink.file.filePath=" + path + "\n");
  CLogger logger;
  logger.SetModuleName("mod");
  testing::internal::CaptureStdout();
  // %I64d and %hs are not standard printf forms here, so this also shows that the format is
  // rewritten before use. 1LL << 40 is 1099511627776, too large for 32 bits, so a truncated
  // argument would show up.
  Write(logger, 5, "value %d and %I64d and %hs", 7, 1LL << 40, "narrow");
  std::string out = testing::internal::GetCapturedStdout();
  // The configured log.txt becomes log_<pid>.txt on disk. Its content must equal the console
  // output byte for byte.
  std::string file = testkit::ReadFile(dir_ / ("log_" + Pid() + ".txt"));
  EXPECT_EQ(file, out);
  EXPECT_TRUE(Matches(file,
                      "^[^[:space:]]+:[0-9]+ [0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} GMT "
                      "\\[DEBUG\\] :  : [^[:space:]]+ : value 7 and 1099511627776 and narrow\n$"))
      << file;
  EXPECT_EQ(file.rfind("src/cx_util/tests/debuglog_test:42 ", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat((dir_ / ("log_" + Pid() + ".txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Long messages are cut to 511 characters.
  Write(logger, 2, "%s", std::string(600, 'a').c_str());
  std::string all = testkit::ReadFile(dir_ / ("log_" + Pid() + ".txt"));
  // The separator before the 511 letters and the newline after them show that the cut applies to
  // the message alone, not to the whole line. The next check rules out a longer run.
  EXPECT_NE(all.find(" : " + std::string(511, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(all.find(std::string(512, 'a')), std::string::npos);
}

// The process id goes in front of the dot, or at the end if the path has none. The dot may stand
// in a directory name: /tmp/a.b/log becomes /tmp/a_<pid>.b/log, so the directory changes and not
// the file name.
TEST_F(LoggerTest, PidSuffixedPaths) {
  CLoggerConfiguration conf;
  conf.ParseLine("logger.sink.file.filePath=/tmp/x");
  EXPECT_EQ(conf.GetFilePath(), "/tmp/x_" + Pid());
  CLoggerConfiguration dotted;
  dotted.ParseLine("logger.sink.file.filePath=/tmp/a.b/log");
  EXPECT_EQ(dotted.GetFilePath(), "/tmp/a_" + Pid() + ".b/log");
}

TEST_F(LoggerTest, RotatesAtMaxSizeKeepingOneBackup) {
  std::string base = dir_ / "r.log";
  std::string path = dir_ / ("r_" + Pid() + ".log");
  // The old backup serves as a marker: once its text is gone from the .1 file, a rotation has
  // replaced it.
  testkit::WriteFile(path + ".1", "older backup\n");
  Conf("logger.enabled=true\nlogger.level=error\nlogger.sink=file\nlogger.max.size=1000\n"
       "logger.sink.file.filePath=" + base + "\n");
  CLogger logger;
  logger.SetModuleName("mod");
  std::string message(30, 'm');
  struct stat st;
  int lines = 0;
  // The bound keeps the loop finite if rotation does not happen. Each line holds at least the
  // 35-character source prefix and 30 letters, so 1000 bytes are passed long before 100 lines.
  while (testkit::ReadFile(path + ".1").find("older backup") != std::string::npos && lines < 100) {
    Write(logger, 2, "%s", message.c_str());
    ++lines;
  }
  ASSERT_LT(lines, 100) << "the file was never rotated";
  ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);
  // The backup must have reached the limit and may pass it by less than 100 bytes, as the size is
  // compared while a line is being written.
  EXPECT_GE(st.st_size, 1000);
  EXPECT_LT(st.st_size, 1100);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 100) << "the new file holds the rest of one line";
}

TEST_F(LoggerTest, PlantedLinkIsNeverFollowed) {
  std::string base = dir_ / "l.log";
  std::string path = dir_ / ("l_" + Pid() + ".log");
  std::string target = dir_ / "target";
  testkit::WriteFile(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  // With a limit of 5 bytes, the second message would be due for rotation if the first had gone
  // through the link.
  Conf("logger.enabled=true\nlogger.level=error\nlogger.sink=file\nlogger.max.size=5\n"
       "logger.sink.file.filePath=" + base + "\n");
  CLogger logger;
  logger.SetModuleName("mod");
  Write(logger, 2, "hello");
  Write(logger, 2, "again");
  EXPECT_EQ(testkit::ReadFile(target), "precious\n");
  struct stat st;
  // lstat looks at the link itself; stat would report on the target.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "not rotated away either";
}

// A file at the log's name that this process does not own alone is not
// written: one made by another account, a second name of another file, a
// FIFO (which is not waited on either). The logger makes its own file once
// the name is free.
TEST_F(LoggerTest, AFileOfAnotherAccountIsNeverWritten) {
  std::string base = dir_ / "o.log";
  std::string path = dir_ / ("o_" + Pid() + ".log");
  std::string precious = dir_ / "precious";
  testkit::WriteFile(precious, "precious\n", 0600);
  Conf("logger.enabled=true\nlogger.level=error\nlogger.sink=file\n"
       "logger.sink.file.filePath=" + base + "\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // Each case puts a different kind of file at the exact path the logger will use. The chown needs
  // a privileged account, so the first case fails its assertion without one.
  const Case cases[] = {
      {"another account's file", [&] {
         testkit::WriteFile(path, "theirs\n", 0666);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
      {"a second name", [&] { ASSERT_EQ(link(precious.c_str(), path.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    c.plant();
    // Reading the FIFO here would block, as it has no writer, so its content is not compared.
    const std::string before = c.what == std::string("a FIFO") ? "" : testkit::ReadFile(path);
    // Logging runs on its own thread so that a logger stuck opening the FIFO shows up as a timeout
    // and does not hang the test.
    auto logged = std::async(std::launch::async, [] {
      CLogger logger;
      logger.SetModuleName("mod");
      Write(logger, 2, "secret line");
    });
    if (logged.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the read end lets a writer blocked in open continue, so the wait below can finish.
      // It stays open until then.
      int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ADD_FAILURE() << c.what << ": the logger waits on it";
      logged.wait();
      if (reader >= 0) close(reader);
    }
    if (c.what != std::string("a FIFO")) {
      EXPECT_EQ(testkit::ReadFile(path), before) << c.what;
    }
    // Frees the name for the next case and, after the last one, for the logger's own file.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  // The hard link shared its content with this file, so a write through the second name would show
  // here.
  EXPECT_EQ(testkit::ReadFile(precious), "precious\n");
  CLogger logger;
  logger.SetModuleName("mod");
  Write(logger, 2, "own line");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testkit::ReadFile(path).find("own line"), std::string::npos);
}

TEST(LoggerFormat, TokensAndNames) {
  using namespace cx::Util::DebugLogging;
  // Only the length modifiers change. In the next check %% is a literal percent sign, so the I64d
  // after it is plain text and must stay.
  EXPECT_EQ(RewriteFormat("%I64u %hs"), "%llu %s");
  EXPECT_EQ(RewriteFormat("%%I64d"), "%%I64d");
  EXPECT_STREQ(LogLevelName(2), "ERROR");
  EXPECT_STREQ(LogLevelName(6), "UNDEFINED");
  char stamp[80];
  // 17 covers the date, a blank and the time to the second (8 + 1 + 8). The fraction and GMT are
  // in the buffer too, but not in the returned count.
  EXPECT_EQ(FormatGmtTimeStamp(stamp, sizeof stamp), 17u);
  EXPECT_TRUE(Matches(stamp, "^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} GMT$")) << stamp;
}
