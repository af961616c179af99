// The definitions download launcher with the real wardend: remediation
// requests through the content-update manager's marker file within the
// daily limit, and the update client "vel" (the stand-in) run for a tray
// update request (what its update brings: standins/tfx/tests/defsroad_e2e).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace download_e2e {
namespace {

using namespace producttest;
namespace fs = std::filesystem;

const std::string kDir = "/opt/protected";
const std::string kRemediate = "/opt/Korvalis/Tidefetch/TfRemediateReq";
const std::string kVelLog = "/run/vel.log";
const char kAv[] = "Korvalis Bexguard\\AV";

std::string DeviceState() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }
std::string DebugLog() { return FileExists(kVelDir + "/qvdebug.log") ? ReadFile(kVelDir + "/qvdebug.log") : ""; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

RunResult Korcfg(const std::string& key, const char* name, const std::string& value, const char* type) {
  return testkit::Run({ProgramPath("korcfg"), "add", "-k", key, "-v", name, "-d", value, "-t", type});
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    // The product configuration names the base directory of the marker.
    WriteFile("/etc/Korvalis.conf", "BaseDir=/opt/Korvalis\n");
    MakeDirs("/opt/Korvalis/Tidefetch", 0755);
    MakeDirs(kDir, 0755);
    // The pattern manager's lines reach the debug log.
    ASSERT_EQ(Korcfg(std::string(kAv) + "\\ProductControl", "Debug", "Logging,DefMgmt,Print", "reg_sz").status, 0);
  }

  void Start() {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kDir});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=Logging,DefMgmt,Print", "english"});
    ASSERT_TRUE(WaitUntil([] { return DeviceState().find("mode: 1\n") != std::string::npos; }, 60s))
        << DeviceState() << wardend_.Output();
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-trayIPC"); }, 60s));
  }

  // Sets NewPatternFile and waits until wardend has taken it.
  static void NewPatternFile() { ASSERT_TRUE(producttest::AnnounceNewPatternFile()); }

  Process config_, device_, wardend_;
};

TEST_F(Download, MissingDefinitionsAskForARemediationWithinTheDailyLimit) {
  // Files delivered into <Home>/xfer, one of them a link to a private file.
  MakeDirs(kHome + "/xfer", 0700);
  WriteFile(kHome + "/xfer/delivered.dat", "delivered\n");
  MakeDirs("/etc/private", 0700);
  WriteFile("/etc/private/secret", "secret\n", 0600);
  ASSERT_EQ(symlink("/etc/private/secret", (kHome + "/xfer/link.dat").c_str()), 0);

  Start();
  if (HasFatalFailure()) return;
  // The empty store: the first check asks for a remediation, marker made.
  NewPatternFile();
  ASSERT_TRUE(WaitUntil([] { return Count(DailyLog(), "requested from Tidefetch server") >= 1; })) << DebugLog();
  struct stat st;
  ASSERT_EQ(stat(kRemediate.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_THAT(DailyLog(), HasSubstr("virus definitions are missing on this computer"));
  EXPECT_THAT(DailyLog(), HasSubstr("Download of virus definition file requested from Tidefetch server."));
  // Nothing has arrived: no line says a download succeeded.
  EXPECT_THAT(DailyLog(), ::testing::Not(HasSubstr("succeeded")));

  // The transferred file moved in; the link was neither followed nor moved.
  EXPECT_EQ(ReadFile(kHome + "/delivered.dat"), "delivered\n");
  EXPECT_FALSE(fs::exists(kHome + "/xfer/delivered.dat"));
  EXPECT_FALSE(fs::exists(kHome + "/link.dat"));
  EXPECT_TRUE(fs::is_symlink(kHome + "/xfer/link.dat"));
  EXPECT_EQ(ReadFile("/etc/private/secret"), "secret\n");

  // Again (NewPatternFile or the timer's own check): the marker is still
  // there, which counts as success; then the day's attempts are used up.
  NewPatternFile();
  ASSERT_TRUE(WaitUntil([] { return Count(DailyLog(), "requested from Tidefetch server") >= 2; })) << DebugLog();
  NewPatternFile();
  ASSERT_TRUE(WaitUntil([] { return DebugLog().find("Cur Attempt=3") != std::string::npos; })) << DebugLog();
  NewPatternFile();
  const std::string log = DebugLog();
  EXPECT_EQ(Count(log, "download complete: 0x00000000"), 1u) << log;
  EXPECT_EQ(Count(log, "download complete: 0x2000003C"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("tried too many times today"));
  EXPECT_EQ(Count(DailyLog(), "requested from Tidefetch server"), 2u);
  EXPECT_EQ(Count(DailyLog(), "virus definitions are missing"), 2u);
  EXPECT_EQ(MainDword("PatternManager\\DownLoadStatus", 1), 0x2000003Cu);

  // An explicit request through ProductControl is no automatic remediation:
  // it runs whatever the day's count, and its value is reset.
  ASSERT_EQ(Korcfg(std::string(kAv) + "\\ProductControl", "StartDownLoadNow", "1", "reg_dword").status, 0);
  EXPECT_TRUE(WaitUntil([] { return Count(DailyLog(), "requested from Tidefetch server") == 3; })) << DebugLog();
  EXPECT_TRUE(WaitUntil([] { return MainDword("ProductControl\\StartDownLoadNow", 1) == 0; }));
}

TEST_F(Download, AnUnsupportedSourceFailsWithoutAMarker) {
  ASSERT_EQ(Korcfg(std::string(kAv) + "\\PatternManager", "TypeOfDownload", "3", "reg_dword").status, 0);
  Start();
  if (HasFatalFailure()) return;
  NewPatternFile();
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("BBS (Not Supported) failed.") != std::string::npos; }))
      << DebugLog();
  EXPECT_THAT(DailyLog(), HasSubstr("Download of virus definition file from BBS (Not Supported) failed.  2000002B"));
  EXPECT_FALSE(fs::exists(kRemediate));
  EXPECT_TRUE(WaitUntil([] { return MainDword("PatternManager\\DownLoadStatus", 0) == 0x2000002Bu; }));
}

class TrayUpdate : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    RunResult made = MakeSignedDefs(kDefs + "/20240130.001", "20240130", 1);
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    fs::copy_file(ProgramPath("vel"), kVelDir + "/vel", fs::copy_options::overwrite_existing);
    chmod((kVelDir + "/vel").c_str(), 0755);
  }
  static void VelConf(const std::string& text) { WriteFile(kVelDir + "/vel.conf", "log=" + kVelLog + "\n" + text); }
  static void Update() { ASSERT_EQ(testkit::Run({ProgramPath("trayctl"), "update"}).status, 0); }
  static bool Logged(const std::string& text, size_t times = 1) { return Count(DebugLog(), text) >= times; }
};

TEST_F(TrayUpdate, TheUpdateClientRunsAloneAndItsEndIsLogged) {
  Start();
  if (HasFatalFailure()) return;
  const std::string vel = kVelDir + "/vel";

  // An exit status, only descriptors 0 to 2 in the child.
  VelConf("exit=3\n");
  Update();
  ASSERT_TRUE(WaitUntil([&] { return Logged(vel + " returned 3"); })) << DebugLog();
  std::string velLog = ReadFile(kVelLog);
  EXPECT_THAT(velLog, HasSubstr("argv: vel tidefetch --update\n"));
  EXPECT_THAT(velLog, HasSubstr("fds: 0 1 2\n"));
  EXPECT_THAT(DebugLog(), HasSubstr("Parent process waiting for " + vel + " to complete (pid: "));

  // A signal.
  VelConf("signal=9\n");
  Update();
  ASSERT_TRUE(WaitUntil([&] { return Logged(vel + " stopped unexpectedly"); })) << DebugLog();

  // A second request while the client runs; both flags clear afterwards,
  // so a later request runs it again.
  VelConf("session=0\nwait_for=/run/go\n");
  Update();
  ASSERT_TRUE(WaitUntil([] { return Count(ReadFile(kVelLog), "argv: ") == 3; }));
  Update();
  ASSERT_TRUE(WaitUntil([] { return Logged("StartTidefetchDownload() - already running"); })) << DebugLog();
  WriteFile("/run/go", "");
  ASSERT_TRUE(WaitUntil([&] { return Logged(vel + " returned 0"); })) << DebugLog();
  VelConf("exit=0\n");
  Update();
  ASSERT_TRUE(WaitUntil([&] { return Logged(vel + " returned 0", 2); })) << DebugLog();
  EXPECT_EQ(Count(ReadFile(kVelLog), "argv: "), 4u);
}

}  // namespace
}  // namespace download_e2e
