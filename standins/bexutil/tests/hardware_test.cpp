// Host information from a fixture tree, and from this machine against what
// ip(8) and /proc/meminfo say.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bexutil/util.h"
#include "standins/bexutil/tests/hostfixture.h"
#include "testkit/scratchdir.h"

namespace {

// Resets the root in its destructor, so a test that a failed ASSERT leaves early does not pass the
// fixture tree on to later tests.
struct RootGuard {
  explicit RootGuard(const std::string& root) { util::HardwareInfo::SetRoot(root); }
  ~RootGuard() { util::HardwareInfo::SetRoot("/"); }
};

TEST(HardwareInfo, ReadsTheFixtureTree) {
  testkit::ScratchDir dir;
  hostfixture::Build(dir.path());
  // The guard is declared after the directory, so the root is switched back before the tree is
  // removed.
  RootGuard guard(dir.path());
  using util::HardwareInfo;
  EXPECT_EQ(HardwareInfo::GetComputerName(), "web one");
  EXPECT_EQ(HardwareInfo::GetDomainName(), "corp.example");
  EXPECT_EQ(HardwareInfo::GetHardwareID(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(HardwareInfo::GetPlatform(), "Linux x86_64");
  EXPECT_EQ(HardwareInfo::GetHostDesc(), "Standard PC");
  // The fixture states kB and the reader returns bytes: 2048000 * 1024 = 2097152000.
  EXPECT_EQ(HardwareInfo::GetTotalMemory(), 2048000LL * 1024);
  // This is the MemAvailable figure; MemFree in the fixture is 100000 kB, so mixing the two up
  // would show.
  EXPECT_EQ(HardwareInfo::GetFreeMemory(), 1024000LL * 1024);
  auto cpu = HardwareInfo::GetProcessorInfo();
  EXPECT_EQ(cpu.count, 2);
  // The fixture says 2400.123 MHz, and the fraction is dropped.
  EXPECT_EQ(cpu.clock, 2400);
  EXPECT_EQ(cpu.type, "Test CPU @ 2.40GHz");
  auto os = HardwareInfo::GetOSAttributes();
  EXPECT_EQ(os.version, "12");
  EXPECT_EQ(os.kernel, "6.1.0-test");
  EXPECT_EQ(os.bitType, "64-bit");
  EXPECT_EQ(HardwareInfo::GetBIOSMotherboardAttributes().biosUUID, "uuid-1");
  EXPECT_EQ(HardwareInfo::GetDNSServers(), (std::vector<std::string>{"192.168.7.53", "192.168.7.54"}));
  // The lease file of eth0 names its server twice, yet the server is listed once.
  EXPECT_EQ(HardwareInfo::GetDHCPServers(), (std::vector<std::string>{"192.168.7.1", "192.168.8.1"}));
  EXPECT_EQ(HardwareInfo::GetDefaultGateway(), "192.168.7.1");
  auto nics = HardwareInfo::GetNicInfo();
  ASSERT_EQ(nics.size(), 4u);  // sorted by name: br0, eth0, eth1, tun0
  EXPECT_EQ(nics[0].name, "br0");
  EXPECT_TRUE(nics[0].isVirtual);
  EXPECT_EQ(nics[1].mac, "52:54:00:aa:bb:01");
  EXPECT_TRUE(nics[1].up);
  EXPECT_FALSE(nics[1].isVirtual);
  ASSERT_EQ(nics[1].addresses.size(), 3u);
  EXPECT_EQ(nics[1].addresses[1].kind, util::kAddressIPv6);
  EXPECT_EQ(nics[1].addresses[1].mask, 64);
  EXPECT_FALSE(nics[2].up);
  // tun0 has no address file in the fixture, which must read as an empty string and not as an
  // error.
  EXPECT_EQ(nics[3].mac, "");
}

// Returns whatever the command printed, or an empty string if it could not be started; the exit
// status is not looked at.
std::string Command(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST(HardwareInfo, AgreesWithThisMachine) {
  std::string ip = Command("ip -j addr 2>/dev/null");
  if (ip.empty()) GTEST_SKIP() << "ip(8) is not available";
  auto nics = util::HardwareInfo::GetNicInfo();
  ASSERT_FALSE(nics.empty());
  for (const auto& nic : nics) {
    // The JSON is searched as text with key and quotes included, so eth1 cannot match inside
    // eth10.
    EXPECT_NE(ip.find("\"ifname\":\"" + nic.name + "\""), std::string::npos) << nic.name;
    if (!nic.mac.empty()) {
      EXPECT_NE(ip.find("\"address\":\"" + nic.mac + "\""), std::string::npos) << nic.mac;
    }
    for (const auto& address : nic.addresses)
      EXPECT_NE(ip.find("\"local\":\"" + address.address + "\""), std::string::npos) << address.address;
  }
  // Only the first line is read, and the key check confirms that it is the total before the values
  // are compared.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(util::HardwareInfo::GetTotalMemory(), kib * 1024);
}

}  // namespace
