// The update plug-in on the whole road: orbd loads both real plug-ins
// (TfMan.plg and ScanBroker.plg), the management server announces the
// commands, the libtfx stand-in fetches signed set B from a second loopback
// server, wardend (on set A, koregd watching a directory) moves to B, and
// the server receives the commands' states. veltfwrap's second request
// during a run waits for that run's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "daemon/core/tests/producttest.h"
#include "daemon/grc/tests/grctest.h"
#include "orbd/tests/orbserverroad.h"
#include "orbd/tests/orbtest.h"
#include "testkit/defsets.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "tfman/plugin/tests/tfroadkit.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using producttest::kDefs;

// The product's base directory: the definitions store lives below it too,
// so wardend and orbd must agree on it.
const std::string kBaseR = "/opt/Korvalis";
const std::string kProductR = kBaseR + "/korvalis_antivirus";
const std::string kPluginDirR = kProductR + "/plugins";
const std::string kTidefetchR = kBaseR + "/Tidefetch";
const std::string kVelConfR = kProductR + "/vel.conf";
const std::string kVelLogR = "/run/vel.log";
const std::string kWatchedR = "/opt/protected";
const std::string kScanDirR = "/opt/tfscan";
const std::string kMarkerR = "KORVALIS-TFMAN-ROAD-MARKER-02";
const char kGuidU1[] = "A1000000000000000000000000000001";
const char kGuidU2[] = "A2000000000000000000000000000002";
const char kGuidC1[] = "C1000000000000000000000000000003";

// True once the process waits in nanosleep or clock_nanosleep (x86-64
// numbers): veltfwrap sleeps only between its polls, after its request.
bool SleepingR(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  call >> number;
  return number == "35" || number == "230";
}

std::string OrbDebugR() { return FileExists(orbtest::kDebugLog) ? ReadFile(orbtest::kDebugLog) : "(no debug log)"; }

class TfOrbRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    tfroadkit::PrepareRoad(kBaseR, 0700, "TfMan.Road.Marker", kMarkerR, &config_, &dateA_, &dateB_);
    if (HasFatalFailure()) return;
    // Both real plug-ins are installed in kPluginDirR.
    tfroadkit::InstallSetA();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server_.Start()) << server_.error();
  }

  void TearDown() override {
    if (orbd_ > 1 && ProcessAlive(orbd_)) orbtest::StopOrbd(orbd_, 60s);
  }

  // A second server, plain HTTP, with set B's files under /content; the
  // engine's store names it first and a closed port second.
  void ServeSetB() { tfroadkit::ServeSetB(&content_, kTidefetchR, true); }

  void Control(const std::string& text) { WriteFile(kTidefetchR + "/tfxcontrol.conf", text); }

  void StartWardendOnA() {
    tfroadkit::StartWardendOnA(kWatchedR, kMarkerR, "/debug=logging,Scan", dateA_, &device_, &wardend_);
  }

  void StartOrbd() { orbd_ = orbtest::StartOrbd({"KOR_TIME_SCALE=64"}); }

  // The plug-in's own start-up update (its schedule's first run, about 4.7 s
  // after orbd starts at this time scale) would race a command's for the
  // one update slot: with the schedule off, the commands' runs are the only
  // ones.
  void ScheduleOff() {
    HKEY schedule = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\Tidefetch\\Schedule", &schedule), 0);
    ASSERT_EQ(SetRegDwordUtf8(schedule, "Enabled", 0), 0);
    RegCloseKey(schedule);
  }

  bool WaitPosted(const std::string& id, int state, std::chrono::seconds limit = 120s) {
    return WaitUntil([&] { return server_.Posted(id, state).state == state; }, limit);
  }

  std::string Story() {
    return linktest::JoinT(server_.link().Actions()) + "\n" + OrbDebugR() + "\n" + wardend_.Output();
  }

  std::string dateA_, dateB_;
  Process config_, device_, wardend_;
  orbroad::ServerRoadR server_;
  std::unique_ptr<MgmtServer> content_;
  pid_t orbd_ = 0;
};

TEST_F(TfOrbRoad, UpdateNowFromTheServerMovesWardendToBAndASecondWaitsForTheFirst) {
  StartWardendOnA();
  if (HasFatalFailure()) return;
  ServeSetB();
  if (HasFatalFailure()) return;
  // The first run lasts long enough for the second command to arrive while
  // it runs, the wait for the next second below included.
  Control("delay_ms=3500\n");
  ScheduleOff();
  if (HasFatalFailure()) return;
  server_.Queue(kGuidU1, "TF", "Update_Now");
  StartOrbd();
  ASSERT_TRUE(WaitUntil(
      [] {
        return testkit::Run({ProgramPath("tfxctl"), "last", kTidefetchR}).out.find("\"state\":\"running\"") !=
               std::string::npos;
      },
      120s))
      << Story();
  // orbd stamps a command's arrival in whole seconds (time()), and the
  // update plug-in rejects an Update_Now that arrived in the same second
  // as a running one as its duplicate (state 4, sub-state 3). With the
  // scaled heartbeat the next exchange comes about 0.98 s after the one
  // that brought the first command, so the second would share its second
  // now and then. The first arrived before its run was seen; once time()
  // has passed that second, the second command arrives in a later one.
  const time_t seenRunning = time(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return time(nullptr) > seenRunning; }, 5s));
  server_.Queue(kGuidU2, "TF", "Update_Now");

  ASSERT_TRUE(WaitPosted(kGuidU1, 3)) << Story();
  const orbroad::PostedStatusR done = server_.Posted(kGuidU1, 3);
  EXPECT_EQ(done.subState, 0);
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(done.name, "Update_Now");
  const std::string last = testkit::Run({ProgramPath("tfxctl"), "last", kTidefetchR}).out;
  for (const std::string& key :
       {"\"100\":\"" + kTidefetchR + "/\"", std::string("\"101\":\"{9F634534-BAF4-444B-B823-F14C1C80A8FD}\""),
        "\"105\":\"" + kProductR + "/\"", "\"106\":\"" + kTidefetchR + "/\"",
        std::string("\"107\":0"), std::string("\"300\":true"), std::string("\"301\":true")})
    EXPECT_THAT(last, HasSubstr(key));
  EXPECT_THAT(last, HasSubstr("\"port\":" + std::to_string(content_->port())));
  EXPECT_THAT(last, HasSubstr("\"port\":9,"));

  // wardend loads B: the marker file is now denied.
  tfroadkit::ExpectWardendOnB(kWatchedR, dateB_, wardend_);

  // The second command ran only after the first had ended: no posting shows
  // it running or done before the first's final state.
  ASSERT_TRUE(WaitPosted(kGuidU2, 3)) << Story();
  const int firstDone = server_.FirstPostingAtLeast(kGuidU1, 3);
  const int secondStarted = server_.FirstPostingAtLeast(kGuidU2, 2);
  EXPECT_GE(secondStarted, firstDone);
  EXPECT_GE(firstDone, 0);
  // It fetched set B again, which is already installed: whatever it
  // answers, wardend stays on B.
  EXPECT_EQ(server_.Posted(kGuidU2, 3).percent, 100);
  EXPECT_EQ(StoreCurDefs(kDefs), dateB_ + ".001");
}

TEST_F(TfOrbRoad, UpdateScanNowCustomRunsTheUpdateThenTheScan) {
  StartWardendOnA();
  if (HasFatalFailure()) return;
  ServeSetB();
  if (HasFatalFailure()) return;
  Control("");
  // The scan broker's custom scan walks a directory holding the marker,
  // which only set B detects.
  MakeDirs(kScanDirR, 0755);
  WriteFile(kScanDirR + "/marker.txt", kMarkerR + "\n");
  const std::string options = "LocalScans\\Default CustomScan Options";
  grctest::SetDword(options, "ScanAllDrives", 0);
  grctest::SetDword(options, "FirstAction", 1);
  grctest::SetDword(options, "SecondAction", 4);
  grctest::SetDword(options + "\\Directories", kScanDirR.c_str(), 1);
  ScheduleOff();
  if (HasFatalFailure()) return;
  server_.Queue(kGuidC1, "AV", "Update_ScanNow_Custom");
  StartOrbd();

  ASSERT_TRUE(WaitPosted(kGuidC1, 3, 180s)) << Story();
  const orbroad::PostedStatusR done = server_.Posted(kGuidC1, 3);
  EXPECT_EQ(done.subState, 100);
  EXPECT_EQ(done.name, "Update_ScanNow_Custom");
  EXPECT_EQ(StoreCurDefs(kDefs), dateB_ + ".001");
  EXPECT_THAT(testkit::Run({ProgramPath("tfxctl"), "last", kTidefetchR}).out, HasSubstr("\"result\":\"0x00010000\""));
  EXPECT_THAT(producttest::DailyLogWith("Scan Complete:"), HasSubstr("Scan Complete:"));
  // The update ended before the scan started.
  const std::string log = OrbDebugR();
  const size_t updated = log.find("WorkerThread: Successfully ran Tidefetch");
  const size_t scanning = log.find("ScanBroker: setting cmdState=INPROGRESS");
  ASSERT_NE(updated, std::string::npos) << log;
  ASSERT_NE(scanning, std::string::npos) << log;
  EXPECT_LT(updated, scanning);
}

TEST_F(TfOrbRoad, ASecondVeltfwrapDuringARunGetsTheFirstRunsResult) {
  WriteFile(kProductR + "/vel", ReadFile(ProgramPath("vel")), 0755);
  WriteFile(kVelConfR, "log=" + kVelLogR + "\nwait_for=/run/go\nexit=3\n");
  StartOrbd();
  Process first({ProgramPath("veltfwrap")}, {"KOR_TIME_SCALE=20"});
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kVelLogR).find("argv: ") != std::string::npos; }, 60s)) << OrbDebugR();
  // The second asks while the tool still runs: orbd answers "running", and
  // it sleeps between its polls for the result (unscaled, 2 s each).
  Process second({ProgramPath("veltfwrap")});
  ASSERT_TRUE(WaitUntil([&] { return SleepingR(second.pid()); }, 60s)) << second.Output();
  WriteFile("/run/go", "");
  EXPECT_EQ(first.Wait(120s), 3) << first.Output();
  EXPECT_EQ(second.Wait(120s), 3) << second.Output();
  const std::string velLog = ReadFile(kVelLogR);
  EXPECT_EQ(velLog.find("argv: "), velLog.rfind("argv: ")) << "the tool ran once\n" << velLog;
}

}  // namespace
