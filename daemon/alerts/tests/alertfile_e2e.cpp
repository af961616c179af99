// The alert queue and file in-process (a real korcfgd for the settings),
// and which client directories a sweep accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "daemon/alerts/alerts.h"
#include "daemon/alerts/clientdir.h"
#include "daemon/alerts/tests/alerttest.h"
#include "daemon/core/startup.h"
#include "daemon/logs/tests/eventtest.h"

using ::testing::HasSubstr;

namespace {

const std::string kAlertFile = std::string(evtest::kHome) + "/ALERT/qvwaf.dat";

class AlertFile : public evtest::EventService {};

TEST_F(AlertFile, FlushWritesTheQueueToTheDefaultFile) {
  ClientDir[0] = 0;  // empty: the file lives in <Home>/ALERT
  EXPECT_EQ(AlertFilePath(), kAlertFile);
  QueueAlert(alerttest::NewAlert("/srv/first"));
  QueueAlert(alerttest::NewAlert("/srv/second"));
  ASSERT_EQ(QueuedAlerts(), 2u);
  FlushAlerts();
  EXPECT_EQ(QueuedAlerts(), 0u);
  const std::string text = testkit::ReadFile(kAlertFile);
  // The alert queued last is written first, each on its own line.
  EXPECT_EQ(text, alerttest::AlertLine("/srv/second") + "\n" + alerttest::AlertLine("/srv/first") + "\n");
  struct stat st {};
  ASSERT_EQ(stat(kAlertFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AlertFile, ReloadKeepsOnlyTheLinesThatDoNotParse) {
  ClientDir[0] = 0;
  testkit::MakeDirs(std::string(evtest::kHome) + "/ALERT", 0700);
  const std::string good1 = alerttest::AlertLine("/srv/one");
  const std::string good2 = alerttest::AlertLine("/srv/two");
  // Two good lines, one that does not parse, an empty line and a CRLF ending: both alerts must be
  // queued, the empty line dropped and only the bad line left in the file.
  testkit::WriteFile(kAlertFile, good1 + "\nnot,an,alert\n\n" + good2 + "\r\n", 0600);
  ReloadAlerts();
  EXPECT_EQ(QueuedAlerts(), 2u);
  EXPECT_EQ(testkit::ReadFile(kAlertFile), "not,an,alert\n");
  // The first reload took the good lines out of the file, so this one finds just the bad line and
  // the count stays at 2.
  ReloadAlerts();
  EXPECT_EQ(QueuedAlerts(), 2u) << "no alert is read twice";
  EXPECT_EQ(testkit::ReadFile(kAlertFile), "not,an,alert\n");
  // All lines parse: the file goes.
  testkit::WriteFile(kAlertFile, good1 + "\n", 0600);
  ReloadAlerts();
  // The two alerts from before are still queued, and the new line makes three.
  EXPECT_EQ(QueuedAlerts(), 3u);
  EXPECT_FALSE(testkit::FileExists(kAlertFile));
}

TEST_F(AlertFile, SavingNeverFollowsALink) {
  std::strcpy(ClientDir, "/opt/Korvalis/clients");
  testkit::MakeDirs(ClientDir, 0755);
  testkit::WriteFile("/opt/Korvalis/target", "");
  // The alert file's name in the client directory is now a link to an empty file outside it; that
  // file must still be empty after the save.
  ASSERT_EQ(symlink("/opt/Korvalis/target", "/opt/Korvalis/clients/qvwaf.dat"), 0);
  EventBlock* alert = alerttest::NewAlert("/srv/x");
  SaveAlert(alert);
  // SaveAlert leaves the alert with its caller, unlike QueueAlert above, after which the test
  // frees nothing.
  FreeEventBlock(alert);
  EXPECT_EQ(testkit::ReadFile("/opt/Korvalis/target"), "");
}

TEST_F(AlertFile, WholeLogLinesHaveAtLeastSixtyFourFields) {
  // A comma or quote inside the file name must not upset the field count.
  EXPECT_TRUE(IsWholeLogLine(alerttest::AlertLine("/a,b/\"c").c_str()));
  EXPECT_TRUE(IsWholeLogLine(alerttest::AlertLine("/a,b/c").c_str()));
  // Fields are one more than the commas outside quotes: 63 commas make 64 fields and pass, 62 make
  // 63 and fail.
  EXPECT_TRUE(IsWholeLogLine(std::string(63, ',').c_str()));
  EXPECT_FALSE(IsWholeLogLine(std::string(62, ',').c_str()));
  EXPECT_TRUE(IsWholeLogLine(std::string(64, ',').c_str()));
  // The quote is never closed, so the 63 commas after it do not count as separators.
  EXPECT_FALSE(IsWholeLogLine(("\"open" + std::string(63, ',')).c_str()));
}

TEST_F(AlertFile, ClientDirectoriesThatMayBeSwept) {
  testkit::MakeDirs("/opt/Korvalis/clients", 0755);
  testkit::MakeDirs("/opt/Korvalis/open", 0777);
  // The umask can strip write bits when a directory is created, so the mode is set again
  // explicitly.
  ASSERT_EQ(chmod("/opt/Korvalis/open", 0777), 0);
  testkit::MakeDirs("/opt/Korvalis/users", 0755);
  // Giving the directory to uid 65534 needs root, so the test has to run as root.
  ASSERT_EQ(chown("/opt/Korvalis/users", 65534, 65534), 0);
  ASSERT_EQ(symlink("/opt/Korvalis/clients", "/opt/Korvalis/link"), 0);
  struct Row {
    const char* path;
    bool usable;
  };
  // A trailing slash is accepted, but ".." is refused even where it leads back to the accepted
  // directory. The remaining rows cover others' write access, a foreign owner, a link, a relative
  // path, system directories and a missing one.
  for (const Row& row : {Row{"/opt/Korvalis/clients", true}, Row{"/opt/Korvalis/clients/", true},
                         Row{"/opt/Korvalis/open", false}, Row{"/opt/Korvalis/users", false},
                         Row{"/opt/Korvalis/link", false}, Row{"/opt/Korvalis/clients/../clients", false},
                         Row{"opt/Korvalis/clients", false}, Row{"/", false}, Row{"/etc", false},
                         Row{"/etc/korvalis", false}, Row{"/usr/lib", false}, Row{"/var/log", false},
                         Row{"/tmp", false}, Row{"/opt/Korvalis/none", false}}) {
    std::string reason;
    EXPECT_EQ(ClientDirUsable(row.path, &reason), row.usable) << row.path << ": " << reason;
  }
}

}  // namespace
