// The plug-ins' op-state providers: registration by known name, whole
// documents after a new registration for every plug-in, changes otherwise,
// the plug-in's text handed back to it, and the masked hardware key.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orbd/plugins/opstatemanager.h"
#include "orbd/plugins/pluginmanager.h"

namespace {

// In-process plug-in that records how it was asked. Each document is a fresh heap copy released in
// FreeOpstate, so the freed count shows whether every text came back; an empty document stands for
// nothing to report and yields null.
struct OpstatePluginT : IPlugin {
  std::string document;
  std::vector<bool> asked;  // changes-only flags, in order
  int freed = 0;
  bool Initialize(IInterfaceContainer*) override { return true; }
  bool Terminate() override { return true; }
  bool ApplyPolicy(const char*) override { return true; }
  char* GetOpstate(bool changesOnly) override {
    asked.push_back(changesOnly);
    if (document.empty()) return nullptr;
    char* text = new char[document.size() + 1];
    memcpy(text, document.c_str(), document.size() + 1);
    return text;
  }
  void FreeOpstate(char* text) override {
    ++freed;
    delete[] text;
  }
};

// Replaces the three virtual lookups with plain vectors, so no library is opened and the null path
// provider and container go unused. The plug-ins are not owned and must outlive the set.
class OpstatePluginsT : public orb::PluginManager {
 public:
  OpstatePluginsT() : PluginManager(nullptr, nullptr) {}
  void Add(const char* name, OpstatePluginT* plugin) {
    // Growing the vector moves the records, so all plug-ins have to be added before anyone keeps a
    // pointer from GetPluginInfo.
    infos_.push_back({sizeof(PluginInformation), 0, name, 1});
    plugins_.push_back(plugin);
  }
  int GetPluginCount() override { return int(plugins_.size()); }
  IPlugin* GetPluginInterface(unsigned i) override { return i < plugins_.size() ? plugins_[i] : nullptr; }
  const PluginInformation* GetPluginInfo(unsigned i) override { return i < infos_.size() ? &infos_[i] : nullptr; }

 private:
  std::vector<PluginInformation> infos_;
  std::vector<OpstatePluginT*> plugins_;
};

cve::CVEContext ContextT(const std::string& agent, const std::string& computer, const std::string& server) {
  cve::CVEContext c;
  c.agentId = agent;
  c.computerId = computer;
  c.serverId = server;
  c.hardwareKey = "0123456789ABCDEF";
  return c;
}

class OpstateProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    scan_.document = "<ScanBroker/>";
    tf_.document = "<TFMan/>";
    plugins_.Add("ScanBroker", &scan_);
    plugins_.Add("TFMan", &tf_);
    // A name without a provider: it must get none and never be asked.
    plugins_.Add("Firewall", &other_);
    manager_ = orb::PluginOpstateManager::Create(&plugins_);
    manager_->RegisterPluginToCommunicator(
        [this](const std::string& name, const orb::PluginOpstateManager::Provider& p) { providers_[name] = p; });
  }
  // Runs before the fixture's members are destroyed, so the manager goes while the plug-in set it
  // points to still exists.
  void TearDown() override { orb::PluginOpstateManager::Destroy(); }
  OpstatePluginT scan_, tf_, other_;
  OpstatePluginsT plugins_;
  orb::PluginOpstateManager* manager_ = nullptr;
  std::map<std::string, orb::PluginOpstateManager::Provider> providers_;
};

TEST_F(OpstateProviders, EveryPluginSendsItsWholeStateAfterANewRegistration) {
  ASSERT_EQ(providers_.size(), 2u) << "no provider for an unknown name";
  ASSERT_TRUE(providers_.count("ScanBroker") && providers_.count("TFMan"));
  const cve::CVEContext first = ContextT("agent-1", "comp-1", "srv-1");
  EXPECT_EQ(providers_["ScanBroker"](first), "<ScanBroker/>");
  EXPECT_EQ(providers_["TFMan"](first), "<TFMan/>");
  // Same ids as the call before, so from here each plug-in is asked for changes only.
  EXPECT_EQ(providers_["ScanBroker"](first), "<ScanBroker/>");
  EXPECT_EQ(providers_["TFMan"](first), "<TFMan/>");
  // Ids differing only in letter case are the same client.
  EXPECT_EQ(providers_["TFMan"](ContextT("AGENT-1", "Comp-1", "SRV-1")), "<TFMan/>");
  // A new registration, then another server: both plug-ins send whole.
  for (const cve::CVEContext& next : {ContextT("agent-2", "comp-1", "srv-1"), ContextT("agent-2", "comp-1", "srv-2")}) {
    // Both are asked with the same new ids. With ids shared between plug-ins, the first call would
    // store them and TFMan would wrongly be asked for changes only.
    providers_["ScanBroker"](next);
    providers_["TFMan"](next);
  }
  // In order: first contact whole, same ids changes only, new agent whole, new server whole.
  EXPECT_EQ(scan_.asked, (std::vector<bool>{false, true, false, false}));
  // One more true than ScanBroker, from the call whose ids differ only in letter case.
  EXPECT_EQ(tf_.asked, (std::vector<bool>{false, true, true, false, false}));
  // Every call returned text here, so the freed counts match the lengths of the asked lists, 4 and
  // 5.
  EXPECT_EQ(scan_.freed, 4);
  EXPECT_EQ(tf_.freed, 5);
  EXPECT_TRUE(other_.asked.empty());
}

TEST_F(OpstateProviders, NothingToReportAndNamesThatFindNoPlugin) {
  scan_.document.clear();
  const cve::CVEContext context = ContextT("a", "c", "s");
  EXPECT_EQ(providers_["ScanBroker"](context), "");
  EXPECT_EQ(scan_.asked.size(), 1u);
  EXPECT_EQ(scan_.freed, 0) << "nothing handed back for no text";
  // The lookup respects letter case, unlike registration: "scanbroker" does not find "ScanBroker",
  // and the asked count stays at 1.
  EXPECT_EQ(manager_->GetOpstateDocFromPlugin("scanbroker", context), "");
  EXPECT_EQ(scan_.asked.size(), 1u);
  char* text = nullptr;
  EXPECT_FALSE(manager_->GetPluginOpstate("Nobody", false, &text));
  EXPECT_FALSE(manager_->FreePluginOpstate("Nobody", text));

  // A plug-in registered in small letters is registered under that name,
  // and looked up under the fixed one.
  OpstatePluginsT lower;
  OpstatePluginT small;
  small.document = "<x/>";
  lower.Add("scanbroker", &small);
  // The fixture's manager is bound to plugins_, so it makes way for one over the local set.
  orb::PluginOpstateManager::Destroy();
  manager_ = orb::PluginOpstateManager::Create(&lower);
  std::vector<std::string> names;
  manager_->RegisterPluginToCommunicator(
      [&](const std::string& name, const orb::PluginOpstateManager::Provider&) { names.push_back(name); });
  EXPECT_EQ(names, std::vector<std::string>{"scanbroker"});
  // Asks under the fixed name "ScanBroker", which this set does not hold in that spelling, so the
  // small-letter plug-in is not reached.
  EXPECT_EQ(manager_->GetScanBrokerOpstate(context), "");
  EXPECT_TRUE(small.asked.empty());
}

TEST(OpstateIdentity, TheHardwareKeyShowsOnlyItsLastFourCharacters) {
  // Sixteen characters give twelve stars and the last four; the length stays visible.
  EXPECT_EQ(orb::PluginOpstateManager::MaskKey("0123456789ABCDEF"), "************CDEF");
  // A key of just four characters is masked completely, since showing its last four would show all
  // of it.
  EXPECT_EQ(orb::PluginOpstateManager::MaskKey("ABCD"), "****");
  EXPECT_EQ(orb::PluginOpstateManager::MaskKey(""), "");
}

}  // namespace
