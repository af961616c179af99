// The update plug-in's own updates end to end: a scheduled run at its
// minute, a retry after a failed scheduled run and one that outlives its
// window, a remediation that wardend asks for with its marker, and SIGUSR2
// on the real orbd. The fixed waits run on the scaled clock
// (KOR_TIME_SCALE=60: a documented minute is a second); the delay to a
// scheduled minute is waited as the wall clock says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "orbd/tests/orbtest.h"
#include "testkit/defsets.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "tfman/plugin/tests/tfhost.h"
#include "tfman/plugin/tests/tfroadkit.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSchedBase = "/opt/Korvalis";
const std::string kSchedTidefetch = kSchedBase + "/Tidefetch";
const std::string kSchedMarker = kSchedTidefetch + "/TfRemediateReq";
const std::string kSchedWatched = "/opt/protected";
const std::string kSchedSetMarker = "KORVALIS-TFSCHED-UPDATE-MARKER-1";
const char kScheduleKeyT[] = "\\Korvalis Bexguard\\Tidefetch\\Schedule";

void SetScheduleT(const std::vector<std::pair<const char*, uint32_t>>& values) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kScheduleKeyT, &key), 0);
  for (const auto& [name, value] : values) EXPECT_EQ(SetRegDwordUtf8(key, name, value), 0) << name;
  RegCloseKey(key);
}

// A value of the Schedule key, or 0xDEADBEEF when absent.
uint32_t ScheduleValueT(const char* name) {
  HKEY key = 0;
  DWORD value = 0xDEADBEEF;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kScheduleKeyT, &key) == 0) {
    QueryRegDwordUtf8(key, name, &value);
    RegCloseKey(key);
  }
  return value;
}

size_t CountOfT(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

uint32_t NowMinutesT() {
  return uint32_t(std::chrono::duration_cast<std::chrono::minutes>(
                      std::chrono::system_clock::now().time_since_epoch()).count());
}

class TfScheduleRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    setenv("KOR_TIME_SCALE", "60", 1);
    tfroadkit::PrepareRoad(kSchedBase, 0755, "TfMan.Sched.Marker", kSchedSetMarker, &config_, &dateA_, &dateB_);
    if (HasFatalFailure()) return;
    tfroadkit::ServeSetB(&server_, kSchedTidefetch, false);
    if (HasFatalFailure()) return;
    module_ = std::make_unique<tfhost::Module>(testkit::kInstalledPlugins + "/TfMan.plg");
    ASSERT_TRUE(module_->ok()) << dlerror();
  }

  void TearDown() override {
    if (module_) module_->End(&plugin_);
  }

  void Control(const std::string& text) { WriteFile(kSchedTidefetch + "/tfxcontrol.conf", text); }

  void StartWardend() {
    tfroadkit::StartWardend(kSchedWatched, kSchedSetMarker, "/debug=logging", false, &device_, &wardend_);
  }

  void StartPlugin() {
    plugin_ = module_->create();
    ASSERT_NE(plugin_, nullptr);
    ASSERT_TRUE(plugin_->Initialize(&host_));
  }

  bool Logged(const std::string& part, std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return host_.DebugLog().find(part) != std::string::npos; }, limit);
  }

  void ExpectWardendOnB() { tfroadkit::ExpectWardendOnB(kSchedWatched, dateB_, wardend_); }

  std::string dateA_, dateB_;
  Process config_, device_, wardend_;
  std::unique_ptr<MgmtServer> server_;
  std::unique_ptr<tfhost::Module> module_;
  tfhost::Host host_{kSchedBase};
  IPlugin* plugin_ = nullptr;
};

TEST_F(TfScheduleRoad, ADailyScheduleRunsOnceAtItsMinuteAndWardendLoadsB) {
  tfroadkit::InstallSetA();
  if (HasFatalFailure()) return;
  StartWardend();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return tfroadkit::PatternName() == dateA_ + ".001"; }, 30s));
  // The next whole minute, or the one after when this one is nearly over,
  // so that the start-up run (5 s scaled) ends before it.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const int ahead = local.tm_sec <= 30 ? 1 : 2;
  const uint32_t target = NowMinutesT() + ahead;
  const uint32_t minOfDay = uint32_t(local.tm_hour * 60 + local.tm_min + ahead) % 1440;
  SetScheduleT({{"Type", 1}, {"MinOfDay", minOfDay}, {"RandomizeEnabled", 0}, {"AllowRetry", 0},
                {"LastStart", target - 1440}});
  // The start-up run finds nothing new; the scheduled one fetches set B.
  Control("result=0x10600\n");
  StartPlugin();
  ASSERT_TRUE(Logged("tfman.CTfScheduleMgr runTidefetch: No updates available")) << host_.DebugLog();
  ASSERT_TRUE(Logged("doSchedule: TF is succeeded.")) << host_.DebugLog();
  EXPECT_LT(NowMinutesT(), target) << "the start-up run ended before the scheduled minute";
  Control("");
  ASSERT_TRUE(WaitUntil([&] { return CountOfT(host_.DebugLog(), "doSchedule: TF is succeeded.") == 2; }, 180s))
      << host_.DebugLog();
  EXPECT_EQ(ScheduleValueT("LastStart"), target);
  // Refreshed right after the run at that minute: the same time tomorrow.
  EXPECT_THAT(host_.DebugLog(), HasSubstr("Next TF Time is 86400 and Interval is 86400."));
  EXPECT_EQ(CountOfT(host_.DebugLog(), "runTidefetch: Successfully ran Tidefetch"), 1u);
  ExpectWardendOnB();
  EXPECT_EQ(CountOfT(host_.DebugLog(), "doSchedule: TF is succeeded."), 2u) << "exactly one more session";
}

TEST_F(TfScheduleRoad, AFailedScheduledRunIsRetriedAfterTheRetryInterval) {
  // A daily schedule twelve hours away; retries every 3 minutes (3 s
  // scaled) within 10.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  SetScheduleT({{"Type", 1}, {"MinOfDay", uint32_t(local.tm_hour * 60 + local.tm_min + 720) % 1440},
                {"RandomizeEnabled", 0}, {"AllowRetry", 1}, {"RetryWindow", 10}, {"RetryInterval", 3},
                {"LastStart", NowMinutesT() - 60}});
  tfroadkit::InstallSetA();
  if (HasFatalFailure()) return;
  StartWardend();
  if (HasFatalFailure()) return;
  Control("result=0x80004005\n");
  StartPlugin();
  ASSERT_TRUE(Logged("0 tfman.CTfScheduleMgr doSchedule: Scheduled TF failed and start to retry.")) << host_.DebugLog();
  Control("");
  EXPECT_THAT(host_.DebugLog(), HasSubstr("3 tfman.CTfScheduleMgr runTidefetch: Failed to run tidefetch [0x80004005]"));
  // Written right after the line waited for above.
  ASSERT_TRUE(Logged("doSchedule: start retry time is ")) << host_.DebugLog();
  const auto failedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(Logged("1 tfman.CTfScheduleMgr doRetry: succeeded to run tide fetch.")) << host_.DebugLog();
  // Three scaled minutes are three seconds: not before.
  EXPECT_GE(std::chrono::steady_clock::now() - failedAt, 2s);
  ExpectWardendOnB();
}

TEST_F(TfScheduleRoad, ARetryPastItsWindowCancelsItself) {
  SetScheduleT({{"Type", 1}, {"MinOfDay", 0}, {"RandomizeEnabled", 0}, {"AllowRetry", 1}, {"RetryWindow", 2},
                {"RetryInterval", 1}, {"LastStart", NowMinutesT() - 1}});
  Control("result=0x80004005\n");
  StartPlugin();
  ASSERT_TRUE(Logged("doSchedule: Scheduled TF failed and start to retry.")) << host_.DebugLog();
  ASSERT_TRUE(Logged("3 tfman.CTfScheduleMgr doRetry: failed to run tide fetch, ret: 1")) << host_.DebugLog();
  ASSERT_TRUE(Logged("0 tfman.CTfScheduleMgr doRetry: Scheduled TF retry cancel because overtime."))
      << host_.DebugLog();
  const std::string log = host_.DebugLog();
  EXPECT_LT(log.find("doRetry: failed to run tide fetch"), log.find("because overtime"));
}

TEST_F(TfScheduleRoad, WardendsRemediationMarkerBringsSetBAndAFailureKeepsIt) {
  SetScheduleT({{"Enabled", 0}});  // no scheduled run in between
  // The product asks for remediations from the Tidefetch server.
  StartWardend();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(producttest::AnnounceNewPatternFile());
  ASSERT_TRUE(WaitUntil([] { return fs::exists(kSchedMarker); }, 60s)) << wardend_.Output();
  Control("result=0x80004005\n");
  StartPlugin();
  // Managed: the marker is looked at after 360 scaled seconds.
  ASSERT_TRUE(Logged("0 tfman.CTfScheduleMgr doRemediate: client is in managed mode, wait for 360 to check remediate req."));
  ASSERT_TRUE(Logged("0 tfman.CTfScheduleMgr doRemediate: failed to run tidefetch for remediation.")) << host_.DebugLog();
  EXPECT_TRUE(fs::exists(kSchedMarker)) << "a failed run keeps the marker";
  // Tried again every 30 scaled seconds while it fails.
  ASSERT_TRUE(WaitUntil([&] {
    return CountOfT(host_.DebugLog(), "doRemediate: failed to run tidefetch for remediation.") >= 2;
  })) << host_.DebugLog();
  EXPECT_TRUE(fs::exists(kSchedMarker));
  Control("");
  ASSERT_TRUE(Logged("0 tfman.CTfScheduleMgr doRemediate: succeed to run tidefetch for remediation.")) << host_.DebugLog();
  EXPECT_FALSE(fs::exists(kSchedMarker));
  EXPECT_THAT(host_.DebugLog(), HasSubstr("doRemediate: receive remediate request."));
  EXPECT_THAT(host_.DebugLog(), testing::Not(HasSubstr("doSchedule: TF is succeeded")));
  EXPECT_EQ(ScheduleValueT("LastStart"), 0xDEADBEEFu) << "a remediation run records no start";
  ExpectWardendOnB();
}

// ---- orbd ----

const std::string kSchedOrbLog = "/var/korvalis/bex/Logs/debug.log";

RunResult SchedOrbd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {InstalledProgram("orbd")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv, "", 60s, {"KOR_LINK_LOG_LEVEL=DEBUG", "KOR_TIME_SCALE=60"});
}

// Asks orbd's local socket for the stored profile's name (op 23); true when
// the reply (op 24) comes.
bool Op23Answered() {
  orbtest::Client c;
  if (!c.connected() || !c.Request(23, orbtest::Client::Words({23}))) return false;
  const orbtest::Client::Reply r = c.Read(10000);
  return r.ok && r.payload.size() >= 4 && r.Word(0) == 24;
}

TEST(TfScheduleInOrbd, DefaultsAtStartAndSigusr2RefreshesTheTimerWithoutBlockingTheDaemon) {
  Process config;
  producttest::PrepareProduct(&config);
  if (HasFatalFailure()) return;
  // The product as its packages install it, its update plug-in alone.
  std::string installError;
  ASSERT_TRUE(InstallProduct(&installError)) << installError;
  fs::remove(kSchedBase + "/korvalis_antivirus/plugins/ScanBroker.plg");
  // A weekly schedule without randomisation or retry settings.
  SetScheduleT({{"Type", 2}, {"MinOfDay", 600}, {"DayOfWeek", 3}});

  RunResult started = SchedOrbd({});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-OrbIPC"); }));
  const pid_t orbd = ReadPid("/var/run/orbd.pid");
  ASSERT_GT(orbd, 1);
  ASSERT_TRUE(WaitUntil([] { return ScheduleValueT("RetryWindow") != 0xDEADBEEFu; })) << ReadFile(kSchedOrbLog);
  EXPECT_EQ(ScheduleValueT("RandomizeEnabled"), 1u);
  EXPECT_EQ(ScheduleValueT("RandomizeRange"), 2880u);
  EXPECT_EQ(ScheduleValueT("AllowRetry"), 1u);
  EXPECT_EQ(ScheduleValueT("RetryWindow"), 2880u);

  const std::string done = "tfScheduleSettingChangeHandler: succeeded to refresh tf schedule timer.";
  ASSERT_EQ(kill(orbd, SIGUSR2), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountOfT(ReadFile(kSchedOrbLog), done) == 1; })) << ReadFile(kSchedOrbLog);
  // A storm (signals that arrive while one is pending merge into it): the
  // daemon keeps answering, the refreshes go on, and it still stops.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kill(orbd, SIGUSR2), 0);
  EXPECT_TRUE(Op23Answered());
  EXPECT_TRUE(WaitUntil([&] { return CountOfT(ReadFile(kSchedOrbLog), done) >= 2; }));
  EXPECT_TRUE(Op23Answered());
  EXPECT_THAT(ReadFile(kSchedOrbLog), testing::Not(HasSubstr("failed to refresh tf schedule timer")));
  RunResult stop = SchedOrbd({"-k", "shutdown"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(orbd); }, 30s));
  // The plug-in's threads stopped before orbd ended: within terminate's
  // wait (10 s, a sixtieth of it here), or, on a machine so loaded that a
  // thread of the plug-in had only just started, soon after it.
  const std::string log = ReadFile(kSchedOrbLog);
  EXPECT_TRUE(log.find("terminate: Tidefetch is stopped within timeout") != std::string::npos ||
              log.find("commandThread: receive stop event.") != std::string::npos)
      << log;
}

}  // namespace
