// A server policy handed to orbd's plug-ins: the TFMan test plug-in in
// translator mode, loaded from the plug-in directory by orbd's own loader
// (trust check, exports, interface container), translates each policy it is
// given into the configuration service, which the real korcfgd keeps and
// `korcfg list` shows.
#include <gmock/gmock.h>
#include <signal.h>

#include "orbd/core/interfacecontainer.h"
#include "orbd/core/pathprovider.h"
#include "orbd/plugins/pluginmanager.h"
#include "orbd/tests/orbtest.h"

using namespace orbtest;
using ::testing::HasSubstr;

namespace {

const char kUpdatePolicyT[] =
    "<Profile><LinuxTFPolicy Name=\"p\" Enable=\"1\" Description=\"update\">"
    "<TFContentSourceInfo UseTidefetchServer=\"1\">"
    "<TFCentralServer Name=\"Primary\" URL=\"https://tf1.example.com/\" Protocol=\"HTTPS\"/>"
    "<TFCentralServer Name=\"Secondary\" URL=\"http://tf2.example.com/\" Protocol=\"HTTP\"/>"
    "<TFHttpProxy Mode=\"CUSTOM\" Host=\"proxy.example.com\" Port=\"3128\" RequireAuthentication=\"0\"/>"
    "</TFContentSourceInfo>"
    "<TFDownloadSchedule Enabled=\"1\" Frequency=\"HOURLY\" StartTime=\"+7\">"
    "<TFDownloadRandomness Enabled=\"1\" RandomizeTime=\"30\"/></TFDownloadSchedule>"
    "</LinuxTFPolicy></Profile>";

RunResult ListT(const std::string& key) { return Run({ProgramPath("korcfg"), "-r", "list", "-k", key}); }

// orbd's plug-in set as the daemon builds it at start-up: the path provider
// from /etc/Korvalis.conf, the container, the loader.
class PolicyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/etc/korvalis/bex", 0700);
    service_ = Process({ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); })) << service_.Output();
    Prepare({"TFMan"});
    Control("TFMan", "translate=1\n");
    ASSERT_TRUE(paths_.Initialize());
    container_ = orb::InterfaceContainer::Create();
    container_->AddInterface("IPathProvier", static_cast<IPathProvider*>(&paths_));
    plugins_ = orb::PluginManager::Create(&paths_, container_);
    ASSERT_TRUE(plugins_->LoadPlugins());
    ASSERT_TRUE(plugins_->InitializePlugins());
    ASSERT_EQ(plugins_->GetPluginCount(), 1);
  }
  void TearDown() override {
    if (plugins_) {
      plugins_->TerminatePlugins();
      plugins_->UnloadPlugins();
      orb::PluginManager::Destroy();
    }
    orb::InterfaceContainer::Destroy();
    if (service_.pid() > 0) {
      service_.Signal(SIGTERM);
      EXPECT_EQ(service_.Wait(), 0) << service_.Output();
    }
  }
  // What the host does with a new policy: every plug-in gets its text.
  bool Apply(const std::string& policy) { return plugins_->GetPluginInterface(0)->ApplyPolicy(policy.c_str()); }

  Process service_;
  orb::PathProvider paths_;
  orb::InterfaceContainer* container_ = nullptr;
  orb::PluginManager* plugins_ = nullptr;
};

}  // namespace

TEST_F(PolicyRoad, TheUpdatePluginTranslatesAPolicyIntoTheConfigurationService) {
  EXPECT_TRUE(Apply(kUpdatePolicyT));
  EXPECT_TRUE(CallSeen("TFMan ApplyPolicy bytes=" + std::to_string(strlen(kUpdatePolicyT)) + " translated=0"))
      << ReadFile(kCalls);
  const std::string listed = ListT("Korvalis Bexguard\\Tidefetch").out;
  EXPECT_THAT(listed, HasSubstr("Korvalis Bexguard\\Tidefetch\\TfSourceCount\t2\tREG_DWORD\n"));
  EXPECT_THAT(listed, HasSubstr("Korvalis Bexguard\\Tidefetch\\TfSource0\\URL\thttps://tf1.example.com/\tREG_SZ\n"));
  EXPECT_THAT(listed, HasSubstr("Korvalis Bexguard\\Tidefetch\\TfSource1\\Name\tSecondary\tREG_SZ\n"));
  EXPECT_THAT(listed, HasSubstr("Korvalis Bexguard\\Tidefetch\\HttpProxyHost\tproxy.example.com\tREG_SZ\n"));
  EXPECT_THAT(listed, HasSubstr("Korvalis Bexguard\\Tidefetch\\Schedule\\MinOfDay\t7\tREG_DWORD\n"));

  // A policy the translator refuses is answered false and changes nothing.
  const std::string before = ListT("*").out;
  const std::string invalid =
      "<Profile><LinuxTFPolicy Description=\"changed\"><TFContentSourceInfo>"
      "<TFCentralServer Name=\"x\" Protocol=\"GOPHER\"/></TFContentSourceInfo></LinuxTFPolicy></Profile>";
  EXPECT_FALSE(Apply(invalid));
  EXPECT_TRUE(CallSeen("TFMan ApplyPolicy bytes=" + std::to_string(invalid.size()) +
                       " translated=-1 reason=invalid attribute value 'GOPHER' for 'Protocol'"))
      << ReadFile(kCalls);
  EXPECT_FALSE(Apply("<Profile><LinuxTFPolicy"));
  EXPECT_THAT(Calls().back(), ::testing::StartsWith("TFMan ApplyPolicy bytes=23 translated=-1 reason=malformed XML"));
  EXPECT_EQ(ListT("*").out, before);
}

TEST_F(PolicyRoad, WithoutTranslatorModeThePolicyIsOnlyCounted) {
  Control("TFMan", "");
  EXPECT_TRUE(Apply(kUpdatePolicyT));
  EXPECT_TRUE(CallSeen("TFMan ApplyPolicy bytes=" + std::to_string(strlen(kUpdatePolicyT)))) << ReadFile(kCalls);
  EXPECT_EQ(ListT("Korvalis Bexguard\\Tidefetch").status, 1);
}
