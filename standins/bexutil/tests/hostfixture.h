// A host tree for the host information reader: adapters (eth0 with two
// addresses, a down eth1, a virtual br0, tun0 without a hardware address),
// memory, processors, routes, resolver, two DHCP servers in lease files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hostfixture {

// Creates missing parent directories. The stream is a temporary, so the file is flushed and closed
// by the end of the statement.
inline void Put(const std::string& root, const std::string& relative, const std::string& text) {
  std::filesystem::path path = std::filesystem::path(root) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lays out one adapter as sysfs does: a device directory with its files, and a link to it under
// sys/class/net. An empty mac leaves the address file out.
inline void Adapter(const std::string& root, const std::string& name, const std::string& mac, const char* flags,
                    bool isVirtual) {
  std::string device = isVirtual ? "sys/devices/virtual/net/" + name : "sys/devices/pci0000:00/net/" + name;
  if (!mac.empty()) Put(root, device + "/address", mac + "\n");
  Put(root, device + "/flags", std::string(flags) + "\n");
  std::filesystem::create_directories(std::filesystem::path(root) / "sys/class/net");
  // The target is relative to sys/class/net, so it works under any root. For br0, substr(4) strips
  // "sys/" and gives ../../devices/virtual/net/br0.
  std::filesystem::create_symlink("../../" + device.substr(4), std::filesystem::path(root) / "sys/class/net" / name);
}

// Needs a fresh root, since creating a link that already exists throws.
inline void Build(const std::string& root) {
  // Bit 0 of the flags means the interface is up: set in 0x1003 and 0x1091, clear in the 0x1002 of
  // eth1.
  Adapter(root, "eth0", "52:54:00:aa:bb:01", "0x1003", false);
  Adapter(root, "eth1", "52:54:00:aa:bb:02", "0x1002", false);
  Adapter(root, "br0", "52:54:00:aa:bb:03", "0x1003", true);
  Adapter(root, "tun0", "", "0x1091", true);
  Put(root, "ifaddrs",
      "eth0 inet 192.168.7.10/24\n"
      "eth0 inet6 fd00::10/64\n"
      "eth0 inet 0.0.0.0/0\n"
      "eth1 inet 192.168.8.10/24\n"
      "br0 inet 10.9.0.1/16\n"
      "tun0 inet 10.200.0.2/32\n");
  // Free and available memory differ on purpose, so that a test can tell which one was read.
  Put(root, "proc/meminfo", "MemTotal:        2048000 kB\nMemFree:          100000 kB\nMemAvailable:    1024000 kB\n");
  Put(root, "proc/cpuinfo",
      "processor\t: 0\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.123\n\n"
      "processor\t: 1\nmodel name\t: Test CPU @ 2.40GHz\ncpu MHz\t\t: 2400.123\n");
  // Addresses are hexadecimal in little-endian byte order: 0107A8C0 read from the last byte is
  // C0.A8.07.01, or 192.168.7.1. Destination and mask of zero mark the default route.
  Put(root, "proc/net/route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0007A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0107A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  // The space shows whether the reader takes the whole line or just the first word.
  Put(root, "proc/sys/kernel/hostname", "web one\n");
  Put(root, "proc/sys/kernel/osrelease", "6.1.0-test\n");
  Put(root, "proc/sys/kernel/ostype", "Linux\n");
  Put(root, "proc/sys/kernel/arch", "x86_64\n");
  Put(root, "etc/resolv.conf", "search corp.example\nnameserver 192.168.7.53\nnameserver 192.168.7.54\n");
  Put(root, "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  Put(root, "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  Put(root, "sys/class/dmi/id/bios_vendor", "SeaBIOS\n");
  Put(root, "sys/class/dmi/id/product_uuid", "uuid-1\n");
  Put(root, "sys/class/dmi/id/product_name", "Standard PC\n");
  // Two leases from the same server, so that readers have a duplicate to fold.
  Put(root, "var/lib/dhcp/dhclient.eth0.leases",
      "lease {\n  option dhcp-server-identifier 192.168.7.1;\n}\n"
      "lease {\n  option dhcp-server-identifier 192.168.7.1;\n}\n");
  Put(root, "var/lib/dhcp/dhclient.eth1.leases", "lease {\n  option dhcp-server-identifier 192.168.8.1;\n}\n");
}

}  // namespace hostfixture
