// Event logging against the real files of the sandbox: the daily log under
// the home directory and the system log socket /dev/log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/eventlog.h"
#include "daemon/logdetails.h"
#include "daemon/logline.h"
#include "daemon/tests/eventtest.h"
#include "testkit/process.h"

namespace {

constexpr char kHome[] = "/opt/Korvalis";

EventBlock Detection(const char* path) {
  EventBlock e{};
  e.size = kEventBlockSize;
  e.event = 5;
  e.category = 1;
  e.source = 2;
  e.description = const_cast<char*>(path);
  e.virusName = const_cast<char*>("EICAR-Test-File");
  e.firstAction = 5;
  e.secondAction = 1;
  e.actionTaken = 1;
  e.flags = kEventFlagRealTime | kEventFlagFileNode;
  return e;
}

TEST(EventLogE2E, LoggedEventIsOneLineOfTheDayFile) {
  testkit::MakeDirs(std::string(kHome) + "/Logs", 0700);
  evtest::SetHomeDir(kHome);
  evtest::UseProductKey();
  const time_t before = time(nullptr);
  EventBlock e = Detection("/srv/in,coming/report.doc");
  ASSERT_EQ(LogEvent(&e), 0u);

  std::string text = testkit::ReadFile(DailyLogPath(kHome, before));
  if (text.empty()) text = testkit::ReadFile(DailyLogPath(kHome, time(nullptr)));  // midnight passed
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  const std::string line = text.substr(0, text.size() - 1);
  ASSERT_EQ(line.find('\n'), std::string::npos);
  char field[256];
  EXPECT_STREQ(GetLogField(line.c_str(), 7, field, sizeof field), "/srv/in,coming/report.doc");
  EXPECT_NE(line.find(",\"/srv/in,coming/report.doc\","), std::string::npos);
  // 63 separators and the comma inside the quoted path.
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 64);

  EventBlock* parsed = nullptr;
  ASSERT_EQ(ParseLogLine(line.c_str(), &parsed), 0u);
  EXPECT_EQ(parsed->time, e.time);
  EXPECT_EQ(parsed->event, e.event);
  EXPECT_EQ(parsed->category, e.category);
  EXPECT_EQ(parsed->source, e.source);
  EXPECT_EQ(parsed->flags, e.flags);
  EXPECT_STREQ(parsed->description, e.description);
  EXPECT_STREQ(parsed->virusName, e.virusName);
  EXPECT_EQ(parsed->firstAction, e.firstAction);
  EXPECT_EQ(parsed->secondAction, e.secondAction);
  EXPECT_EQ(parsed->actionTaken, e.actionTaken);
  char again[kLogLineSize];
  EXPECT_EQ(std::string(FormatLogLine(again, parsed)), line);
  FreeEventBlock(parsed);
}

// The syslog record reaches a listener on /dev/log. The listener's socket is
// made in the sandbox's private /run and bind-mounted over /dev/log (or, when
// /dev/log is a link into /run, made where the link points); the mount is
// private to this test's namespace and nothing is created in /dev.
TEST(EventLogE2E, SyslogReachesDevLog) {
  struct stat st {};
  if (lstat("/dev/log", &st) != 0)
    GTEST_SKIP() << "/dev/log does not exist on this machine; a listener could only be put there by creating a "
                    "file in the host's /dev, which this test never does";
  std::string socketPath;
  bool mounted = false;
  char link[PATH_MAX] = {};
  if (S_ISLNK(st.st_mode) && readlink("/dev/log", link, sizeof link - 1) > 0 &&
      std::string(link).rfind("/run/", 0) == 0) {
    socketPath = link;  // the sandbox's /run is a private tmpfs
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
    ASSERT_EQ(mount(socketPath.c_str(), "/dev/log", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  }

  testkit::MakeDirs(std::string(kHome) + "/Logs", 0700);
  evtest::SetHomeDir(kHome);
  evtest::UseProductKey();
  EventBlock e = Detection("/srv/syslog/target.exe");
  ASSERT_EQ(LogEvent(&e), 0u);

  std::string received;
  for (int i = 0; i < 50 && received.find("/srv/syslog/target.exe") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
      if (n > 0) received.append(buffer, size_t(n));
    }
  }
  if (mounted) umount("/dev/log");
  close(fd);
  EXPECT_NE(received.find("/srv/syslog/target.exe"), std::string::npos) << received;
  EXPECT_EQ(received.rfind("<11>", 0), 0u) << "user facility, error level: " << received;
}

}  // namespace
