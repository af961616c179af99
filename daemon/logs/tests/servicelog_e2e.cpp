// The real wardend records its own start and stop in the daily log of its
// home directory, and its notification thread lets it stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "daemon/logs/eventlog.h"
#include "daemon/logs/logdetails.h"
#include "daemon/logs/logline.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

using namespace testkit;

namespace {

using producttest::DataFile;

const std::string kHome = "/var/log/vel";  // "Home Directory" of the settings below
const std::string kWorkDir = "/opt/Korvalis/work";

// Returns only lines ended by a newline: "a\nb" gives just "a". A record without its newline would
// therefore be missing from the count.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The order of the setup matters: the settings are loaded first, then the configuration daemon
// must be listening, and only then is wardend started.
TEST(ServiceLog, StartAndStopAreInTheDailyLog) {
  MakeDirs("/etc/korvalis/bex", 0700);
  RunResult seeded = testkit::Run({ProgramPath("korcfgpop"), DataFile("wardend.settings")});
  ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
  Process config({ProgramPath("korcfgd"), "-F"});
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); }, 20s)) << config.Output();
  MakeDirs(kHome + "/Logs", 0700);
  MakeDirs(kWorkDir, 0755);
  ASSERT_EQ(chdir(kWorkDir.c_str()), 0);

  // Taken before the start, this time both picks the daily log to read and bounds the times of the
  // records from below.
  const time_t before = time(nullptr);
  Process wardend({ProgramPath("wardend"), "-F"}, {"KOR_TIME_SCALE=20"});
  // The signal is sent only after this message, so that it does not interrupt the startup whose
  // record is expected.
  ASSERT_TRUE(WaitUntil([&] {
    return wardend.Output().find("Running in foreground.  CTRL-c to shutdown wardend.") != std::string::npos;
  })) << wardend.Output();
  ASSERT_TRUE(wardend.Signal(SIGTERM));
  // The log is read only after the process has ended, because the stop record is written during
  // shutdown.
  ASSERT_EQ(wardend.Wait(60s), 0) << wardend.Output();

  std::string text = ReadFile(DailyLogPath(kHome.c_str(), before));
  if (text.empty()) text = ReadFile(DailyLogPath(kHome.c_str(), time(nullptr)));  // midnight passed
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  struct Expected {
    DWORD event;
    const char* description;
  };
  // Listed in the order of writing: the start, event 14, comes before the stop, event 13.
  const Expected expected[] = {{14, "Korvalis AntiVirus services startup was successful."},
                               {13, "Korvalis AntiVirus services shutdown was successful."}};
  for (size_t i = 0; i < 2; ++i) {
    EventBlock* parsed = nullptr;
    ASSERT_EQ(ParseLogLine(lines[i].c_str(), &parsed), 0u);
    EXPECT_EQ(parsed->event, expected[i].event);
    EXPECT_EQ(parsed->category, 8u);
    EXPECT_EQ(parsed->source, 2u);
    EXPECT_STREQ(parsed->description, expected[i].description);
    EXPECT_STREQ(parsed->logText38, "14.2.770.0000");
    // The margin of one second allows for the log's whole-second times.
    EXPECT_GE(time_t(parsed->time), before - 1);
    FreeEventBlock(parsed);
  }
}

}  // namespace
