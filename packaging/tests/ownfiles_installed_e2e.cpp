// The installed product and its own files, and the administrator's settings
// over the shipped ones: korcfgd, koregd and wardend started by their
// units' start lines, koregd watching a tmpfs of the test's own.
//  - No installed file holds the test file's text; a scan of the product's
//    own directories with the shipped actions finds nothing, every set
//    stays authentic, and after wardend starts again the test file is
//    denied.
//  - "AV\Common" actions 4: trayctl's scan leaves the file and says where
//    the action came from; "LockUpdatePattern" 1 stops veltfwrap at once.
//  - A set of the first format (signature bytes as they are) still loads;
//    the upgrade from 1.0.0 replaces it and takes the seeded action values
//    out of the custom scans' keys, leaving an administrator's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace ownfiles_installed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kWatched = "/opt/onaccess";
const std::string kScanned = "/opt/scanthis";
const std::string kStore = testkit::kInstallBase + "/virusdefs";
const std::string kScans = kMainKey + "\\LocalScans";
const std::vector<std::string> kInstalledTree = {"/opt/Korvalis", "/usr/share/korvalis", "/etc/korvalis",
                                                 "/var/lib/korvalis"};

// The installed files that hold `text`, one a line.
std::string FilesHolding(const std::string& text) {
  std::vector<std::string> argv = {"grep", "-rlF", "--", text};
  for (const std::string& dir : kInstalledTree)
    if (fs::exists(dir)) argv.push_back(dir);
  return testkit::Run(argv, "", 120s).out;
}

// The set directories of the store (YYYYMMDD.RRR) and its binary hub.
std::vector<std::string> StoreSets() {
  std::vector<std::string> sets;
  for (const auto& entry : fs::directory_iterator(kStore))
    if (entry.is_directory() && (entry.path().filename().string().find('.') == 8 ||
                                 entry.path().filename() == "binhub"))
      sets.push_back(entry.path().string());
  return sets;
}

std::string TodayUtc() {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char text[16];
  strftime(text, sizeof text, "%Y%m%d", &utc);
  return text;
}

bool Running(const char* daemon) { return Program({daemon, "-k", "check"}, 10s).status == 0; }

bool KeyExists(const std::string& key) {
  return Program({"korcfg", "list", "-k", key}, 10s).err.find("no such key") == std::string::npos;
}

std::string Value(const std::string& key, const std::string& name) {
  return Program({"korcfg", "list", "-k", key, "-v", name}, 10s).out;
}

class InstalledOwnFiles : public ::testing::Test {
 protected:
  void SetUp() override { LayOutProduct(kWatched, "64m", kScanned); }
  void TearDown() override { ShutDownProduct(); }

  void StartScanning() {
    StartDevice(kWatched);
    if (HasFatalFailure()) return;
    StartWardend();
  }
  void StopAll() {
    ShutDownProduct();
    for (const char* daemon : {"wardend", "koregd", "korcfgd"})
      ASSERT_TRUE(WaitUntil([&] { return !Running(daemon); }, 60s)) << daemon;
  }
  void ExpectTestFileDenied() {
    const std::string path = kWatched + "/eicar-" + std::to_string(++written_) + ".com";
    testkit::WriteFile(path, producttest::kEicar);
    EXPECT_TRUE(WaitUntil([&] { return Denied(path); }, 5s)) << path;
  }
  int written_ = 0;
};

TEST_F(InstalledOwnFiles, NoOwnFileIsAThreatAndTheSetsSurviveAScanOfThem) {
  StartSettings();
  if (HasFatalFailure()) return;
  StartScanning();
  if (HasFatalFailure()) return;
  EXPECT_EQ(FilesHolding(producttest::kEicar), "");
  ASSERT_FALSE(StoreSets().empty());

  // The shipped actions (clean, then quarantine) over the shipped set and
  // the store.
  const RunResult scan =
      Program({"trayctl", "scan", "/usr/share/korvalis", kStore, testkit::kInstallBase, "--wait"}, 300s);
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
  EXPECT_THAT(scan.out, Not(HasSubstr("EICAR")));
  for (const std::string& set : StoreSets()) {
    const RunResult check = Program({"dutool", "check", set});
    EXPECT_EQ(check.status, 0) << set << ": " << check.out << check.err;
  }
  EXPECT_EQ(Program({"dutool", "newest", "-a"}).status, 0);

  Program({"wardend", "-k", "shutdown"});
  ASSERT_TRUE(WaitUntil([] { return !Running("wardend"); }, 60s));
  ASSERT_EQ(Program({"wardend"}).status, 0);
  ASSERT_TRUE(WaitUntil([] { return producttest::WardendServes(DeviceState()); }, 120s));
  ExpectTestFileDenied();
}

TEST_F(InstalledOwnFiles, TheAdministratorsCommonActionsAndUpdateLockHold) {
  StartSettings();
  if (HasFatalFailure()) return;
  for (const char* action : {"FirstAction", "SecondAction"}) SetDword(kMainKey + "\\Common", action, 4);
  StartScanning();
  if (HasFatalFailure()) return;

  const std::string infected = kScanned + "/eicar.com";
  testkit::WriteFile(infected, producttest::kEicar);
  const RunResult scan = Program({"trayctl", "scan", kScanned, "--wait"}, 300s);
  EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
  EXPECT_THAT(scan.out, HasSubstr("Actions: Leave Alone (Common\\FirstAction), then Leave Alone "
                                  "(Common\\SecondAction)"));
  EXPECT_THAT(scan.out, HasSubstr(infected + ": EICAR"));
  EXPECT_EQ(testkit::ReadFile(infected), producttest::kEicar);

  // Taken while wardend runs, within two seconds.
  SetDword(kMainKey + "\\PatternManager", "LockUpdatePattern", 1);
  RunResult update;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] {
        update = Program({"veltfwrap"}, 10s);
        return update.status == 1 && update.err.find("locked by the administrator") != std::string::npos;
      },
      2s))
      << update.status << update.out << update.err;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

TEST_F(InstalledOwnFiles, AFirstFormatSetLoadsAndTheUpgradeReplacesItAndTheSeededActions) {
  const std::string plain = kScanned + "/plain";
  const RunResult made = testkit::MakeSignedDefs(plain, TodayUtc(), 7, {"--format", "1"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_THAT(testkit::ReadFile(plain + "/virscan1.dat"), HasSubstr(producttest::kEicar));
  const RunResult installed = Program({"dutool", "install", "-a", plain});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  StartSettings();
  if (HasFatalFailure()) return;
  // The settings as 1.0.0 seeded them, one changed by the administrator.
  const std::string tasks = kScans + "\\CustomTaskDefaults", server = kScans + "\\Default CustomScan Options";
  SetDword(tasks, "FirstAction", 5);
  SetDword(tasks, "SecondAction", 1);
  SetDword(server, "FirstAction", 1);
  SetDword(server, "SecondAction", 3);
  for (const char* key : {"PatternManager", "AdministratorOnly\\General"}) {
    ASSERT_TRUE(KeyExists(kMainKey + "\\" + key)) << key << " not seeded";
    ASSERT_EQ(Program({"korcfg", "delete", "-k", kMainKey + "\\" + key}).status, 0) << key;
    ASSERT_FALSE(KeyExists(kMainKey + "\\" + key)) << key;
  }
  StartScanning();
  if (HasFatalFailure()) return;
  EXPECT_THAT(producttest::PatternName(), HasSubstr(".007"));
  ExpectTestFileDenied();
  StopAll();
  if (HasFatalFailure()) return;

  const RunResult upgrade =
      testkit::Run({"/bin/sh", std::string(KOR_SOURCE_DIR) + "/packaging/korvalis/postinst", "configure", "1.0.0"},
                   "", 120s);
  ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;
  EXPECT_FALSE(Running("korcfgd"));
  EXPECT_EQ(FilesHolding(producttest::kEicar), "");
  for (const std::string& set : StoreSets()) {
    const RunResult check = Program({"dutool", "check", set});
    EXPECT_EQ(check.status, 0) << set << ": " << check.out << check.err;
  }

  StartSettings();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Value(tasks, "FirstAction"), "");
  EXPECT_EQ(Value(tasks, "SecondAction"), "");
  EXPECT_EQ(Value(server, "FirstAction"), "");
  EXPECT_THAT(Value(server, "SecondAction"), HasSubstr("\t3\t"));
  for (const char* key : {"PatternManager", "AdministratorOnly\\General"})
    EXPECT_TRUE(KeyExists(kMainKey + "\\" + key)) << key;
  StartScanning();
  if (HasFatalFailure()) return;
  EXPECT_THAT(producttest::PatternName(), Not(HasSubstr(".007")));
  ExpectTestFileDenied();
}

}  // namespace
}  // namespace ownfiles_installed
