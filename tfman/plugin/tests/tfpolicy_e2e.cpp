// The server's update policy end to end: a profile handed to TfMan.plg (by
// a test host, and by the real orbd that downloads it from the test
// management server) becomes the Tidefetch settings in korcfgd and the
// servers and proxy of the libtfx stand-in's data store, with the accounts
// decrypted; a policy applied again keeps the engine's ids, a password made
// under another Name drops that source alone, proxy mode NONE removes the
// proxies, and a profile that does not parse or has no update policy
// changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "comm/tests/linkserver.h"
#include "daemon/grc/tests/grctest.h"
#include "orbd/tests/orbtest.h"
#include "testkit/process.h"
#include "tfman/plugin/policyrefresh.h"
#include "tfman/plugin/policystore.h"
#include "tfman/schedule/policyflag.h"
#include "tfman/plugin/tests/tfhost.h"
#include "tfman/plugin/tests/tfroadkit.h"
#include "tfman/settings/datastore.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
using testkit::ProgramPath;
using testkit::RunResult;

const std::string kPolBase = "/opt/Korvalis";
const std::string kPolTidefetch = kPolBase + "/Tidefetch";
const char kPolTfKey[] = "Korvalis Bexguard\\Tidefetch";
// A fixed IV, so that the password made under a wrong Name fails the same
// way on every run.
const char kPolIv[] = "00112233445566778899aabbccddeeff";

std::string TfcredP(const std::string& keyText, const std::string& plain) {
  RunResult r = testkit::Run({ProgramPath("tfcred"), "encrypt", "--iv", kPolIv, keyText}, plain + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct PolicyShapeP {
  std::string primaryKeyText = "Primary";  // the Name its password is made under
  std::string proxyMode = "CUSTOM";
  std::string proxyKeyText = "127.0.0.1";  // the host its account is made under
  std::string primaryPort = "8080";
};

std::string ProfileP(const PolicyShapeP& shape) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Profile><AVPolicy><Scan On=\"1\"/></AVPolicy>"
         "<LinuxTFPolicy Name=\"Linux updates\" Enable=\"1\" Description=\"lab\">"
         "<TFContentSourceInfo UseTidefetchServer=\"1\" TidefetchServerType=\"INTERNAL\" HttpsTrusted=\"1\""
         " FTPMode=\"passive\">"
         "<TFCentralServer Name=\"Primary\" URL=\"http://127.0.0.1:" +
         shape.primaryPort + "/content\" UserName=\"tfuser\" Password=\"\" EncryptedPassword=\"" +
         TfcredP(shape.primaryKeyText, "primary-Secret-1") +
         "\"/>"
         "<TFCentralServer Name=\"Second\" URL=\"https://127.0.0.1:8443/mirror\" UserName=\"\""
         " Password=\"second-plain\"/>"
         "<TFHttpProxy Mode=\"" +
         shape.proxyMode +
         "\" Host=\"127.0.0.1\" Port=\"3128\" RequireAuthentication=\"1\" UserName=\"" +
         TfcredP(shape.proxyKeyText, "proxyuser") + "\" Password=\"" +
         TfcredP(shape.proxyKeyText, "proxy-Secret-2") +
         "\" Encrypt=\"CLIENT_SIDE\"/>"
         "</TFContentSourceInfo>"
         "<TFDownloadSchedule Enabled=\"1\" Frequency=\"DAILY\" StartTime=\"120\" AllowRetry=\"1\""
         " RetryWindow=\"8\"><TFDownloadRandomness Enabled=\"0\" RandomizeTime=\"30\"/></TFDownloadSchedule>"
         "</LinuxTFPolicy></Profile>\n";
}

std::string TfxListP() {
  RunResult r = testkit::Run({ProgramPath("tfxctl"), "list", kPolTidefetch});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::vector<std::string> LinesP(const std::string& text, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

// The store file itself: the stand-in keeps the plain passwords there.
std::string StoreFileP() {
  const std::string path = kPolTidefetch + "/tfxstore.dat";
  return testkit::FileExists(path) ? testkit::ReadFile(path) : "";
}

RunResult KorcfgListP(const std::string& key) {
  return testkit::Run({ProgramPath("korcfg"), "-r", "list", "-k", key});
}

// The Tidefetch values and subkeys a policy sets, as korcfg lists them:
// without "Hash" and without the schedule's "LastStart", which the plug-in's
// own scheduled run writes whenever it runs.
std::string TidefetchPolicyValuesP() {
  std::string out;
  for (const std::string& line : LinesP(KorcfgListP(kPolTfKey).out))
    if (line.find("\\Hash\t") == std::string::npos && line.find("\\Schedule\\LastStart\t") == std::string::npos)
      out += line + "\n";
  return out;
}

class TfPolicyHost : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testkit::Process({ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("kor_config_ipc"); }))
        << config_.Output();
    testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=" + kPolBase + "\n");
    // An update that started just now: with no start on record the schedule
    // counts one as overdue and runs it at once, in the middle of a test
    // about policies.
    HKEY schedule = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\Tidefetch\\Schedule", &schedule), 0);
    ASSERT_EQ(SetRegDwordUtf8(schedule, "LastStart", static_cast<DWORD>(time(nullptr) / 60)), 0);
    RegCloseKey(schedule);
    tfroadkit::InstallEngineLibs();
    testkit::MakeDirs(kPolTidefetch, 0700);
    testkit::MakeDirs(kPolBase + "/korvalis_antivirus", 0755);
    module_ = std::make_unique<tfhost::Module>(testkit::kInstalledPlugins + "/TfMan.plg");
    ASSERT_TRUE(module_->ok()) << dlerror();
    plugin_ = module_->create();
    ASSERT_NE(plugin_, nullptr);
    ASSERT_TRUE(plugin_->Initialize(&host_));
  }
  void TearDown() override {
    if (busyStore_ >= 0) close(busyStore_);
    if (module_) module_->End(&plugin_);
  }
  size_t CountLog(const std::string& text) {
    const std::string log = host_.DebugLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Holds the engine's store lock, then applies the default profile, which
  // waits in the busy store until ReleaseStore.
  void ApplyIntoBusyStore() {
    testkit::WriteFile(kPolTidefetch + "/tfxstore.lock", "", 0600);
    busyStore_ = open((kPolTidefetch + "/tfxstore.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(busyStore_, 0);
    ASSERT_EQ(flock(busyStore_, LOCK_EX), 0);
    ASSERT_TRUE(plugin_->ApplyPolicy(ProfileP({}).c_str()));
    ASSERT_TRUE(testkit::WaitUntil([&] { return CountLog("Apply new tf policy...") == 1; })) << host_.DebugLog();
  }
  void ReleaseStore() {
    ASSERT_EQ(flock(busyStore_, LOCK_UN), 0);
    close(busyStore_);
    busyStore_ = -1;
  }
  // Applies a profile and waits until the thread is done with it.
  bool Apply(const std::string& profile) {
    const size_t done = CountLog("Finished applying new TF policy") + CountLog("failed to save tf policy");
    if (!plugin_->ApplyPolicy(profile.c_str())) return false;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return CountLog("Finished applying new TF policy") + CountLog("failed to save tf policy") > done;
    })) << host_.DebugLog();
    return true;
  }

  testkit::Process config_;
  std::unique_ptr<tfhost::Module> module_;
  tfhost::Host host_{kPolBase};
  IPlugin* plugin_ = nullptr;
  int busyStore_ = -1;  // the store lock ApplyIntoBusyStore holds
};

TEST_F(TfPolicyHost, PolicyBecomesEngineServersAndProxyAndAgainKeepsTheirIds) {
  ASSERT_TRUE(Apply(ProfileP({})));
  const std::string listed = TfxListP();
  const std::vector<std::string> servers = LinesP(listed, "server ");
  const std::vector<std::string> proxies = LinesP(listed, "proxy ");
  ASSERT_EQ(servers.size(), 2u) << listed << host_.DebugLog();
  EXPECT_THAT(servers[0], HasSubstr("protocol=1 host=127.0.0.1 port=8080 path=/content user=tfuser password=(set)"));
  EXPECT_THAT(servers[1], HasSubstr("protocol=2 host=127.0.0.1 port=8443 path=/mirror user= password=(set)"));
  ASSERT_EQ(proxies.size(), 1u) << listed;
  EXPECT_THAT(proxies[0], HasSubstr("host=127.0.0.1 port=3128 user=proxyuser password=(set)"));
  // The engine holds the plain passwords; the debug log holds none.
  const std::string store = StoreFileP();
  for (const char* secret : {"primary-Secret-1", "second-plain", "proxy-Secret-2"}) {
    EXPECT_THAT(store, HasSubstr(secret));
    EXPECT_THAT(host_.DebugLog(), Not(HasSubstr(secret)));
  }

  // The Tidefetch values, both sources and the schedule are in korcfgd.
  const std::string values = KorcfgListP(kPolTfKey).out;
  for (const char* line : {"Tidefetch\\TidefetchServerType\t1\tREG_DWORD", "Tidefetch\\TfSourceCount\t2\tREG_DWORD",
                           "Tidefetch\\TfSource0\\Name\tPrimary\tREG_SZ", "Tidefetch\\TfSource1\\Name\tSecond\tREG_SZ",
                           "Tidefetch\\HttpProxyMode\t2\tREG_DWORD", "Tidefetch\\Schedule\\Type\t1\tREG_DWORD",
                           "Tidefetch\\Hash\t"})
    EXPECT_THAT(values, HasSubstr(line));

  // The same policy again: the same entries under the same ids.
  ASSERT_TRUE(Apply(ProfileP({})));
  EXPECT_EQ(TfxListP(), listed);
  EXPECT_EQ(CountLog("received new tf policy"), 2u);
}

TEST_F(TfPolicyHost, APasswordMadeUnderAnotherNameDropsThatSourceAlone) {
  PolicyShapeP shape;
  shape.primaryKeyText = "Another";
  ASSERT_TRUE(Apply(ProfileP(shape)));
  const std::vector<std::string> servers = LinesP(TfxListP(), "server ");
  ASSERT_EQ(servers.size(), 1u) << TfxListP() << host_.DebugLog();
  EXPECT_THAT(servers[0], HasSubstr("port=8443 path=/mirror"));
  EXPECT_EQ(LinesP(TfxListP(), "proxy ").size(), 1u);
}

TEST_F(TfPolicyHost, AProxyAccountThatCannotBeDecryptedKeepsTheStoredProxy) {
  ASSERT_TRUE(Apply(ProfileP({})));
  const std::vector<std::string> proxies = LinesP(TfxListP(), "proxy ");
  ASSERT_EQ(proxies.size(), 1u) << host_.DebugLog();
  PolicyShapeP shape;
  shape.proxyKeyText = "proxy.elsewhere.invalid";
  ASSERT_TRUE(Apply(ProfileP(shape)));
  EXPECT_EQ(LinesP(TfxListP(), "proxy "), proxies);
  EXPECT_EQ(CountLog("the stored proxies are kept"), 1u) << host_.DebugLog();
  EXPECT_THAT(host_.DebugLog(), Not(HasSubstr("proxyuser")));
}

TEST_F(TfPolicyHost, PoliciesThatArriveDuringAnApplicationWaitAndOnlyTheNewestIsApplied) {
  // The engine's store is busy: the first application waits in it.
  ApplyIntoBusyStore();
  if (HasFatalFailure()) return;
  for (const char* port : {"8001", "8002", "8003"}) {
    PolicyShapeP shape;
    shape.primaryPort = port;
    EXPECT_TRUE(plugin_->ApplyPolicy(ProfileP(shape).c_str()));
  }
  ReleaseStore();
  ASSERT_TRUE(testkit::WaitUntil([&] { return CountLog("Finished applying new TF policy") == 2; }))
      << host_.DebugLog();
  EXPECT_EQ(CountLog("Apply new tf policy..."), 2u);
  EXPECT_EQ(CountLog("received new tf policy"), 4u);
  const std::string listed = TfxListP();
  EXPECT_EQ(LinesP(listed, "server ").size(), 2u) << listed;
  EXPECT_THAT(listed, HasSubstr("port=8003 path=/content"));
  for (const char* gone : {"port=8080", "port=8001", "port=8002"}) EXPECT_THAT(listed, Not(HasSubstr(gone)));
}

// SIGUSR2 asks for the schedule timer to be worked out again. A storm of
// them while a policy waits in the engine's busy store, and so holds the
// timer the policy thread refreshes, blocks neither side.
TEST_F(TfPolicyHost, ASignalStormDuringAnApplicationBlocksNothing) {
  ApplyIntoBusyStore();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return CountLog("succeeded to refresh tf schedule timer.") >= 1; }))
      << host_.DebugLog();
  ReleaseStore();
  ASSERT_TRUE(testkit::WaitUntil([&] { return CountLog("Finished applying new TF policy") == 1; }))
      << host_.DebugLog();
  // A later policy is still applied.
  PolicyShapeP shape;
  shape.primaryPort = "8004";
  ASSERT_TRUE(Apply(ProfileP(shape)));
  EXPECT_THAT(TfxListP(), HasSubstr("port=8004 path=/content"));
  EXPECT_EQ(CountLog("failed to refresh tf schedule timer."), 0u) << host_.DebugLog();
}

TEST_F(TfPolicyHost, ProxyModeNoneRemovesTheProxies) {
  ASSERT_TRUE(Apply(ProfileP({})));
  ASSERT_EQ(LinesP(TfxListP(), "proxy ").size(), 1u) << host_.DebugLog();
  const std::vector<std::string> servers = LinesP(TfxListP(), "server ");
  PolicyShapeP shape;
  shape.proxyMode = "NONE";
  ASSERT_TRUE(Apply(ProfileP(shape)));
  EXPECT_EQ(LinesP(TfxListP(), "proxy ").size(), 0u) << TfxListP();
  EXPECT_EQ(LinesP(TfxListP(), "server "), servers);
}

TEST_F(TfPolicyHost, AProfileThatDoesNotParseOrHasNoUpdatePolicyChangesNothing) {
  ASSERT_TRUE(Apply(ProfileP({})));
  const std::string values = TidefetchPolicyValuesP();
  const std::string listed = TfxListP();
  ASSERT_THAT(listed, HasSubstr("proxy "));

  EXPECT_FALSE(plugin_->ApplyPolicy("<Profile><LinuxTFPolicy Name=\"broken\"></Profile"));
  EXPECT_FALSE(plugin_->ApplyPolicy(""));
  EXPECT_EQ(CountLog("failed to get tf policy from policy, err: 22"), 1u);

  // Handed over (its digest stored), but translation gives -1.
  ASSERT_TRUE(Apply("<Profile><AVPolicy><Scan On=\"1\"/></AVPolicy></Profile>"));
  EXPECT_EQ(CountLog("failed to save tf policy, err: -1"), 1u) << host_.DebugLog();
  EXPECT_EQ(TidefetchPolicyValuesP(), values);
  EXPECT_EQ(TfxListP(), listed);
}

// ---------------------------------------------------------------------------
// The data-store helper over the engine's own objects (libtfx stand-in).

class LogLinesP : public IDebugLog {
 public:
  void Log(int level, const char* module, const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    text_ += std::to_string(level) + " " + module + " " + text + "\n";
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

tfman::TfSourceInfo SourceP(const std::string& url, const std::string& user = "", const std::string& password = "") {
  tfman::TfSourceInfo source;
  source.kind = tfman::ClassifyTfSourceUrl(url);
  source.url = url;
  source.userName = user;
  source.password = password;
  return source;
}

TEST(TfPolicyStore, EngineServersKeepTheirIdsAndReadBackWhole) {
  tfroadkit::InstallEngineLibs();
  testkit::MakeDirs(kPolTidefetch, 0700);
  LogLinesP log;
  namespace ds = bex::tfx::datastore;
  ds::Helper helper(&log, ds::EngineDataStoreAccess::Maker(&log));
  helper.setTidefetchDirectory(kPolTidefetch + "/");
  std::vector<ds::ServerEntry> first(2);
  helper.convertServer(SourceP("http://127.0.0.1:8080/a", "u1", "p1"), &first[0]);
  helper.convertServer(SourceP("ftp://127.0.0.1/b"), &first[1]);
  ASSERT_GE(helper.SetServers({}, first), 0) << log.Text();
  std::vector<ds::ServerEntry> stored;
  ASSERT_GE(helper.GetServers(&stored), 0);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(memcmp(&stored[0].id, &first[0].id, sizeof stored[0].id), 0);
  EXPECT_EQ(stored[0].host, "127.0.0.1");
  EXPECT_EQ(stored[0].path, "/a");
  EXPECT_EQ(stored[0].port, 8080);
  EXPECT_EQ(stored[0].userName, "u1");
  EXPECT_EQ(stored[0].password, "p1");
  EXPECT_EQ(stored[1].protocol, ds::kServerFtp);

  // Same host, path and port: the stored id; a changed port: a new one,
  // and the entry it no longer uses goes.
  std::vector<ds::ServerEntry> second(2);
  helper.convertServer(SourceP("http://127.0.0.1:8080/a", "u1", "p2"), &second[0]);
  helper.convertServer(SourceP("ftp://127.0.0.1:2121/b"), &second[1]);
  ASSERT_GE(helper.SetServers(stored, second), 0) << log.Text();
  std::vector<ds::ServerEntry> now;
  ASSERT_GE(helper.GetServers(&now), 0);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(memcmp(&now[0].id, &first[0].id, sizeof now[0].id), 0);
  EXPECT_EQ(now[0].password, "p2");
  EXPECT_NE(memcmp(&now[1].id, &first[1].id, sizeof now[1].id), 0);
  EXPECT_EQ(now[1].port, 2121);

  // A store the engine cannot write: the failure comes back with its code.
  helper.setTidefetchDirectory("/nonexistent/Tidefetch/");
  EXPECT_LT(helper.SetServers({}, second), 0);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to set data into ::tfx::IDataStoreAccess object error code: 0x"));
}

TEST(TfPolicyStore, ProxiesAndAnIpv6HostInBrackets) {
  tfroadkit::InstallEngineLibs();
  testkit::MakeDirs(kPolTidefetch, 0700);
  LogLinesP log;
  namespace ds = bex::tfx::datastore;
  ds::Helper helper(&log, ds::EngineDataStoreAccess::Maker(&log));
  helper.setTidefetchDirectory(kPolTidefetch + "/");
  tfman::TfProxySource source{"3128", "::1", "pu", "pp"};
  ds::ProxyEntry proxy;
  helper.convertProxy(source, &proxy);
  ASSERT_GE(helper.SetProxies({proxy}), 0) << log.Text();
  std::vector<ds::ProxyEntry> stored;
  ASSERT_GE(helper.GetProxies(&stored), 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].host, "[::1]");
  EXPECT_EQ(stored[0].port, 3128);
  EXPECT_EQ(stored[0].userName, "pu");
  EXPECT_EQ(stored[0].password, "pp");
  EXPECT_EQ(stored[0].firstSetting, 1);
  EXPECT_EQ(stored[0].secondSetting, 1);
  // The same proxy again keeps its id; a removal empties the list.
  ds::ProxyEntry again;
  helper.convertProxy(source, &again);
  ASSERT_GE(helper.SetProxies({again}), 0);
  std::vector<ds::ProxyEntry> now;
  ASSERT_GE(helper.GetProxies(&now), 0);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(memcmp(&now[0].id, &stored[0].id, sizeof now[0].id), 0);
  ASSERT_GE(helper.DeleteProxies(now), 0);
  ASSERT_GE(helper.GetProxies(&now), 0);
  EXPECT_TRUE(now.empty());
}

TEST(TfPolicyStore, NoEngineLibraryIsAnErrorWithItsCode) {
  LogLinesP log;
  namespace ds = bex::tfx::datastore;
  ds::Helper helper(&log, ds::EngineDataStoreAccess::Maker(&log));
  helper.setTidefetchDirectory(kPolTidefetch + "/");
  std::vector<ds::ServerEntry> servers;
  EXPECT_EQ(helper.GetServers(&servers), KORCX_E_MODULE);
  EXPECT_THAT(log.Text(), HasSubstr("error code: 0x8001ffff"));
  EXPECT_THAT(log.Text(), HasSubstr("pDSA is NULL!"));
}

// ---------------------------------------------------------------------------
// The refresher alone: the schedule timer is refreshed after every
// translated policy, while the policy counts as being applied, also when
// the engine's store cannot be reached.

class CountingTimerP : public tfman::IScheduleTimer {
 public:
  int32_t GetTimes(uint32_t*, uint32_t*) override { return 0; }
  int32_t Wait(std::stop_token) override { return tfman::kTfWaitStopped; }
  int32_t Refresh() override {
    flagSeen = tfman::tfPolicyApplying.load();
    refreshed.fetch_add(1);
    return 0;
  }
  std::atomic<int> refreshed{0};
  std::atomic<int> flagSeen{-1};
};

TEST(TfPolicyRefresh, TheTimerIsRefreshedWhileTheFlagIsSetAlsoWithoutAnEngine) {
  testkit::Process config({ProgramPath("korcfgd"), "-F"});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("kor_config_ipc"); }))
      << config.Output();
  testkit::WriteFile("/run/tfpolicy.conf", "BaseDir=" + kPolBase + "\n");
  CountingTimerP timer;
  tfman::TfPolicyRefresher refresher;
  refresher.setConfFile("/run/tfpolicy.conf");
  refresher.setScheduleTimer(&timer);
  EXPECT_EQ(refresher.applyPolicy(ProfileP({})), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return timer.refreshed.load() == 1; }));
  EXPECT_EQ(timer.flagSeen.load(), 1);
  EXPECT_TRUE(testkit::WaitUntil([] { return tfman::tfPolicyApplying.load() == 0; }));
  // No engine library was installed: the settings are in the registry all the same.
  EXPECT_THAT(KorcfgListP(kPolTfKey).out, HasSubstr("Tidefetch\\TfSourceCount\t2\tREG_DWORD"));
  EXPECT_FALSE(testkit::FileExists(kPolTidefetch + "/tfxstore.dat"));
  EXPECT_EQ(refresher.applyPolicy(""), 22);
  // Without BaseDir the engine's store is left alone; the timer still hears of it.
  testkit::WriteFile("/run/tfpolicy.conf", "LibDir=/opt/Korvalis/lib\n");
  EXPECT_EQ(refresher.applyPolicy(ProfileP({})), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return timer.refreshed.load() == 2; }));
  refresher.setScheduleTimer(nullptr);
  refresher.stop();
  EXPECT_EQ(timer.refreshed.load(), 2);
}

// ---------------------------------------------------------------------------
// The real orbd downloads the profile from the test management server and
// hands its policy to TfMan.plg.

TEST(TfPolicyOrbd, AServedProfileBecomesTheEngineSettings) {
  linktest::LinkServerT server;
  if (!server.ok()) GTEST_SKIP() << "no test server: " << server.error();
  testkit::Process config({ProgramPath("korcfgd"), "-F"});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("kor_config_ipc"); }))
      << config.Output();
  linktest::KolinkT kolink;
  kolink.blocks = {{{server.port()}}};
  kolink.seconds = 60;
  linktest::DocsT docs;
  docs.kolink = linktest::KolinkText(kolink);
  // The location policy orbd hands over is the profile's own update policy.
  std::string profile = ProfileP({});
  profile.replace(profile.find("<Profile>"), 9,
                  "<Profile><SerialNumber>TF-0049</SerialNumber><DefaultLocation>Lab</DefaultLocation>");
  profile.replace(profile.find("<LinuxTFPolicy"), 0, "<Locations><Location Name=\"Lab\">");
  profile.replace(profile.find("</Profile>"), 0, "</Location></Locations>");
  docs.profile = profile;
  server.Serve(docs);
  testkit::MakeDirs("/etc/korvalis/bex", 0755);
  testkit::WriteFile("/etc/korvalis/bex/kolink.xml", docs.kolink);

  orbtest::Prepare({}, {"TfMan"});
  const std::string tidefetch = orbtest::kBase + "/Tidefetch";
  testkit::MakeDirs(tidefetch, 0700);
  const pid_t pid = orbtest::StartOrbd({"KOR_TIME_SCALE=64"});

  auto listed = [&] { return testkit::Run({ProgramPath("tfxctl"), "list", tidefetch}).out; };
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return LinesP(listed(), "server ").size() == 2 && LinesP(listed(), "proxy ").size() == 1; },
      std::chrono::seconds(60)))
      << listed() << testkit::ReadFile(orbtest::kDebugLog);
  EXPECT_THAT(listed(), HasSubstr("user=tfuser password=(set)"));
  EXPECT_THAT(listed(), HasSubstr("proxy "));
  EXPECT_THAT(listed(), HasSubstr("user=proxyuser password=(set)"));
  const std::string values = KorcfgListP(kPolTfKey).out;
  for (const char* line : {"Tidefetch\\TfSource0\\URL\thttp://127.0.0.1:8080/content\tREG_SZ",
                           "Tidefetch\\TfSource1\\URL\thttps://127.0.0.1:8443/mirror\tREG_SZ",
                           "Tidefetch\\Schedule\\Enabled\t1\tREG_DWORD", "Tidefetch\\HttpProxyHost\t127.0.0.1\tREG_SZ"})
    EXPECT_THAT(values, HasSubstr(line));
  orbtest::StopOrbd(pid, std::chrono::seconds(20));
}

}  // namespace
