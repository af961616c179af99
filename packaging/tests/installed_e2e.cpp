// The management roads on the installed product, with the server side: the
// packages' files laid out as dpkg installs them and their postinst run
// (testkit/installed.h), korcfgd, koregd, wardend and orbd started from the
// installed programs, orbd with both real plug-ins, and a management server
// serving every document a heartbeat asks for. orbd registers; the first
// heartbeat comes on the link's own schedule (60 s: the one real wait) and
// brings a server policy that wardend applies; the second, asked for over
// orbd's socket (op 29), brings a scan command and an update command: the
// scan's detection and final state reach the server, the update installs a
// newer signed set that wardend loads. veltfwrap's request is taken by the
// update plug-in; orbd stops and starts again without a second
// registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "orbd/tests/orbserverroad.h"
#include "orbd/tests/orbtest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "tfman/plugin/tests/tfroadkit.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace installedtest;

const std::string kWatchedI = "/opt/watched";
const std::string kExcludedI = kWatchedI + "/excluded";
const std::string kScanDirI = "/opt/scanme";
const std::string kStoreI = kInstallBase + "/virusdefs";
const std::string kTidefetchI = kInstallBase + "/Tidefetch";
const std::string kMarkerI = "KORVALIS-INSTALLED-ROAD-MARKER-07";
const char kScanGuidI[] = "5CA1AB1E000000000000000000000071";
const char kUpdateGuidI[] = "0FDA7E00000000000000000000000072";

// The server's policy: real-time scanning leaves one folder alone.
const std::string kPolicyI = "<Profile Version=\"8\"><AVPolicy>"
                             "<LinuxAVEverGuard EnableEverGuard=\"1\" ApplyModeEnableEverGuard=\"ADMIN\">"
                             "<ScanOptions HaveExceptionDirs=\"1\"><ExcludedFolderList>"
                             "<Path Recursive=\"true\">" +
                             kExcludedI +
                             "</Path></ExcludedFolderList></ScanOptions>"
                             "</LinuxAVEverGuard></AVPolicy></Profile>\n";

std::string DebugI() { return FileExists(orbtest::kDebugLog) ? ReadFile(orbtest::kDebugLog) : "(no debug log)"; }

class InstalledRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    std::string error;
    ASSERT_TRUE(InstallProduct(&error)) << error;
    ASSERT_TRUE(ConfigureProduct(&error)) << error;
    ASSERT_TRUE(server_.Start(60)) << server_.error();
  }

  void TearDown() override {
    if (orbd_ > 1 && ProcessAlive(orbd_)) Program({"orbd", "-k", "shutdown"});
    ShutDownProduct();
  }

  // korcfgd, koregd watching kWatchedI and wardend, started as their units
  // start them, and wardend serving opens.
  void StartProduct() {
    ASSERT_EQ(Program({"korcfgd"}).status, 0);
    ASSERT_TRUE(WaitUntil([] { return Config({"list", "-k", kMainKey}).status == 0; }));
    // The server's custom scan covers kScanDirI (the product's settings
    // quarantine what it finds); on access infected files are denied and
    // left alone (4), so that the test's opens change nothing.
    for (const char* action : {"FirstAction", "SecondAction"})
      Config({"add", "-k", kRealTime, "-v", action, "-d", "4", "-t", "reg_dword"});
    Config({"add", "-k", kMainKey + "\\LocalScans\\Default CustomScan Options\\Directories", "-v", kScanDirI, "-d",
            "1", "-t", "reg_dword"});
    ASSERT_EQ(Program({"koregd", "--", "--watch", kWatchedI}).status, 0);
    ASSERT_EQ(Program({"wardend"}).status, 0);
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(DeviceState()); }, 90s));
  }

  void StartOrbd() {
    const int before = orbtest::CountEvents("12070202");
    ASSERT_EQ(Program({"orbd"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return orbtest::CountEvents("12070202") > before; }, 60s)) << DebugI();
    orbd_ = ReadPid(orbtest::kPidFile);
    ASSERT_GT(orbd_, 1);
  }

  void StopOrbd() {
    ASSERT_EQ(Program({"orbd", "-k", "shutdown"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(orbd_); }, 120s));
    orbd_ = 0;
  }

  size_t Count(const std::string& action) {
    const auto actions = server_.link().Actions();
    return size_t(std::count(actions.begin(), actions.end(), action));
  }

  // One heartbeat asked for over orbd's socket (op 29); true once it ended.
  bool Heartbeat() {
    const size_t before = linktest::CountT(DebugI(), "Heartbeat complete.");
    orbtest::Client c;
    if (!c.connected() || !c.Request(29, orbtest::Client::Words({29})) || !c.Read().ok) return false;
    return WaitUntil([&] { return linktest::CountT(DebugI(), "Heartbeat complete.") > before; }, 120s);
  }

  // Heartbeats asked for one after another until `done` holds (at most 20).
  bool HeartbeatsUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20; ++i) {
      if (done()) return true;
      if (!Heartbeat()) return false;
      if (WaitUntil(done, 5s)) return true;
    }
    return false;
  }

  // The log-upload packs (action 195) the server received, their hexadecimal
  // record data in lower case.
  std::string UploadedLogs() {
    std::string all;
    const auto actions = server_.link().Actions();
    const auto requests = server_.link().server().Requests();
    for (size_t i = 0; i < actions.size() && i < requests.size(); ++i) {
      const std::string path =
          server_.link().server().stateDir() + "/payloads/" + requests[i].substr(0, requests[i].find('\t'));
      if (actions[i] == "195" && FileExists(path)) all += ReadFile(path);
    }
    std::transform(all.begin(), all.end(), all.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return all;
  }

  std::string Story() { return linktest::JoinT(server_.link().Actions()) + "\n" + DebugI(); }

  orbroad::ServerRoadR server_;
  std::unique_ptr<MgmtServer> content_;
  pid_t orbd_ = 0;
};

TEST_F(InstalledRoads, RegistrationHeartbeatsPolicyScanUpdateAndRestart) {
  // The server's documents: its policy as the profile, and link settings
  // that let the client upload its logs.
  linktest::KolinkT kolink;
  kolink.blocks = {{{server_.link().port()}}};
  kolink.extra = "<LogSetting SendingLogAllowed=\"1\" UploadSystemLog=\"1\" MaxLogRecords=\"500\"/>";
  linktest::DocsT docs;
  docs.kolink = linktest::KolinkText(kolink);
  docs.profile = kPolicyI;
  server_.link().Serve(docs);
  WriteFile("/etc/korvalis/bex/kolink.xml", docs.kolink, 0600);
  MakeDirs(kExcludedI, 0755);
  MakeDirs(kScanDirI, 0755);
  WriteFile(kWatchedI + "/eicar.com", producttest::kEicar);
  WriteFile(kExcludedI + "/eicar.com", producttest::kEicar);
  WriteFile(kWatchedI + "/marker.txt", kMarkerI + "\n");
  for (int i = 0; i < 2; ++i) WriteFile(kScanDirI + "/eicar" + std::to_string(i) + ".com", producttest::kEicar);
  StartProduct();
  if (HasFatalFailure()) return;
  const std::string firstSet = producttest::PatternName();
  ASSERT_FALSE(firstSet.empty());

  // Registration, then the first heartbeat on the link's own schedule.
  StartOrbd();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(FileExists(kTidefetchI)) << "made by the package";
  ASSERT_TRUE(WaitUntil([&] { return linktest::CountT(DebugI(), "Heartbeat complete.") >= 1; }, 150s)) << Story();
  EXPECT_EQ(Count("reg"), 1u);
  EXPECT_THAT(DebugI(), ::testing::Not(HasSubstr("PluginManager load or create plugin(s) failed")));
  EXPECT_THAT(DebugI(), ::testing::Not(HasSubstr("PluginManager initialize and start plugins failed")));

  // The policy: in the settings, and wardend lets the folder's files open.
  const std::string noScan = kRealTime + "\\NoScanDir\\" + kExcludedI + "\t1\tREG_DWORD\n";
  ASSERT_TRUE(WaitUntil([&] { return Config({"-r", "list", "-k", kRealTime}).out.find(noScan) != std::string::npos; },
                        60s))
      << Config({"-r", "list", "-k", kRealTime}).out << Story();
  EXPECT_TRUE(WaitUntil([&] { return testkit::Run({"cat", kExcludedI + "/eicar.com"}).status == 0; }, 30s))
      << testkit::Run({"cat", kExcludedI + "/eicar.com"}).err << Config({"-r", "list", "-k", kRealTime}).out
      << producttest::DailyLog();
  EXPECT_TRUE(Denied(kWatchedI + "/eicar.com")) << "elsewhere it is still denied";

  // The update: set B, newer than the installed one and detecting the
  // marker, published as a full set on a second loopback server, the
  // engine's first stored server.
  WriteFile("/run/marker.list", "200 Installed.Road.Marker 1 - " + producttest::Hex(kMarkerI) + "\n");
  const std::string today = firstSet.substr(0, 8);
  RunResult made = MakeSignedDefs("/run/B", today, 2, {"--list", "/run/marker.list"});
  ASSERT_EQ(made.status, 0) << made.err;
  tfroadkit::StartContentServer(&content_, kTidefetchI, false);
  if (HasFatalFailure()) return;
  tfroadkit::PublishFull(*content_, "/run/B");
  if (HasFatalFailure()) return;

  // The second heartbeat, asked for: the server announces the scan command.
  // Its final state reaches the server in the op-state postings of the
  // heartbeats that follow.
  server_.Queue(kScanGuidI, "AV", "ScanNow_Custom");
  ASSERT_TRUE(Heartbeat()) << Story();
  ASSERT_TRUE(HeartbeatsUntil([&] { return server_.Posted(kScanGuidI, 3).state == 3; })) << Story();
  const orbroad::PostedStatusR scan = server_.Posted(kScanGuidI, 3);
  EXPECT_EQ(scan.subState, 100);
  EXPECT_EQ(scan.name, "ScanNow_Custom");
  EXPECT_THAT(producttest::DailyLogWith("Scan Complete:"), HasSubstr("Scan Complete:  Threats: 2"));
  int quarantined = 0;
  for (const auto& item : fs::directory_iterator(producttest::kHome + "/Quarantine"))
    quarantined += item.path().extension() == ".VBN";
  EXPECT_EQ(quarantined, 2);
  // Then the update command. Not in the same heartbeat: while wardend loads
  // a new set, a running scan's files find no definitions and are counted
  // as omitted, which would make the scan's counts depend on timing.
  server_.Queue(kUpdateGuidI, "TF", "Update_Now");
  ASSERT_TRUE(Heartbeat()) << Story();
  ASSERT_TRUE(HeartbeatsUntil([&] { return server_.Posted(kUpdateGuidI, 3).state == 3; })) << Story();
  EXPECT_EQ(server_.Posted(kUpdateGuidI, 3).percent, 100);
  // The scan's detections reach the server in the scan broker's log records.
  const std::string threat = producttest::Hex("EICAR-Test-File");
  EXPECT_TRUE(HeartbeatsUntil([&] { return UploadedLogs().find(threat) != std::string::npos; })) << Story();
  // wardend loads B: the marker is detected now.
  EXPECT_TRUE(WaitUntil([&] { return producttest::PatternName() == today + ".002"; }, 60s))
      << producttest::PatternName();
  EXPECT_EQ(StoreCurDefs(kStoreI), today + ".002");
  EXPECT_TRUE(WaitUntil([] { return Denied(kWatchedI + "/marker.txt"); }, 30s))
      << testkit::Run({"cat", kWatchedI + "/marker.txt"}).err << producttest::DailyLog();

  // An update request from the command line, taken by the update plug-in.
  RunResult update = Program({"veltfwrap"});
  EXPECT_NE(update.status, 22) << update.out << update.err;
  EXPECT_EQ(update.status, 0) << update.out << update.err;

  // orbd stops and starts again: no second registration.
  StopOrbd();
  if (HasFatalFailure()) return;
  StartOrbd();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Heartbeat()) << Story();
  EXPECT_EQ(Count("reg"), 1u) << Story();
}

}  // namespace
