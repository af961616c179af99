// The alert file and the client directory with the real wardend: alerts
// survive restarts once each, forwarded reports become logged detections,
// and the sweep leaves alone what it must not touch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/alerts/tests/alerttest.h"
#include "daemon/logs/logline.h"
#include "daemon/timer/tests/wardendtest.h"

using namespace wardendtest;
using grctest::SetDword;
using grctest::SetString;
using ::testing::HasSubstr;

namespace {

const std::string kClientDir = producttest::kHome + "/ALERT";
const std::string kAlertsFile = kClientDir + "/qvwaf.dat";

// A last line without a line feed still counts and empty text gives no lines, so waiting for a
// size of 2 also covers a file that is missing its lines for a moment.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Alerts : public WardendRun {};

TEST_F(Alerts, AlertFileIsLoadedThenWrittenBackInReverse) {
  SetDword("", "SaveFailedAlerts", 1);
  testkit::MakeDirs(kClientDir, 0755);
  const std::string first = alerttest::AlertLine("/srv/first.exe");
  const std::string second = alerttest::AlertLine("/srv/second.exe");
  testkit::WriteFile(kAlertsFile, first + "\n" + second + "\n", 0600);
  StartWardend("logging,Scan,LLogging");
  // Both send attempts must be in the debug log before the file is looked at; until then it could
  // still hold the two lines the test wrote itself.
  ASSERT_TRUE(testkit::WaitUntil([] { return Count(DebugLog(), "VALERT: Sending alert") == 2; }, 30s)) << DebugLog();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Lines(testkit::ReadFile(kAlertsFile)).size() == 2; }, 10s));
  // Loading and saving turn the order round once: the file held first, second and now holds
  // second, first.
  EXPECT_EQ(Lines(testkit::ReadFile(kAlertsFile)), (std::vector<std::string>{second, first}));
  const std::string debug = DebugLog();
  // The alert read last is also the one sent first.
  EXPECT_LT(debug.find("VALERT: Sending alert /srv/second.exe."), debug.find("VALERT: Sending alert /srv/first.exe."));
}

TEST_F(Alerts, ABadLineNeverMultipliesOverRestarts) {
  testkit::MakeDirs(kClientDir, 0755);
  const std::string good = alerttest::AlertLine("/srv/alpha.exe");
  testkit::WriteFile(kAlertsFile, good + "\nnot an alert\n", 0600);
  // A line that is kept and also queued would show up as a growing file; three runs make such
  // growth visible.
  for (size_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    StartWardend("logging,Scan,LLogging");
    // The debug log carries on over restarts, so the expected count equals the run number: one
    // send of this alert in each run.
    ASSERT_TRUE(testkit::WaitUntil([&] { return Count(DebugLog(), "VALERT: Sending alert /srv/alpha.exe.") == run; },
                                   30s));
    ASSERT_TRUE(testkit::WaitUntil([&] { return Lines(testkit::ReadFile(kAlertsFile)).size() == 2; }, 10s));
    // The daemon is stopped before the file is compared, so it cannot rewrite it during the read.
    Stop();
    std::vector<std::string> lines = Lines(testkit::ReadFile(kAlertsFile));
    // Only the content matters here, not the order; the good line sorts ahead of "not an alert".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{good, "not an alert"}));
  }
}

TEST_F(Alerts, ForwardedReportsBecomeDetections) {
  SetDword("ProductControl", "ManageThisComputer", 1);
  testkit::MakeDirs(kClientDir, 0755);
  // The second SEND follows a new FILE_NAME only, so user, computer and virus name must carry over
  // from the first detection.
  grctest::WritePolicy(kClientDir + "/r.cv~",
                       "USER=alice\nCOMPUTER_NAME=pc-remote\nVIRUS_NAME=EICAR-Test-File\nFILE_NAME=/srv/first.exe\n"
                       "SEND=1\nFILE_NAME=/srv/second.exe\nSEND=1\n");
  // This report is written with 65534 as its last argument, the uid of nobody; as it is not
  // root's, it must be removed without giving a detection.
  grctest::WritePolicy(kClientDir + "/n.cv~", "FILE_NAME=/srv/nobody.exe\nSEND=1\n", 65534);
  // Neither name ends in "~", so both files are to be removed unread although their lines would
  // make a valid report.
  for (const char* name : {"/r.cvx", "/x.txt"}) testkit::WriteFile(kClientDir + name, "FILE_NAME=/srv/other\nSEND=1\n");
  testkit::WriteFile(kAlertsFile, "kept as it is\n", 0600);
  ASSERT_EQ(mkdir((kClientDir + "/sub.d").c_str(), 0755), 0);
  StartWardend();
  ASSERT_TRUE(testkit::WaitUntil([] { return !testkit::FileExists(kClientDir + "/r.cv~"); }, 30s));
  // The report disappearing does not prove that its events are logged yet. The second file comes
  // last in the report, so its log line is the one to wait for.
  ASSERT_TRUE(testkit::WaitUntil([] { return producttest::DailyLogLines("/srv/second.exe").size() == 1; }, 30s))
      << producttest::DailyLog();
  for (const char* file : {"/srv/first.exe", "/srv/second.exe"}) {
    std::vector<std::string> lines = producttest::DailyLogLines(file);
    ASSERT_EQ(lines.size(), 1u) << file;
    char field[64];
    // The report has no LOGGER line, so the field shows the plain default 101 with nothing in the
    // upper 16 bits.
    EXPECT_EQ(GetLogFieldInt(lines[0].c_str(), 3), 101u) << "the logger Forward from client";
    EXPECT_STREQ(GetLogField(lines[0].c_str(), 4, field, sizeof field), "pc-remote");
    EXPECT_STREQ(GetLogField(lines[0].c_str(), 5, field, sizeof field), "alice");
    EXPECT_STREQ(GetLogField(lines[0].c_str(), 6, field, sizeof field), "EICAR-Test-File");
  }
  EXPECT_TRUE(producttest::DailyLogLines("/srv/nobody.exe").empty());
  EXPECT_TRUE(producttest::DailyLogLines("/srv/other").empty());
  // The sweep may still be removing the other files: wait for it.
  for (const char* name : {"/r.cvx", "/x.txt", "/n.cv~", "/n.cv~!", "/r.cv~!"})
    EXPECT_TRUE(testkit::WaitUntil([&] { return !testkit::FileExists(kClientDir + name); }, 30s)) << name;
  // The line is no alert, so loading leaves it in the file, and the sweep must pass the file by.
  EXPECT_EQ(testkit::ReadFile(kAlertsFile), "kept as it is\n");
  struct stat st {};
  EXPECT_EQ(stat((kClientDir + "/sub.d").c_str(), &st), 0) << "directories are not removed";
}

TEST_F(Alerts, AClientDirectoryUnderASystemTreeIsRefused) {
  SetDword("ProductControl", "ManageThisComputer", 1);
  // The directory itself is a real one made for the test; it is refused because it lies below
  // /etc.
  const std::string dir = "/etc/korvalis/clients";
  SetString("ProductControl", "ClientDir", dir.c_str());
  testkit::MakeDirs(dir, 0755);
  testkit::WriteFile(dir + "/x.txt", "data\n");
  // A finished report, so a sweep that went ahead would both remove it and log a detection.
  testkit::WriteFile(dir + "/a.cv~", "FILE_NAME=/srv/etc.exe\nSEND=1\n");
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  // The refusals must be in the log first. Checking at once that the files still exist would pass
  // even if the sweep had not started.
  ASSERT_TRUE(testkit::WaitUntil([] { return Count(DebugLog(), "is not swept") >= 2; }, 30s)) << DebugLog();
  EXPECT_TRUE(testkit::FileExists(dir + "/x.txt"));
  EXPECT_TRUE(testkit::FileExists(dir + "/a.cv~"));
  EXPECT_TRUE(producttest::DailyLogLines("/srv/etc.exe").empty());
}

}  // namespace
