// The registration request built from host data: the fixture host, the
// preferred group and mode rules, the time-zone bias, URL encoding.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdlib>

#include "bexutil/util.h"
#include "comm/registration/svmregistration.h"
#include "comm/store/exceptions.h"
#include "standins/bexutil/tests/hostfixture.h"
#include "testkit/scratchdir.h"

namespace {

using namespace cve;

// Fakes the settings source with values a test sets directly. An unknown group is reported as an
// empty string, while an unknown mode makes the getter return false and leave the caller's
// variable untouched, so mode has a meaning only after a true result.
struct FakeSettings : SettingsProvider {
  std::string current, saved;
  bool currentKnown = false, savedKnown = false;
  int currentMode = 0, savedMode = 0;
  std::string GetCurrentGroup() override { return current; }
  std::string GetSavedPreferredGroup() override { return saved; }
  bool GetCurrentPolicyMode(int& mode) override {
    if (currentKnown) mode = currentMode;
    return currentKnown;
  }
  bool GetSavedPreferredMode(int& mode) override {
    if (savedKnown) mode = savedMode;
    return savedKnown;
  }
};

// Hands out one fixed key. The space in "key text" is there so that URL encoding becomes visible
// as "key%20text" in the request.
struct FakeOmt : OmtProvider {
  bool GetPublicKeyInfo(std::string& keyText, std::string& algorithm, int& keySize, bool& updated) override {
    keyText = "key text";
    algorithm = "RSA";
    keySize = 2048;
    updated = true;
    return true;
  }
  bool IsReRegistrationRequired() override { return false; }
  void RegistrationComplete() override {}
};

// Points the process-wide HardwareInfo root at a fixture tree in a scratch directory. The
// destructor body runs before the members are destroyed, so the root is back at "/" by the time
// dir goes away, and later tests do not read the fixture.
struct FixtureHost {
  FixtureHost() {
    hostfixture::Build(dir.path());
    util::HardwareInfo::SetRoot(dir.path());
    // A domain ID is required: the SVMRegistration constructor throws IllegalArgumentException
    // without one, as the noDomain case further down checks.
    settings.DomainId.Set("dom");
  }
  ~FixtureHost() { util::HardwareInfo::SetRoot("/"); }
  testkit::ScratchDir dir;
  kolinkInfo::KolinkInfo settings;
};

// Switches the process time zone for one scope and puts the old one back. had_ keeps an unset TZ
// apart from an empty one, because the two are restored differently.
struct TzGuard {
  explicit TzGuard(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The text is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the variable is not enough; tzset makes the C library read it again.
    tzset();
  }
  bool had_;
  std::string old_;
};

TEST(SVMRegistration, FixtureHostWithEncodingOnAndOff) {
  FixtureHost host;
  TzGuard tz("UTC");
  // Both passes use the same host and arguments, so a difference between them comes from the
  // encode flag alone.
  for (bool encode : {true, false}) {
    SCOPED_TRACE(encode);
    SVMRegistration reg(host.settings, ConfigDataFinder(std::string()), nullptr, boost::make_shared<FakeOmt>(),
                        nullptr, nullptr, "", "", "", "", "", "", "", "", encode);
    const auto& info = reg.GetRegistrationInfo();
    EXPECT_EQ(info.NameSpace.value, "rpc");
    EXPECT_EQ(info.agentInfo.AgentType.value, "501");
    EXPECT_EQ(info.agentInfo.HardwareKey.value, "0123456789abcdef0123456789abcdef");
    // An empty agent argument leaves the field unset instead of setting it to an empty text,
    // whereas AgentType and HardwareKey still receive values.
    EXPECT_FALSE(info.agentInfo.AgentID.isSet);
    EXPECT_EQ(info.agentInfo.ComputerName.value, encode ? "web%20one" : "web one");
    EXPECT_EQ(info.qrvHostInfo.networkIdentity.HostName.value, info.agentInfo.ComputerName.value);
    // Encoding writes lower-case hex: the backslash becomes %5c and the space %20.
    EXPECT_EQ(info.agentInfo.PreferredGroup.value, encode ? "My%20Company%5cDefault%20Group" : "My Company\\Default Group");
    EXPECT_EQ(info.agentInfo.PreferredMode.value, 1);
    EXPECT_TRUE(info.agentInfo.SiteDomainName.isSet);
    EXPECT_EQ(info.qrvHostInfo.qrvProduct.Version.value, "13.0.0.0");
    EXPECT_EQ(info.qrvHostInfo.qrvOS.Version.value, "12");
    EXPECT_EQ(info.qrvHostInfo.memory.Size.value, 2048000LL * 1024);
    // Two DHCP servers: the second is kept.
    EXPECT_EQ(info.qrvHostInfo.dhcpServer.Address.value, "192.168.8.1");
    // eth0's two usable addresses; 0.0.0.0, the down eth1, the virtual br0
    // and tun0 without a hardware address give nothing.
    const auto& nics = info.qrvHostInfo.qrvNICs.items;
    // ASSERT stops the test here on a wrong count, because the following lines index the list.
    ASSERT_EQ(nics.size(), 2u);
    EXPECT_EQ(nics[0].Ip.value, "192.168.7.10");
    EXPECT_EQ(nics[0].SubnetMask.value, 24);
    EXPECT_EQ(nics[1].Ip.value, encode ? "fd00%3a%3a10" : "fd00::10");
    // The hardware address keeps its plain colons in both passes, although the IPv6 address of the
    // same entry turns them into %3a when encoding is on.
    EXPECT_EQ(nics[1].Mac.value, "52:54:00:aa:bb:01");
    EXPECT_EQ(nics[1].Gateway.value, "192.168.7.1");
    EXPECT_EQ(info.qrvHostInfo.dnss.items.size(), 2u);
    EXPECT_EQ(info.qrvHostInfo.publicKey.keyText, encode ? "key%20text" : "key text");
    EXPECT_EQ(info.qrvHostInfo.publicKey.Algorithm.value, "RSA");
    EXPECT_EQ(info.qrvHostInfo.qrvUTC.Bias.value, 0);
    std::string xml = reg.GetRegistrationXML();
    // Two calls in a row must give the same text, so producing the XML must not change what the
    // next call produces.
    EXPECT_EQ(xml, reg.GetRegistrationXML());
    EXPECT_NE(xml.find("<QRVRegData NameSpace=\"rpc\">"), std::string::npos);
  }
}

// Uses the shorter constructor, which takes no key provider, so the public key's algorithm stays
// unset. The texts given explicitly replace the values seen in the fixture test.
TEST(SVMRegistration, IdentityTextsAndRefusals) {
  FixtureHost host;
  SVMRegistration reg(host.settings, ConfigDataFinder(std::string()), nullptr, "7", "desc", "14.1", "hw", "agent",
                      true);
  const auto& agent = reg.GetRegistrationInfo().agentInfo;
  EXPECT_EQ(agent.AgentType.value, "7");
  EXPECT_EQ(agent.HardwareKey.value, "hw");
  EXPECT_EQ(agent.AgentID.value, "agent");
  EXPECT_EQ(reg.GetNodeQRVHostInfo().networkIdentity.HostDesc.value, "desc");
  EXPECT_EQ(reg.GetNodeQRVHostInfo().qrvProduct.Version.value, "14.1");
  EXPECT_FALSE(reg.GetNodeQRVHostInfo().publicKey.Algorithm.isSet);
  // An empty agent ID is ignored and the earlier one kept, while an empty domain ID is refused
  // with an exception.
  reg.SetAgentID("");
  EXPECT_EQ(reg.GetRegistrationInfo().agentInfo.AgentID.value, "agent");
  EXPECT_THROW(reg.SetDomainID(""), util::IllegalArgumentException);
  kolinkInfo::KolinkInfo noDomain;
  EXPECT_THROW(SVMRegistration(noDomain, ConfigDataFinder(std::string()), nullptr, "", "", "", "", "", true),
               util::IllegalArgumentException);
  testkit::ScratchDir dir;
  // A file that does not exist yields the fallback version.
  EXPECT_EQ(SVMRegistration::ReadProductVersionFromFile(dir / "none"), "13.0.0.0");
  hostfixture::Put(dir.path(), "v", "14.2.0.1\r\nmore\n");
  // The first line ends at the line feed only, so the carriage return stays part of the version.
  EXPECT_EQ(SVMRegistration::ReadProductVersionFromFile(dir / "v"), "14.2.0.1\r");
}

// The bias is the number of minutes to add to local time to reach UTC: CET-1 is one hour ahead and
// gives -60, EST5 is five hours behind and gives 5 * 60 = 300. None of the zone strings has a
// daylight-saving part, so the results do not depend on the date.
TEST(SVMRegistration, TimeZoneBias) {
  FixtureHost host;
  struct {
    const char* zone;
    int bias;
  } table[] = {{"CET-1", -60}, {"EST5", 300}, {"UTC0", 0}};
  for (auto& row : table) {
    TzGuard tz(row.zone);
    SVMRegistration reg(host.settings, ConfigDataFinder(std::string()), nullptr, "", "", "", "", "", false);
    EXPECT_EQ(reg.GetNodeQRVHostInfo().qrvUTC.Bias.value, row.bias) << row.zone;
  }
}

// The first non-empty text wins, in the order current group, saved group, settings, built-in
// default. The current group takes part only when remember is 1: the last row has "cur" but
// remember 0 and nothing else, so it ends at the default.
TEST(SVMRegistration, PreferredGroupChain) {
  kolinkInfo::KolinkInfo settings;
  auto provider = boost::make_shared<FakeSettings>();
  struct {
    int remember;
    const char *current, *saved, *fromSettings, *expected;
  } table[] = {
      {1, "cur", "saved", "set", "cur"},   {1, "", "saved", "set", "saved"}, {1, "", "", "set", "set"},
      {1, "", "", "", "My Company\\Default Group"}, {0, "cur", "saved", "set", "saved"},
      {0, "cur", "", "", "My Company\\Default Group"},
  };
  for (auto& row : table) {
    settings.commConf.agentCommunicationSetting.RememberCurrentGroup.value = row.remember;
    settings.commConf.registerClient.PreferredGroup.value = row.fromSettings;
    provider->current = row.current;
    provider->saved = row.saved;
    EXPECT_EQ(SVMRegistration::GetPreferredGroup(settings, provider), row.expected) << row.current << row.saved;
  }
  // Without a provider the settings value is used directly.
  settings.commConf.registerClient.PreferredGroup.value = "set";
  EXPECT_EQ(SVMRegistration::GetPreferredGroup(settings, nullptr), "set");
}

// A remembered current mode comes first, then the saved mode. If neither applies, the field ends
// up unset, with its value at 1 when remember is 0 and left alone when it is 1.
TEST(SVMRegistration, PreferredModeTable) {
  kolinkInfo::KolinkInfo settings;
  auto provider = boost::make_shared<FakeSettings>();
  struct {
    int remember;
    bool currentKnown, savedKnown;
    bool withProvider;
    int expectedValue;
    bool expectedSet;
  } table[] = {
      {0, true, true, true, 4, true},    {0, true, false, true, 1, false}, {1, true, true, true, 3, true},
      {1, false, true, true, 4, true},   {1, false, false, true, 9, false}, {0, false, false, false, 1, false},
      {1, false, false, false, 9, false},
  };
  for (auto& row : table) {
    settings.commConf.agentCommunicationSetting.RememberCurrentPolicyMode.value = row.remember;
    provider->currentKnown = row.currentKnown;
    provider->savedKnown = row.savedKnown;
    // Modes 3 and 4 differ from the preset 9 and from 1, so the resulting number tells which
    // source was used.
    provider->currentMode = 3;
    provider->savedMode = 4;
    registrationInfo::RegistrationInfo request;
    // Starting from a field that is already set shows that the call clears isSet, even where the
    // value 9 survives.
    request.agentInfo.PreferredMode.Set(9);
    SVMRegistration::SetPreferredMode(settings, row.withProvider ? provider : nullptr, request);
    EXPECT_EQ(request.agentInfo.PreferredMode.value, row.expectedValue) << row.remember << row.currentKnown;
    EXPECT_EQ(request.agentInfo.PreferredMode.isSet, row.expectedSet) << row.remember << row.currentKnown;
  }
}

}  // namespace
