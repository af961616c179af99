// Hexadecimal conversion, address tests, the current user and the one raise
// point of XML failures of the utility library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace util {

// Two lower-case digits per byte.
std::string BinaryToHex(const unsigned char* data, size_t length);
std::string BinaryToHex(const std::vector<unsigned char>& data);
// Digits of either case; an odd length or a bad digit raises
// ConversionException. An empty text gives no bytes.
std::vector<unsigned char> HexToBinary(const std::string& text);

// True for a bare IPv6 literal (no brackets, no port).
bool IsIPv6String(const std::string& text);

struct ProcessorInfo {
  std::string type;   // "model name" of /proc/cpuinfo
  int32_t clock = 0;  // MHz
  int16_t count = 0;  // processors listed
};

struct OSAttributes {
  std::string version;      // VERSION_ID of os-release
  std::string description;  // PRETTY_NAME of os-release
  int32_t type = 0;         // kOsTypeLinux
  int32_t reserved = 0;
  std::string bitType;  // "64-bit" or "32-bit"
  std::string kernel;   // kernel release
  std::string servicePack;
};
constexpr int32_t kOsTypeLinux = 2;

struct BIOSMotherboardAttributes {
  std::string biosManufacturer, biosVersion, biosSerialNumber, motherboardManufacturer, biosUUID;
};

// Address kinds: 2 IPv4, 3 IPv6.
constexpr int32_t kAddressIPv4 = 2;
constexpr int32_t kAddressIPv6 = 3;

struct InterfaceAddress {
  int32_t kind = 0;
  std::string address;
  std::string label;  // the adapter's name
  int32_t scope = 0;
  int32_t mask = 0;  // prefix length
};

struct NicInfo {
  int32_t index = 0;
  unsigned char up = 0;
  unsigned char isVirtual = 0;  // under /sys/devices/virtual
  std::string mac;              // empty for adapters without one (tun, wireguard, ppp)
  std::string name;
  std::string driver;
  std::vector<InterfaceAddress> addresses;
  std::vector<InterfaceAddress> otherAddresses;
};

// Host information, read from the files of the host below a root directory
// (default "/"): /proc, /sys (DMI, class/net), /etc, DHCP lease files; the
// addresses come from getifaddrs on the live system, and from the file
// <root>/ifaddrs ("NAME inet|inet6 ADDRESS/PREFIX" per line) under any
// other root, so that tests read a fixture tree. What a file does not tell
// is empty or 0.
class HardwareInfo {
 public:
  static void SetRoot(const std::string& root);
  static std::string GetRoot();

  static std::string GetComputerName();
  // The DNS domain: the host name's part after its first dot, else the
  // "domain" or first "search" entry of /etc/resolv.conf.
  static std::string GetDomainName();
  // The user this process runs as, and the host's DNS domain (empty when
  // the host name carries none).
  static void GetCurrentUser(std::string& domain, std::string& user);
  static std::string GetHostDesc();
  static std::string GetPlatform();
  // /etc/machine-id.
  static std::string GetHardwareID();
  static ProcessorInfo GetProcessorInfo();
  static OSAttributes GetOSAttributes();
  static int64_t GetTotalMemory();
  static int64_t GetFreeMemory();
  static BIOSMotherboardAttributes GetBIOSMotherboardAttributes();
  static std::vector<std::string> GetDNSServers();
  // Server addresses named in DHCP lease files, first occurrence order.
  static std::vector<std::string> GetDHCPServers();
  static std::string GetDefaultGateway();
  static std::vector<NicInfo> GetNicInfo();
};

// Failures of the XML layer, raised from this library.
enum class XMLFailure { Unexpected, CannotCreateDoc, CannotCreateNode, AttributeWrongType };
[[noreturn]] void RaiseXMLFailure(XMLFailure failure);

}  // namespace util
