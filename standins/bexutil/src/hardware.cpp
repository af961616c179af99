/*
 * Describes the host, from its name, memory and processor to its firmware and network, by reading
 * small text files below a configurable root directory. Getters name files relative to that root,
 * Under turns the name into a full path and ReadText loads it, so setting another root redirects
 * the reads to a copied tree. A file that cannot be read looks like an empty one, and getters then
 * try a second source or return a default instead of failing. System calls that describe the
 * running machine are made only while the root is the real one. The root is shared state behind a
 * mutex and is looked up again for every path, so a getter sees a single tree only if SetRoot is
 * not called meanwhile.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bexutil/util.h"

namespace util {

namespace {

std::mutex rootMutex;
std::string rootDir = "/";

// Returns a copy, so the lock is held only for the copy and not during the file access that
// follows.
std::string Root() {
  std::lock_guard<std::mutex> lock(rootMutex);
  return rootDir;
}

// Gates the calls that ask the kernel directly, since their answers would not belong to a tree
// mounted or copied elsewhere. The test is on the text of the root, not on what the path resolves
// to.
bool LiveSystem() {
  std::string root = Root();
  return root.empty() || root == "/";
}

// The relative path comes without a leading slash. With root "/" the name "proc/meminfo" gives
// "/proc/meminfo"; the roots "/tmp/t" and "/tmp/t/" both give "/tmp/t/proc/meminfo".
std::string Under(const std::string& relative) {
  std::string root = Root();
  if (root.empty() || root == "/") return "/" + relative;
  return root + (root.back() == '/' ? "" : "/") + relative;
}

// Small host files only: a read stops at 1 MiB.
std::string ReadText(const std::string& relative) {
  std::ifstream in(Under(relative), std::ios::binary);
  if (!in) return std::string();
  // Files under proc do not report a usable size, so a full-size buffer is read into and then cut
  // to the count that gcount reports.
  std::string text(1 << 20, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string Trim(std::string text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  // Blank text must leave here: past this point a non-blank character exists, so the search from
  // the end cannot fail either.
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ListDir(const std::string& relative) {
  std::vector<std::string> names;
  DIR* dir = opendir(Under(relative).c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the adapter list and the lease scan come out the same
  // on each call.
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// KEY=value or KEY="value" of an os-release file.
std::string OsReleaseValue(const std::string& key) {
  std::string text = ReadText("etc/os-release");
  if (text.empty()) text = ReadText("usr/lib/os-release");
  for (const std::string& line : Lines(text)) {
    // The "=" is part of the comparison, so asking for VERSION does not match a VERSION_ID line.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = Trim(line.substr(key.size() + 1));
    // Only a matching pair of quotes is removed, and the length test keeps a lone quote from
    // counting as both ends. Backslash escapes inside the value stay as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

// Values in meminfo are in kB: for "MemTotal:   2048 kB" strtoll skips the blanks, stops at " kB"
// and the result is 2048 * 1024 = 2097152. The -1 for a missing key lets callers tell it from a
// real zero.
int64_t MemInfoBytes(const std::string& key) {
  for (const std::string& line : Lines(ReadText("proc/meminfo"))) {
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    return strtoll(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return -1;
}

int PrefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* bytes = nullptr;
  size_t length = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    length = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    length = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < length; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::map<std::string, std::vector<InterfaceAddress>> AddressesByAdapter() {
  std::map<std::string, std::vector<InterfaceAddress>> out;
  if (LiveSystem()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      // getifaddrs may list an interface without an address, so the pointer is tested before the
      // family is read.
      if (!entry->ifa_addr || !entry->ifa_name) continue;
      int family = entry->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
      if (!inet_ntop(family, raw, text, sizeof text)) continue;
      InterfaceAddress address;
      address.kind = family == AF_INET ? kAddressIPv4 : kAddressIPv6;
      address.address = text;
      address.label = entry->ifa_name;
      address.mask = PrefixLength(entry->ifa_netmask);
      out[entry->ifa_name].push_back(address);
    }
    // The strings were copied into the result, so nothing refers to the list once it is freed.
    freeifaddrs(list);
    return out;
  }
  for (const std::string& line : Lines(ReadText("ifaddrs"))) {
    std::istringstream in(line);
    std::string name, family, cidr;
    if (!(in >> name >> family >> cidr)) continue;
    InterfaceAddress address;
    address.kind = family == "inet" ? kAddressIPv4 : family == "inet6" ? kAddressIPv6 : 0;
    size_t slash = cidr.find('/');
    address.address = cidr.substr(0, slash);
    address.mask = slash == std::string::npos ? 0 : atoi(cidr.c_str() + slash + 1);
    address.label = name;
    out[name].push_back(address);
  }
  return out;
}

}  // namespace

void HardwareInfo::SetRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(rootMutex);
  // An empty root is stored as "/", so GetRoot does not hand out an empty path.
  rootDir = root.empty() ? "/" : root;
}

std::string HardwareInfo::GetRoot() { return Root(); }

std::string HardwareInfo::GetComputerName() {
  std::string name = Trim(ReadText("proc/sys/kernel/hostname"));
  if (name.empty() && LiveSystem()) {
    // The zero-filled buffer and the length one short of it keep the name terminated even if it is
    // cut off.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) name = host;
  }
  return name;
}

std::string HardwareInfo::GetDomainName() {
  std::string name = GetComputerName();
  size_t dot = name.find('.');
  if (dot != std::string::npos) return name.substr(dot + 1);
  std::string search;
  for (const std::string& line : Lines(ReadText("etc/resolv.conf"))) {
    std::istringstream in(line);
    std::string key, value;
    if (!(in >> key >> value)) continue;
    if (key == "domain") return value;
    // Only remembered, not returned, because a domain line may still follow. Just the first name
    // of the first search line is kept.
    if (key == "search" && search.empty()) search = value;
  }
  return search;
}

std::string HardwareInfo::GetHostDesc() {
  std::string product = Trim(ReadText("sys/class/dmi/id/product_name"));
  // The firmware's product name is preferred; the operating system's name stands in where there is
  // none.
  return product.empty() ? OsReleaseValue("PRETTY_NAME") : product;
}

std::string HardwareInfo::GetPlatform() {
  std::string arch = Trim(ReadText("proc/sys/kernel/arch"));
  std::string type = Trim(ReadText("proc/sys/kernel/ostype"));
  if (type.empty()) type = "Linux";
  // Gives, for example, "Linux x86_64", or the type alone when the architecture is not known.
  return arch.empty() ? type : type + " " + arch;
}

std::string HardwareInfo::GetHardwareID() {
  std::string id = Trim(ReadText("etc/machine-id"));
  // The D-Bus copy of the machine id is used only when the main file is missing or blank.
  if (id.empty()) id = Trim(ReadText("var/lib/dbus/machine-id"));
  return id;
}

ProcessorInfo HardwareInfo::GetProcessorInfo() {
  ProcessorInfo info;
  int count = 0;
  for (const std::string& line : Lines(ReadText("proc/cpuinfo"))) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys in cpuinfo are padded with tabs before the colon, so both halves are trimmed before
    // comparing.
    std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    // Each "processor" entry adds one to the count, while model and clock come from the first
    // entry that supplies them.
    if (key == "processor") ++count;
    if (key == "model name" && info.type.empty()) info.type = value;
    // The fraction is dropped: "2400.125" becomes 2400. Zero doubles as the mark for "not set
    // yet".
    if (key == "cpu MHz" && info.clock == 0) info.clock = static_cast<int32_t>(atof(value.c_str()));
  }
  // Clamped before the narrowing, as a larger count would not fit in 16 bits.
  info.count = static_cast<int16_t>(std::min(count, 32767));
  return info;
}

OSAttributes HardwareInfo::GetOSAttributes() {
  OSAttributes os;
  os.version = OsReleaseValue("VERSION_ID");
  os.description = OsReleaseValue("PRETTY_NAME");
  os.type = kOsTypeLinux;
  os.kernel = Trim(ReadText("proc/sys/kernel/osrelease"));
  std::string arch = Trim(ReadText("proc/sys/kernel/arch"));
  // Names such as x86_64 and aarch64 contain "64"; i686 does not and is reported as 32-bit. With
  // no architecture the field keeps its initial value.
  if (!arch.empty()) os.bitType = arch.find("64") != std::string::npos ? "64-bit" : "32-bit";
  return os;
}

// The max turns the -1 of a missing entry into 0.
int64_t HardwareInfo::GetTotalMemory() { return std::max<int64_t>(0, MemInfoBytes("MemTotal")); }

int64_t HardwareInfo::GetFreeMemory() {
  int64_t available = MemInfoBytes("MemAvailable");
  // Older kernels have no MemAvailable. Only a missing entry leads here; an available amount of 0
  // is kept.
  if (available < 0) available = MemInfoBytes("MemFree");
  return std::max<int64_t>(0, available);
}

// Each field is read on its own, so one the process may not read, often the serial number or the
// UUID, comes back empty without affecting the others.
BIOSMotherboardAttributes HardwareInfo::GetBIOSMotherboardAttributes() {
  BIOSMotherboardAttributes bios;
  bios.biosManufacturer = Trim(ReadText("sys/class/dmi/id/bios_vendor"));
  bios.biosVersion = Trim(ReadText("sys/class/dmi/id/bios_version"));
  bios.biosSerialNumber = Trim(ReadText("sys/class/dmi/id/product_serial"));
  bios.motherboardManufacturer = Trim(ReadText("sys/class/dmi/id/board_vendor"));
  bios.biosUUID = Trim(ReadText("sys/class/dmi/id/product_uuid"));
  return bios;
}

std::vector<std::string> HardwareInfo::GetDNSServers() {
  std::vector<std::string> servers;
  for (const std::string& line : Lines(ReadText("etc/resolv.conf"))) {
    std::istringstream in(line);
    std::string key, value;
    if (in >> key >> value && key == "nameserver") servers.push_back(value);
  }
  return servers;
}

std::vector<std::string> HardwareInfo::GetDHCPServers() {
  std::vector<std::string> servers;
  // Lease files tend to repeat the same server for each renewal, so blanks and repeats are dropped
  // and the order of first sight is kept.
  auto add = [&servers](std::string server) {
    server = Trim(server);
    if (!server.empty() && std::find(servers.begin(), servers.end(), server) == servers.end())
      servers.push_back(server);
  };
  // ISC dhclient and NetworkManager's internal client.
  for (const char* dir : {"var/lib/dhcp", "var/lib/dhclient", "var/lib/NetworkManager"}) {
    for (const std::string& name : ListDir(dir)) {
      if (!EndsWith(name, ".leases") && !EndsWith(name, ".lease")) continue;
      for (const std::string& line : Lines(ReadText(std::string(dir) + "/" + name))) {
        const std::string key = "option dhcp-server-identifier ";
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + key.size());
        add(value.substr(0, value.find(';')));
      }
    }
  }
  // systemd-networkd.
  for (const std::string& name : ListDir("run/systemd/netif/leases"))
    for (const std::string& line : Lines(ReadText("run/systemd/netif/leases/" + name)))
      if (line.compare(0, 15, "SERVER_ADDRESS=") == 0) add(line.substr(15));
  return servers;
}

std::string HardwareInfo::GetDefaultGateway() {
  std::vector<std::string> lines = Lines(ReadText("proc/net/route"));
  // Starts at 1 because the first line of the table holds the column titles.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string name, destination, gateway, flags;
    if (!(in >> name >> destination >> gateway >> flags)) continue;
    // A default route has an all-zero destination, and the flag bit 0x2, RTF_GATEWAY, says that it
    // goes through a gateway.
    if (destination != "00000000" || !(strtoul(flags.c_str(), nullptr, 16) & 0x2)) continue;
    // The kernel prints the address as the 32-bit word in memory order.
    uint32_t word = static_cast<uint32_t>(strtoul(gateway.c_str(), nullptr, 16));
    in_addr address;
    // Copying the bytes unchanged undoes the printing: on a little-endian host "0101A8C0" becomes
    // the bytes C0 A8 01 01, which is 192.168.1.1.
    memcpy(&address, &word, sizeof word);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text)) return text;
  }
  return std::string();
}

// The directory sys/class/net decides which adapters appear. Addresses are joined to them by name,
// so an adapter without addresses is still listed, and addresses under a name not found there are
// dropped.
std::vector<NicInfo> HardwareInfo::GetNicInfo() {
  std::vector<NicInfo> nics;
  auto addresses = AddressesByAdapter();
  for (const std::string& name : ListDir("sys/class/net")) {
    std::string base = "sys/class/net/" + name;
    NicInfo nic;
    nic.name = name;
    nic.index = atoi(Trim(ReadText(base + "/ifindex")).c_str());
    nic.mac = Trim(ReadText(base + "/address"));
    // The flags are hexadecimal text, and strtoul accepts the 0x prefix in base 16. "0x1003" has
    // the lowest bit, IFF_UP, set and gives 1.
    nic.up = (strtoul(Trim(ReadText(base + "/flags")).c_str(), nullptr, 16) & 0x1) ? 1 : 0;
    char target[4096] = {};
    // readlink adds no terminator; the zero-filled buffer and the spared last byte provide it.
    // Entries here are links into the device tree, and one like "../../devices/virtual/net/lo"
    // marks a virtual adapter. A failed call returns -1 and counts as not virtual.
    ssize_t n = readlink(Under(base).c_str(), target, sizeof target - 1);
    nic.isVirtual = n > 0 && strstr(target, "/devices/virtual/") ? 1 : 0;
    auto it = addresses.find(name);
    if (it != addresses.end()) nic.addresses = it->second;
    nics.push_back(nic);
  }
  return nics;
}

}  // namespace util
