/*
 * Checks the parts of event logging that work without the configuration service: the syslog level
 * chosen for an event, the name of the daily file, and appending lines to a log.
 */
#include "daemon/logs/eventlog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <ctime>
#include <string>

#include "testkit/scratchdir.h"
#include "testkit/process.h"

namespace {

TEST(SyslogLevels, ByEventType) {
  struct Case {
    DWORD type;
    const char* text;
    int level;
  };
  // The type decides first, and for types 4 and 14 the text does too: "start (9)" is an error,
  // "start" only information. A level of -1 means that none applies.
  const Case cases[] = {
      {0, "x", -1},           {8, "x", -1},           {47, "x", -1},      {5, "x", LOG_ERR},
      {62, "x", LOG_ERR},     {14, "start (9)", LOG_ERR}, {14, "start", LOG_INFO}, {1, "x", LOG_WARNING},
      {4, "load failed", LOG_WARNING}, {4, "loaded", LOG_INFO}, {59, "x", LOG_NOTICE}, {69, "x", LOG_INFO},
      {70, "x", -1},          {3, "", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(SyslogLevelForEvent(c.type, c.text), c.level) << c.type << " " << c.text;
}

TEST(DailyLog, PathAndAppend) {
  struct tm date {};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 4;
  date.tm_mday = 3;
  date.tm_hour = 12;
  // Lets mktime find out for itself whether daylight saving time applies.
  date.tm_isdst = -1;
  // Months count from 0, so 4 is May, and the name is month, day, year.
  EXPECT_EQ(DailyLogPath("/home/x", mktime(&date)), "/home/x/Logs/05032026.log");

  testkit::ScratchDir home;
  // Missing directories are not created; the call returns an error code instead.
  EXPECT_EQ(WriteFileLogEntry((home / "missing/dir/x.log").c_str(), "line"), 0x2000000au);
  EXPECT_EQ(WriteFileLogEntry((home / "ok.log").c_str(), "line"), 0u);
  EXPECT_EQ(WriteFileLogEntry((home / "ok.log").c_str(), "next"), 0u);
  EXPECT_EQ(testkit::ReadFile(home / "ok.log"), "line\nnext\n");
}

}  // namespace
