// Event logging against korcfgd and the real files of the sandbox: the
// daily log under the home directory, the settings that choose the outputs,
// syslog texts and batches, clean-up of old logs, and the system log socket
// /dev/log.
#include "daemon/logs/eventlog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"
#include "daemon/logs/tests/eventtest.h"
#include "testkit/process.h"

// The syslog records of this test program are collected here while a test
// asks for it; otherwise they pass on to the system's syslog.
namespace {
// Guards the two variables below, since syslog may be called from any thread.
std::mutex g_syslogMutex;
bool g_capture = false;
std::vector<std::pair<int, std::string>> g_records;
}  // namespace

// A definition in the program is found before the C library's, so the code under test calls this
// one. Records not captured go on through vsyslog, which is not replaced and so does not lead back
// here.
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    if (g_capture) {
      char text[4096];
      // The format is expanded as the real syslog would do it, so a setting wrongly passed as the
      // format would show up in the captured text.
      vsnprintf(text, sizeof text, format, args);
      // The low three bits are the level, and the rest is the facility: LOG_USER with LOG_ERR is
      // 11 and is stored as 3.
      g_records.emplace_back(priority & 7, text);
      va_end(args);
      return;
    }
  }
  vsyslog(priority, format, args);
  va_end(args);
}

namespace {

// Returns a copy made under the lock, so a test can walk through it while further records arrive.
std::vector<std::pair<int, std::string>> Records() {
  std::lock_guard<std::mutex> lock(g_syslogMutex);
  return g_records;
}

class EventLog : public evtest::EventService {
 protected:
  void SetUp() override {
    // Has to come first: it starts korcfgd and opens product_, and both are needed by the lines
    // below.
    evtest::EventService::SetUp();
    evtest::SetString(product_, "DomainName", "corp");
    options_ = evtest::CreateKey("\\Test\\Scan");
  }
  void TearDown() override {
    // Runs even when a failed assertion ended the test early, so capturing does not reach into
    // later code.
    Capture(false);
    evtest::EventService::TearDown();
  }
  static void Capture(bool on) {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_capture = on;
  }

  // Lines of today's daily log file (of either date when midnight passed).
  std::vector<std::string> TodaysLines(time_t before) {
    // The argument is the time taken before the event was logged.
    std::vector<std::string> lines;
    for (time_t t : {before, time(nullptr)}) {
      std::string text = testkit::ReadFile(DailyLogPath(evtest::kHome, t));
      size_t start = 0, end;
      // Only text ended by a newline counts as a line; an unfinished rest is left out.
      while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      // Normally both times name the same file, and without this stop its lines would be counted
      // twice.
      if (!lines.empty()) break;
    }
    return lines;
  }

  // The block only borrows its texts and the key: path must outlive it, and it must not be given
  // to FreeEventBlock.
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
    // The tests put settings on this key to steer where and how the event is logged.
    e.optionKeys[0] = options_;
    return e;
  }

  HKEY options_ = 0;
};

TEST_F(EventLog, LogEventWritesOneLineOfTheDayAndItParsesBack) {
  Capture(true);
  const time_t before = time(nullptr);
  EventBlock e = Detection("/data/in,box/file.exe");
  ASSERT_EQ(LogEvent(&e), 0u);

  // Detection leaves the time at 0, so LogEvent filled it in. It writes to the caller's block,
  // which is why the flags below have changed as well.
  EXPECT_NE(e.time, 0u);
  EXPECT_TRUE(e.flags & kEventFlagLogged);
  EXPECT_EQ(e.logText35, nullptr);  // the added details went again
  EXPECT_STREQ(e.description, "/data/in,box/file.exe");

  const std::string path = DailyLogPath(evtest::kHome, before);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = TodaysLines(before);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The path contains a comma and is therefore quoted, so that it stays one field when the line is
  // taken apart.
  EXPECT_NE(line.find(",\"/data/in,box/file.exe\","), std::string::npos);
  char field[64];
  // This is the DomainName set in SetUp. It was in logText35 only while the line was written, so
  // the block no longer has it.
  EXPECT_STREQ(GetLogField(line.c_str(), 35, field, sizeof field), "corp");
  EXPECT_STREQ(GetLogField(line.c_str(), 63, field, sizeof field), "0");

  EventBlock* parsed = nullptr;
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
  char again[kLogLineSize];
  // Formatting the parsed block must give the same line again, which also covers the fields not
  // compared one by one above.
  EXPECT_EQ(std::string(FormatLogLine(again, parsed)), line);
  FreeEventBlock(parsed);

  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, LOG_ERR);
  EXPECT_EQ(records[0].second, "/data/in,box/file.exe");
}

TEST_F(EventLog, SettingsChooseTheOutputs) {
  Capture(true);
  const time_t before = time(nullptr);
  // Zero switches off the daily file only; the syslog record is still written.
  evtest::SetDword(options_, "MERVCommonConfiguration", 0);
  EventBlock e = Detection("/no/line");
  LogEvent(&e);
  EXPECT_TRUE(TodaysLines(before).empty());
  EXPECT_EQ(Records().size(), 1u);

  evtest::SetDword(options_, "MERVCommonConfiguration", 1);
  EventBlock special = Detection("/special");
  // Event 71 goes to the file but not to syslog. Records are not emptied between the steps, so the
  // count stays at the 1 from the first event.
  special.event = 71;
  LogEvent(&special);
  EXPECT_EQ(TodaysLines(before).size(), 1u);
  EXPECT_EQ(Records().size(), 1u);

  // Zero here stops the syslog record, while the file gets its second line.
  evtest::SetDword(options_, "NTCommonConfiguration", 0);
  EventBlock quiet = Detection("/quiet");
  LogEvent(&quiet);
  EXPECT_EQ(TodaysLines(before).size(), 2u);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(EventLog, CheckinEventsJoinTheirTexts) {
  Capture(true);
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
  // The expected time is made in the test's own time zone, so the check holds anywhere. ctime_r
  // ends its text with a newline, and the record keeps it.
  ctime_r(&t, when);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, std::string("Client checked in_::_host7 Last Checkin Time: ") + when);
  EXPECT_EQ(records[0].first, LOG_INFO);
}

TEST_F(EventLog, TemplatesFromSettingsAreNotFormats) {
  Capture(true);
  // Only ~P is a placeholder, replaced by the path. The percent signs must arrive unchanged: used
  // as a syslog format, %n would write through an argument that was never passed.
  evtest::SetString(options_, "LogInfectionText", "%n%s%s%n ~P");
  EventBlock e = Detection("/tmp/eicar.com");
  const time_t before = time(nullptr);
  EXPECT_EQ(LogDetectionEvent(&e), 0u);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, "%n%s%s%n /tmp/eicar.com");
  EXPECT_EQ(TodaysLines(before).size(), 1u);
}

TEST_F(EventLog, BatchesSplitAtTheSyslogLimit) {
  Capture(true);
  // The semicolon brings each 299-character path to 300 characters and marks where one text ends
  // in the joined records.
  evtest::SetString(options_, "LogInfectionText", "~P;");
  SyslogBatch* holder = nullptr;
  BeginSyslogBatch(&holder);
  ASSERT_NE(holder, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back("/" + std::string(298, char('a' + i)));  // 300 characters each
  for (const auto& p : paths) {
    EventBlock e = Detection(p.c_str());
    // The event carries the address of the holder, and through it LogDetectionEvent finds the
    // batch to add its text to.
    e.syslogBatchHolder = &holder;
    e.source = 7;
    LogDetectionEvent(&e);
  }
  // The batch takes its logger from the source of the events put into it.
  EXPECT_EQ(holder->logger, 7u);
  // The batch may still hold text until this call, so the records are read only afterwards.
  EndSyslogBatch(holder);
  holder = nullptr;

  const auto records = Records();
  // Five texts of 300 characters make 1500, too much for one record of at most 973 but not for
  // two.
  ASSERT_EQ(records.size(), 2u);
  std::string all;
  for (const auto& r : records) {
    EXPECT_LE(r.second.size(), 973u);
    EXPECT_EQ(r.first, LOG_ERR);
    all += r.second;
  }
  // Joined in order, the records must give every text once, so nothing is lost or repeated where
  // the batch was split.
  EXPECT_EQ(all, paths[0] + ";" + paths[1] + ";" + paths[2] + ";" + paths[3] + ";" + paths[4] + ";");
}

TEST_F(EventLog, OldDailyLogsAreRemoved) {
  auto dated = [&](int daysAgo) {
    return DailyLogPath(evtest::kHome, time(nullptr) - time_t(daysAgo) * 86400);
  };
  for (int d : {0, 1, 40}) testkit::WriteFile(dated(d), "x\n");
  // The name is not a date, so this file must outlast even the setting that removes today's log.
  testkit::WriteFile(std::string(evtest::kHome) + "/Logs/notes.log", "keep\n");

  // The value counts the days kept, today included: 2 keeps today and yesterday, 1 keeps only
  // today, and 0 keeps none.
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
  EXPECT_TRUE(testkit::FileExists(std::string(evtest::kHome) + "/Logs/notes.log"));
}

// The syslog record reaches a listener on /dev/log. The sandbox's /dev is a
// private overlay: the listener binds /dev/log itself when there is none;
// otherwise its socket is made in the private /run and bind-mounted over
// /dev/log (or, when /dev/log is a link into /run, made where it points).
TEST_F(EventLog, SyslogReachesDevLog) {
  // Capturing stays off here, so the syslog defined above passes the record to vsyslog and the C
  // library sends it to /dev/log.
  struct stat st {};
  std::string socketPath;
  bool mounted = false;
  // readlink adds no terminating zero; the zeroed array and the byte held back in the call provide
  // it.
  char link[PATH_MAX] = {};
  if (lstat("/dev/log", &st) != 0) {
    socketPath = "/dev/log";
  } else if (S_ISLNK(st.st_mode) && readlink("/dev/log", link, sizeof link - 1) > 0 &&
      std::string(link).rfind("/run/", 0) == 0) {
    socketPath = link;  // the sandbox's /run is a private tmpfs
    // bind creates the socket file but not its directory, which may be missing when the link leads
    // nowhere yet.
    testkit::MakeDirs(socketPath.substr(0, socketPath.rfind('/')));
  } else {
    char dir[] = "/run/kor-syslog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    socketPath = std::string(dir) + "/log";
    mounted = true;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  if (mounted) {
    // Must follow bind, which creates the file that is mounted, and come before LogEvent, so that
    // the record finds this listener.
    ASSERT_EQ(mount(socketPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  }

  EventBlock e = Detection("/srv/syslog/target.exe");
  ASSERT_EQ(LogEvent(&e), 0u);

  std::string received;
  // Up to 50 turns of at most 100 ms each, about five seconds when nothing arrives. A datagram
  // from another program also uses up a turn.
  for (int i = 0; i < 50 && received.find("/srv/syslog/target.exe") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
      // Other daemons of the sandbox (korcfgd) log too: keep only our record.
      std::string datagram(buffer, n > 0 ? size_t(n) : 0);
      if (datagram.find("/srv/syslog/target.exe") != std::string::npos) received = datagram;
    }
  }
  if (mounted) umount("/dev/log");
  close(fd);
  EXPECT_NE(received.find("/srv/syslog/target.exe"), std::string::npos) << received;
  // The number is the facility times 8 plus the level: user is 1 and error is 3, which gives 11.
  EXPECT_EQ(received.rfind("<11>", 0), 0u) << "user facility, error level: " << received;
}

}  // namespace
