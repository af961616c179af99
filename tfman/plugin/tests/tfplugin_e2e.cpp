// The update plug-in end to end in a private sandbox: TfMan.plg loaded by a
// test host, the libtfx stand-in and libfoundry in the product library
// directory, korcfgd for the registry, the vel stand-in as the product
// tool, a loopback mgmtsrv --http serving signed set B as content, and
// (for the full roads) koregd and wardend on set A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "scanbroker/plugincmd/command.h"
#include "tfman/plugin/tests/tfhost.h"
#include "tfman/plugin/tests/tfroadkit.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
using producttest::kDefs;

const std::string kBaseT = "/opt/korvalis";
const std::string kTidefetchT = kBaseT + "/Tidefetch";
const std::string kVelT = kBaseT + "/korvalis_antivirus/vel";
const std::string kVelLogT = "/run/vel.log";
const std::string kWatchedT = "/opt/protected";
const std::string kMarkerT = "KORVALIS-TFMAN-UPDATE-MARKER-01";

// What tfxctl reports of the last engine session for this Tidefetch directory: its state, the
// numbered values it was given and its result.
std::string TfxLast() { return testkit::Run({ProgramPath("tfxctl"), "last", kTidefetchT}).out; }

// An ASSERT here leaves only this helper, so a caller that must stop has to check HasFatalFailure
// itself.
void SetRootTextT(const char* name, const char* value) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard", &key), 0);
  SetKeyString(key, name, value);
  RegCloseKey(key);
}

// Loads the plug-in into the test process itself. SetUp prepares the sandbox, installs set A and
// opens the library, but creates no plug-in object: a test does that through StartPlugin or
// module_->create(), after preparing what it needs.
class TfPluginRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    // Set in this process because the plug-in runs inside it, and before the helper programs are
    // started, so that they can inherit it.
    setenv("KOR_TIME_SCALE", "50", 1);
    tfroadkit::PrepareRoad(kBaseT, 0700, "TfMan.Update.Marker", kMarkerT, &config_, &dateA_, &dateB_);
    // A failed ASSERT inside the helper returns only from the helper; without this check SetUp
    // would go on with a half-built sandbox.
    if (HasFatalFailure()) return;
    tfroadkit::InstallSetA();
    if (HasFatalFailure()) return;
    // No scheduled run of the plug-in's own in between: these tests drive
    // every session themselves.
    HKEY schedule = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\Tidefetch\\Schedule", &schedule), 0);
    ASSERT_EQ(SetRegDwordUtf8(schedule, "Enabled", 0), 0);
    RegCloseKey(schedule);
    // The constructor reports no error of its own. ok() is false when the library did not open or
    // one of its four entry points was not found.
    module_ = std::make_unique<tfhost::Module>(std::string(KOR_LIB_DIR) + "/plugins/TfMan.plg");
    ASSERT_TRUE(module_->ok()) << dlerror();
  }

  // Also runs after a skipped or failed SetUp, when module_ may still be null. End does nothing
  // for a null plugin_, so a test that destroys its own object must clear the pointer.
  void TearDown() override {
    if (module_) module_->End(&plugin_);
  }

  // mgmtsrv --http with set B's files under /content, seeded as the first
  // of two stored servers; the control file fetches them.
  void ServeSetB() { tfroadkit::ServeSetB(&server_, kTidefetchT, true); }

  void Control(const std::string& text) { WriteFile(kTidefetchT + "/tfxcontrol.conf", text); }

  void StartPlugin() {
    // Stored in the member before Initialize, so TearDown still ends the object when Initialize
    // fails.
    plugin_ = module_->create();
    ASSERT_NE(plugin_, nullptr);
    ASSERT_TRUE(plugin_->Initialize(&host_));
  }

  void StartWardendOnA() {
    tfroadkit::StartWardendOnA(kWatchedT, kMarkerT, "/debug=logging", dateA_, &device_, &wardend_);
  }

  void ExpectWardendOnB() { tfroadkit::ExpectWardendOnB(kWatchedT, dateB_, wardend_); }

  std::string dateA_, dateB_;
  Process config_, device_, wardend_;
  std::unique_ptr<MgmtServer> server_;
  std::unique_ptr<tfhost::Module> module_;
  // Members are destroyed in reverse order, so the host goes before the library is closed. The
  // plug-in was given a pointer to this host, which is why TearDown has to end it first.
  tfhost::Host host_{kBaseT};
  IPlugin* plugin_ = nullptr;
};

TEST_F(TfPluginRoad, UpdateNowRunsTheEngineSessionAndWardendLoadsB) {
  // wardend must be running on A before the update, otherwise finding it on B would not show that
  // it moved.
  StartWardendOnA();
  if (HasFatalFailure()) return;
  ServeSetB();
  if (HasFatalFailure()) return;
  Control("");
  StartPlugin();
  EXPECT_EQ(host_.commands.RegisteredNames("TF"), std::set<std::string>{"Update_Now"});
  host_.Command("c1", "Update_Now", 1000);
  testkit::CommandReport done = host_.commands.WaitForReport("c1", COMMANDSTATUS_COMPLETED);
  EXPECT_EQ(done.state, COMMANDSTATUS_COMPLETED) << host_.DebugLog();
  EXPECT_EQ(done.subState, 0);
  EXPECT_EQ(done.percent, 100);
  const std::string last = TfxLast();
  for (const std::string& key : {"\"100\":\"" + kTidefetchT + "/\"", std::string("\"101\":\"{9F634534-BAF4-444B-B823-F14C1C80A8FD}\""),
                                 "\"105\":\"" + kBaseT + "/korvalis_antivirus/\"", "\"106\":\"" + kTidefetchT + "/\"",
                                 std::string("\"107\":0"), std::string("\"300\":true"), std::string("\"301\":true")})
    EXPECT_THAT(last, HasSubstr(key));
  EXPECT_THAT(last, HasSubstr("\"401\":[{"));
  EXPECT_THAT(last, HasSubstr("\"port\":" + std::to_string(server_->port())));
  // Port 9 is the second stored server, a closed port. Seeing both ports shows that the whole
  // stored list reached the session, not just the server that answers.
  EXPECT_THAT(last, HasSubstr("\"port\":9,"));
  // No CA bundle value has been set in the registry, so keys 112 and 113 must be missing
  // altogether. The failure test below sets both and expects them.
  EXPECT_THAT(last, Not(HasSubstr("\"112\"")));
  EXPECT_THAT(last, Not(HasSubstr("\"113\"")));
  EXPECT_THAT(last, HasSubstr("\"result\":\"0x00010000\""));
  // A log line is "level module text", so the leading 0 is the entry's level; the failures below
  // are logged with 3.
  EXPECT_THAT(host_.DebugLog(), HasSubstr("0 tfman.CTFCommand WorkerThread: Successfully ran Tidefetch"));
  ExpectWardendOnB();
}

// Sends three commands to one plug-in object: a refused set, a session without updates and a
// missing engine library. The two failures still end as completed with 100 percent, so only
// sub-state 121 tells them from a success.
TEST_F(TfPluginRoad, FailuresEndInState3With121AndTheStoreStaysOnA) {
  // A set changed after signing: downloaded, then refused by the callback.
  ASSERT_EQ(MakeSignedDefs("/run/C", DateMonthsAgo(1, 3), 1).status, 0);
  {
    // Opening for both reading and writing keeps the file's contents, so just the byte at offset
    // 40 is replaced, after the set was signed.
    std::fstream f("/run/C/virscan1.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x7f');
  }
  // ServeSetB would publish the good set, so the server is started empty-handed here and given the
  // changed set C.
  tfroadkit::StartContentServer(&server_, kTidefetchT, true);
  if (HasFatalFailure()) return;
  tfroadkit::PublishFull(*server_, "/run/C");
  if (HasFatalFailure()) return;
  StartPlugin();
  host_.Command("f1", "Update_Now", 1000);
  testkit::CommandReport done = host_.commands.WaitForReport("f1", COMMANDSTATUS_COMPLETED);
  EXPECT_EQ(done.subState, 121) << host_.DebugLog();
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001");
  EXPECT_THAT(host_.DebugLog(), HasSubstr("3 bex::tfx::Cbextfx Failed to run session, error code: 0x80012002"));
  // The CA bundle values reach the session only when set.
  SetRootTextT("CABundlePath", "/etc/ssl/certs");
  SetRootTextT("CABundleFile", "/etc/ssl/certs/ca-certificates.crt");
  Control("result=0x10600\n");
  host_.Command("n1", "Update_Now", 2000);
  done = host_.commands.WaitForReport("n1", COMMANDSTATUS_COMPLETED);
  EXPECT_EQ(done.subState, 0);
  EXPECT_THAT(host_.DebugLog(), HasSubstr("WorkerThread: No updates available"));
  EXPECT_THAT(TfxLast(), HasSubstr("\"112\":\"/etc/ssl/certs\""));
  EXPECT_THAT(TfxLast(), HasSubstr("\"113\":\"/etc/ssl/certs/ca-certificates.crt\""));
  // A missing engine library.
  fs::remove("/opt/Korvalis/lib/libtfx.so");
  // The earlier commands could use the library, so this failure also shows that a command needs
  // the file afresh and does not live on a copy kept open.
  host_.Command("m1", "Update_Now", 3000);
  done = host_.commands.WaitForReport("m1", COMMANDSTATUS_COMPLETED);
  EXPECT_EQ(done.subState, 121);
  EXPECT_THAT(host_.DebugLog(),
              HasSubstr("3 bex::tfx::Cbextfx Failed to create ::tfx::IUpdateSession object, error code: 0x8001ffff"));
  EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001");
}

// Checks the order of the runs only. No content server is started, so the sub-states are left
// unchecked.
TEST_F(TfPluginRoad, OneUpdateCommandRunsAtATime) {
  StartPlugin();
  // Keeps q1 running long enough for the other two commands to arrive during its run.
  Control("delay_ms=1500\n");
  host_.Command("q1", "Update_Now", 1000);
  // The arrival differs from q1's on purpose: an Update_Now with the same arrival as the running
  // one is rejected as its duplicate.
  host_.Command("q2", "Update_Now", 2000);
  host_.Command("x1", "Other", 3000);
  ASSERT_EQ(host_.commands.WaitForReport("q2", COMMANDSTATUS_COMPLETED).state, COMMANDSTATUS_COMPLETED);
  // q2 started only after q1 had finished; "Other" left no trace.
  int q1Done = -1, q2Started = -1, index = 0;
  // Notes the position of q1's first completed report and q2's first in-progress report. For the
  // reports q1 running, q1 completed, q2 running, these are 1 and 2.
  for (const auto& r : host_.commands.Reports()) {
    if (r.id == "q1" && r.state == COMMANDSTATUS_COMPLETED && q1Done < 0) q1Done = index;
    if (r.id == "q2" && r.state == COMMANDSTATUS_INPROGRESS && q2Started < 0) q2Started = index;
    EXPECT_NE(r.id, "x1");
    ++index;
  }
  // Needed beside the next check: with q1Done still -1, a q2 that started at position 0 would pass
  // it.
  EXPECT_GE(q1Done, 0);
  EXPECT_GT(q2Started, q1Done);
}

// The scan broker's road: reports go to the caller's processor, not the host.
TEST_F(TfPluginRoad, LocalCommandsReportToTheirOwnProcessor) {
  StartPlugin();
  // Has to live until l1's final report, because the plug-in reports through this pointer from its
  // own run.
  testkit::HostCommandProcessor local;
  // A missing command name, and below it a missing processor, is refused with E_INVALIDARG. The
  // cast is there because the function returns that code as a signed number.
  EXPECT_EQ(module_->addLocal("", "l0", "TF", nullptr, nullptr, 0, 0, 0, 0, 0, 0, "", 0, &local),
            static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(module_->addLocal("", "l0", "TF", "Update_Now", nullptr, 0, 0, 0, 0, 0, 0, "", 0, nullptr),
            static_cast<int32_t>(0x80070057u));
  Control("result=0x10600\n");
  EXPECT_EQ(module_->addLocal("", "l1", "TF", "Update_Now", nullptr, 5, 0, 0, 0, 0, 0, "", 0, &local), 0);
  EXPECT_EQ(local.WaitForReport("l1", COMMANDSTATUS_COMPLETED).subState, 0);
  for (const auto& r : host_.commands.Reports()) EXPECT_NE(r.id, "l1");
}

// Request code 0 starts the tool and code 1 asks for its result; both answer 16 while it runs. The
// steps build on each other, since a finished run's result stays stored until the next run.
TEST_F(TfPluginRoad, VeltfwrapRunsTheToolAsAnExemptChild) {
  MakeDirs(kWatchedT, 0755);
  device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kWatchedT});
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
  fs::copy_file(ProgramPath("vel"), kVelT);
  ServeSetB();
  if (HasFatalFailure()) return;
  // Holds the tool until /run/go exists, so that the answers during a run, the open descriptors
  // and the exempt pid can be checked at leisure.
  WriteFile(kBaseT + "/korvalis_antivirus/vel.conf", "log=" + kVelLogT + "\nwait_for=/run/go\n");
  StartPlugin();
  EXPECT_EQ(plugin_->GetOpstate(false), nullptr);
  EXPECT_EQ(host_.Request(1), 0);  // no run yet
  EXPECT_EQ(host_.Request(0), 0);
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kVelLogT).find("fds: ") != std::string::npos; }));
  EXPECT_EQ(host_.Request(0), 16);
  EXPECT_EQ(host_.Request(1), 16);
  const std::string velLog = ReadFile(kVelLogT);
  EXPECT_THAT(velLog, HasSubstr("argv: " + kVelT + " tidefetch --update\n"));
  // The line must end after 3, so any further descriptor passed on from this process would fail
  // the check.
  EXPECT_THAT(velLog, HasSubstr("fds: 0 1 2 3\n"));
  // Skips the five characters of "pid: " and cuts at the line's end: "pid: 812" gives "812".
  const std::string pidLine = velLog.substr(velLog.find("pid: ") + 5);
  const std::string pid = pidLine.substr(0, pidLine.find('\n'));
  // Has to be asked while the tool is still held, as its pid is exempt as a running child.
  EXPECT_THAT(testkit::Run({ProgramPath("koregctl"), "state"}).out, HasSubstr("exempt pids: " + pid));
  WriteFile("/run/go", "");
  ASSERT_TRUE(WaitUntil([&] { return host_.Request(1) != 16; }));
  EXPECT_EQ(host_.Request(1), 0) << ReadFile(kVelLogT);
  EXPECT_EQ(StoreCurDefs(kDefs), dateB_ + ".001");
  // LastGoodSession reaches the status document once.
  char* state = plugin_->GetOpstate(false);
  ASSERT_NE(state, nullptr);
  // The three closing zeros fit whole seconds written as milliseconds: 1700000000 becomes
  // 1700000000000.
  EXPECT_THAT(std::string(state), testing::MatchesRegex("<tfstate version=\"1.0\"><lastUpdateTime>[0-9]+000</lastUpdateTime></tfstate>"));
  // The text belongs to the plug-in and goes back through its own release call.
  plugin_->FreeOpstate(state);
  EXPECT_EQ(plugin_->GetOpstate(false), nullptr);
  // Exit 3 gives 3; the update lock file gives 0 without starting the tool;
  // a missing tool gives 1.
  WriteFile(kBaseT + "/korvalis_antivirus/vel.conf", "log=" + kVelLogT + "\nexit=3\n");
  EXPECT_EQ(host_.Request(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return host_.Request(1) != 16; }));
  EXPECT_EQ(host_.Request(1), 3);
  WriteFile(kDefs + "/tflock.dat", "");
  // The configuration still says exit=3, so the result 0 below cannot come from the tool, and an
  // unchanged log size confirms that it never started.
  const size_t before = ReadFile(kVelLogT).size();
  EXPECT_EQ(host_.Request(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return host_.Request(1) != 16; }));
  EXPECT_EQ(host_.Request(1), 0);
  EXPECT_EQ(ReadFile(kVelLogT).size(), before);
  fs::remove(kDefs + "/tflock.dat");
  fs::remove(kVelT);
  // The request itself is accepted although the tool is gone; the failure shows only in the result
  // asked for afterwards.
  EXPECT_EQ(host_.Request(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return host_.Request(1) != 16; }));
  EXPECT_EQ(host_.Request(1), 1);
  EXPECT_EQ(host_.Request(7), 1);
  EXPECT_EQ(host_.Request(1), 1) << "an unknown code changes nothing stored";
}

// Counts the SIGUSR2 signals that reach the test's own handler: none while the plug-in has its
// handler installed, one after Terminate.
int g_usr2CountT = 0;
void CountUsr2T(int) { ++g_usr2CountT; }

TEST_F(TfPluginRoad, LifecycleSignalAndShutdownDuringASession) {
  IPlugin* first = module_->create();
  // The library hands out one object, so both calls give the same pointer and it is destroyed
  // once.
  EXPECT_EQ(module_->create(), first);
  EXPECT_EQ(module_->destroy(nullptr), 1);
  EXPECT_TRUE(first->Terminate()) << "terminate before initialise";
  EXPECT_FALSE(first->Initialize(nullptr));
  // Makes the host return null for ITfProcessor. The refused object must stay usable, as the same
  // one is initialised below.
  host_.withTf = false;
  EXPECT_FALSE(first->Initialize(&host_));
  host_.withTf = true;
  // From here on TearDown ends the object if an ASSERT leaves the test early.
  plugin_ = first;
  struct sigaction previous {};
  previous.sa_handler = CountUsr2T;
  sigemptyset(&previous.sa_mask);
  // Must come before Initialize, so that the plug-in finds this action in place and can put it
  // back when it terminates.
  sigaction(SIGUSR2, &previous, nullptr);
  ASSERT_TRUE(plugin_->Initialize(&host_));
  EXPECT_TRUE(plugin_->Initialize(&host_));
  EXPECT_THAT(host_.DebugLog(), HasSubstr("Initialize: succeed to install tf schedule setting change handler."));
  raise(SIGUSR2);
  EXPECT_TRUE(WaitUntil([&] {
    return host_.DebugLog().find("0 tfman.TfPlugin tfScheduleSettingChangeHandler: succeeded to refresh tf schedule timer.") !=
           std::string::npos;
  })) << host_.DebugLog();
  EXPECT_EQ(g_usr2CountT, 0);
  EXPECT_FALSE(plugin_->ApplyPolicy("<policy"));  // does not parse
  // Terminate waits for the running session.
  Control("delay_ms=1500\nresult=0x10600\n");
  host_.Command("s1", "Update_Now", 1000);
  // Without this wait Terminate could come before the session starts and would have nothing to
  // wait for.
  ASSERT_TRUE(WaitUntil([] { return TfxLast().find("\"state\":\"running\"") != std::string::npos; }));
  EXPECT_TRUE(plugin_->Terminate());
  // Read once, without polling: the session must already be done when Terminate returns.
  EXPECT_THAT(TfxLast(), HasSubstr("\"state\":\"done\""));
  EXPECT_THAT(host_.DebugLog(), testing::AnyOf(HasSubstr("terminate: Tidefetch is stopped within timeout"),
                                               HasSubstr("terminate: reach the maximum timeout, try to terminate Tidefetch session.")));
  raise(SIGUSR2);
  EXPECT_EQ(g_usr2CountT, 1) << "the earlier action is back";
  // Terminate has already been called, so the object is destroyed directly and the pointer cleared
  // to keep TearDown from doing both again.
  module_->destroy(plugin_);
  plugin_ = nullptr;
}

}  // namespace
