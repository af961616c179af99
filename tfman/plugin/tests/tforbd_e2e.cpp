// The update plug-in inside the real orbd: veltfwrap asks orbd for an update,
// TfMan.plg runs "vel tidefetch --update" (the vel stand-in, whose session
// installs signed set B, offered by a loopback server, through the
// definitions callback), and orbd's shutdown waits for a session in progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/process.h"
#include "tfman/plugin/tests/tfroadkit.h"

using namespace testkit;
using ::testing::AnyOf;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using producttest::kDefs;

// The test writes this path as BaseDir into /etc/Korvalis.conf, so whatever it installs for orbd
// has to stay below it.
const std::string kOrbBase = "/opt/korvalis";
const std::string kOrbProduct = kOrbBase + "/korvalis_antivirus";
const std::string kOrbVelLog = "/run/vel.log";
const std::string kOrbDebugLog = "/var/korvalis/bex/Logs/debug.log";

// Serves both to start orbd and to send "-k shutdown". The started daemon outlives this call, so
// its pid is read from the pid file and not from the result.
RunResult OrbdRun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ProgramPath("orbd")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv, "", std::chrono::seconds(60), {"KOR_LINK_LOG_LEVEL=DEBUG", "KOR_TIME_SCALE=20"});
}

TEST(TfManInOrbd, VeltfwrapUpdatesThroughTheToolAndShutdownWaitsForASession) {
  if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
  Process config;
  producttest::PrepareProduct(&config);
  if (HasFatalFailure()) return;
  WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=" + kOrbBase + "\n");
  MakeDirs(kOrbProduct + "/plugins", 0755);
  chmod((kOrbProduct + "/plugins").c_str(), 0755);
  WriteFile(kOrbProduct + "/plugins/TfMan.plg", ReadFile(std::string(KOR_LIB_DIR) + "/plugins/TfMan.plg"), 0755);
  WriteFile(kOrbProduct + "/vel", ReadFile(ProgramPath("vel")), 0755);
  WriteFile(kOrbProduct + "/vel.conf", "log=" + kOrbVelLog + "\n");
  // The two sets carry different dates. A is installed directly and B is only served, so a store
  // at dateB + ".001" shows that the update took place.
  const std::string dateA = DateMonthsAgo(1, 1), dateB = DateMonthsAgo(1, 2);
  ASSERT_EQ(MakeSignedDefs("/run/A", dateA, 1).status, 0);
  ASSERT_EQ(MakeSignedDefs("/run/B", dateB, 1).status, 0);
  tfroadkit::InstallEngineLibs();
  MakeDirs(kOrbBase + "/Tidefetch", 0700);
  std::unique_ptr<MgmtServer> content;
  tfroadkit::ServeSetB(&content, kOrbBase + "/Tidefetch", false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(testkit::Run({ProgramPath("dutool"), "install", "-a", "/run/A"}).out, "DU_S_NEW_DEFS_INSTALLED\n");

  RunResult started = OrbdRun({});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  // The start command's return does not show that orbd takes requests yet, so the test waits for
  // its IPC socket before asking for an update.
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-OrbIPC"); }));
  const pid_t orbd = ReadPid("/var/run/orbd.pid");
  ASSERT_GT(orbd, 1);

  RunResult tool = testkit::Run({ProgramPath("veltfwrap")}, "", std::chrono::seconds(120), {"KOR_TIME_SCALE=20"});
  EXPECT_EQ(tool.status, 0) << tool.out << tool.err << ReadFile(kOrbVelLog);
  EXPECT_THAT(ReadFile(kOrbVelLog), HasSubstr("argv: " + kOrbProduct + "/vel tidefetch --update\n"));
  EXPECT_EQ(StoreCurDefs(kDefs), dateB + ".001");

  // A session in progress: shutdown returns only after it.
  WriteFile(kOrbProduct + "/vel.conf", "log=" + kOrbVelLog + "\nwait_for=/run/go\n");
  // Runs in the background, because wait_for keeps the tool's session open until /run/go exists.
  Process second({ProgramPath("veltfwrap")}, {"KOR_TIME_SCALE=20"});
  // The first run left its own argv line in the log. Only a second one makes the first and last
  // matches differ.
  ASSERT_TRUE(WaitUntil([] {
    const std::string log = ReadFile(kOrbVelLog);
    return log.rfind("argv: ") != log.find("argv: ");
  })) << ReadFile(kOrbVelLog);
  RunResult stop = OrbdRun({"-k", "shutdown"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  // Checked before /run/go is written. The shutdown command has returned by now, but the held
  // session must keep the daemon alive.
  EXPECT_TRUE(ProcessAlive(orbd)) << "orbd waits for the session";
  WriteFile("/run/go", "");
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(orbd); }, std::chrono::seconds(30)));
  // The tool had ended (its second session's result written) before orbd did.
  const std::string velLog = ReadFile(kOrbVelLog);
  // Two result lines are needed: with one, or with none at all, both searches give the same value
  // and the check fails.
  EXPECT_NE(velLog.find("session result: "), velLog.rfind("session result: ")) << velLog;
  // The test does not control how long the plug-in's wait lasts against the session, so either
  // ending is accepted.
  EXPECT_THAT(ReadFile(kOrbDebugLog),
              AnyOf(HasSubstr("terminate: Tidefetch is stopped within timeout"),
                    HasSubstr("terminate: reach the maximum timeout, try to terminate Tidefetch session.")));
  // Reaps the second veltfwrap; its exit status is not checked.
  second.Wait(std::chrono::seconds(30));
}

}  // namespace
