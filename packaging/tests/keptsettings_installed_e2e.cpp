// The administrator's actions hold while korcfgd is away: with Leave Alone
// set, a threat found on access after korcfgd was stopped or killed, or by
// a scan under way when korcfgd stops, leaves the file as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace keptsettings_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using testkit::Process;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kDir = "/opt/keptwatch";
const std::string kScanDir = "/opt/keptscan";
const std::string kPidFile = "/var/run/korvalis/korcfgd.pid";
const char kUnknownNote[] = "could not read its action settings from its configuration service";

// The file is still there as it was written, by its size and its
// modification time (a read of it would be an open that the product
// denies): a clean, rename, quarantine or delete changes one of them.
bool Unchanged(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == producttest::kEicar.size() &&
         st.st_mtim.tv_sec == 1000000000;
}

void WriteEicar(const std::string& path) {
  testkit::WriteFile(path, producttest::kEicar);
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void StopSettings() {
  ASSERT_EQ(Program({"korcfgd", "-k", "shutdown"}).status, 0);
  ASSERT_TRUE(WaitUntil([] { return Program({"korcfgd", "-k", "check"}).status != 0; }));
}

void KillSettings() {
  const pid_t pid = testkit::ReadPid(kPidFile);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !testkit::ProcessAlive(pid); }));
}

class KeptSettings : public ::testing::Test {
 protected:
  void SetUp() override { LayOutProduct(kDir, "64m", kScanDir); }
  void TearDown() override { ShutDownProduct(); }
  void StartWithLeaveAlone() { StartProduct(kDir, true); }
};

// Stopped, then started again and killed: each time an open of the
// infected file while korcfgd is gone is denied and the file kept.
TEST_F(KeptSettings, LeaveAloneHoldsWhileKorcfgdIsStoppedOrKilled) {
  StartWithLeaveAlone();
  if (HasFatalFailure()) return;
  const std::string file = kDir + "/eicar.com";
  WriteEicar(file);
  EXPECT_TRUE(Denied(file));
  ASSERT_TRUE(Unchanged(file)) << producttest::DailyLog();

  const char kUnavailable[] = "settings: unavailable";
  EXPECT_EQ(Program({"trayctl", "status"}).out.find(kUnavailable), std::string::npos);
  StopSettings();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(file));
  EXPECT_TRUE(Unchanged(file)) << producttest::DailyLog();
  EXPECT_NE(Program({"trayctl", "status"}).out.find(kUnavailable), std::string::npos);

  StartSettings();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([] {
    return producttest::DailyLog().find("connected to its configuration service again") != std::string::npos;
  })) << producttest::DailyLog();
  EXPECT_TRUE(Denied(file));
  EXPECT_TRUE(Unchanged(file));

  KillSettings();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Denied(file));
  EXPECT_TRUE(Unchanged(file)) << producttest::DailyLog();
  EXPECT_EQ(producttest::DailyLog().find(kUnknownNote), std::string::npos);
}

// A scan of many infected files, with its actions Leave Alone, while
// korcfgd stops when the scan's first detection is logged: every file is
// kept, those found after the stop too.
TEST_F(KeptSettings, AReportOnlyScanKeepsEveryFileWhenKorcfgdStopsDuringIt) {
  Shell("cd " + kScanDir + " && for i in $(seq 1 3000); do printf '%s' '" + producttest::kEicar +
        "' > e$i.com; done && touch -d @1000000000 e*.com");
  StartWithLeaveAlone();
  if (HasFatalFailure()) return;
  // Asked once wardend answers on its tray socket, as an administrator
  // would ask it (on access it may serve before its start has ended).
  ASSERT_TRUE(WaitUntil([] { return Program({"trayctl", "status"}).out.find("state 1 ") != std::string::npos; }, 120s));
  Process scan({testkit::InstalledProgram("trayctl"), "scan", kScanDir, "--report-only", "--wait"});
  ASSERT_TRUE(WaitUntil([] { return producttest::DailyLog().find(kScanDir + "/e") != std::string::npos; }, 120s))
      << producttest::DailyLog();
  StopSettings();
  if (HasFatalFailure()) return;
  // trayctl reads the scan's end from the day's log, which needs no korcfgd.
  EXPECT_EQ(scan.Wait(300s), 1) << scan.Output() << producttest::DailyLog().substr(0, 3000);
  int kept = 0;
  for (int i = 1; i <= 3000; ++i) kept += Unchanged(kScanDir + "/e" + std::to_string(i) + ".com");
  EXPECT_EQ(kept, 3000) << scan.Output();
}

}  // namespace
}  // namespace keptsettings_installed
