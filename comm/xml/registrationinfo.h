// The registration request (root "QRVRegData"): who the agent is and what
// host it runs on. Stored as "registrationInfo.xml" in the data directory.
#pragma once

#include <string>
#include <vector>

#include "comm/xml/binding.h"

namespace cve {

extern const char* const registrationFileName;          // "registrationInfo.xml"
// Names the file of the server's answer, whose structs are in regresponse.h; the request described
// here goes into the first one.
extern const char* const registrationResponseFileName;  // "registration.xml"

namespace registrationInfo {

using util::AttributeList;
using Str = util::AttributeValue<std::string>;
using Int = util::AttributeValue<int>;
using Int64 = util::AttributeValue<long long>;

// Not the AgentInfo of records.h: that one lies directly in cve, has a constructor and holds the
// agent type as an int, while AgentType here is text. Inside registrationInfo the plain name means
// this struct, so the other must be written cve::AgentInfo.
struct AgentInfo : AttributeList<AgentInfo, std::string>, AttributeList<AgentInfo, int> {
  bool exists = false;
  Str DomainID, AgentType, AgentID, LegacyAgentID, HardwareKey, UserDomain, LoginUser, ComputerDomain, ComputerName,
      PreferredGroup;
  // Declared among the text members but bound through the int base and its own table, so the order
  // of declaration does not tell which table a member belongs to.
  Int PreferredMode;
  Str SiteDomainName, AgentPlatform, KnownClientID, IsNPVDIClient;
};
struct NetworkIdentity : AttributeList<NetworkIdentity, std::string> {
  bool exists = false;
  Str UserDomain, LogonUser, HostDomain, HostName, HostDesc;
};
struct QRVProduct : AttributeList<QRVProduct, std::string> {
  bool exists = false;
  Str Version;
};
// Both bases are needed because version details are split by type: Version and ServicePack are
// text, while ServicePackMajor, ServicePackMinor and BuildNumber are numbers.
struct QRVOS : AttributeList<QRVOS, std::string>, AttributeList<QRVOS, int> {
  bool exists = false;
  Int Type;
  Str Version, Desc, Kernel, ServicePack;
  Int Language;
  Str OsBitType;
  Int ServicePackMajor, ServicePackMinor, BuildNumber, ProductType;
  Str OsBaseStringKey, OsFlavorStringKey;
};
struct Processor : AttributeList<Processor, std::string>, AttributeList<Processor, int> {
  bool exists = false;
  Str ProcessorType;
  Int ProcessorClock, ProcessorNum;
};
struct Memory : AttributeList<Memory, long long> {
  bool exists = false;
  // Int64 because a count of 2147483648 or more would overflow a 32-bit int.
  Int64 Size, Free;
};
struct BIOS : AttributeList<BIOS, std::string> {
  bool exists = false;
  Str Version, SerialNumber, Manufacturer, UUID;
};
struct Motherboard : AttributeList<Motherboard, std::string> {
  bool exists = false;
  Str Manufacturer;
};
struct TpmDevice : AttributeList<TpmDevice, int> {
  bool exists = false;
  Int Id;
};
struct DNS : AttributeList<DNS, std::string> {
  bool exists = false;
  Str Address;
};
// Has no AttributeList base, so there is no attribute table for it and its presence depends on the
// two members alone. WINSs and QRVNICs are built the same way.
struct DNSs {
  // Setting this makes an empty list count as present; with items in the list the flag makes no
  // difference.
  bool exists = false;
  std::vector<DNS> items;
};
struct WINS : AttributeList<WINS, std::string> {
  bool exists = false;
  Str Address;
};
struct WINSs {
  bool exists = false;
  std::vector<WINS> items;
};
struct DHCPServer : AttributeList<DHCPServer, std::string> {
  bool exists = false;
  Str Address;
};
struct QRVProfile : AttributeList<QRVProfile, std::string> {
  bool exists = false;
  Str Version, SerialNumber, Checksum;
};
struct QRVIDS : AttributeList<QRVIDS, std::string> {
  bool exists = false;
  Str Version, SerialNumber, Checksum;
};
struct QRVUTC : AttributeList<QRVUTC, int> {
  bool exists = false;
  Int Bias;
};
struct QRVNIC : AttributeList<QRVNIC, std::string>, AttributeList<QRVNIC, int> {
  bool exists = false;
  Str Ip, Mac, Gateway;
  Int SubnetMask;
};
struct QRVNICs {
  bool exists = false;
  std::vector<QRVNIC> items;
};
struct CustomUserInfo : AttributeList<CustomUserInfo, std::string> {
  bool exists = false;
  Str FullName, Email, JobTitle, Department, EmployeeNumber, EmploymentStatus, OfficePhone, MobilePhone, HomePhone;
};
struct Tandem : AttributeList<Tandem, std::string> {
  bool exists = false;
  Str Signature;
};
// The one type here that joins text with long long attributes; the other mixed types pair text
// with int.
struct Disk : AttributeList<Disk, std::string>, AttributeList<Disk, long long> {
  bool exists = false;
  Str Letter;
  Int64 Size, Free;
};
struct Firewall : AttributeList<Firewall, int> {
  bool exists = false;
  Int OnOff, Installed, Status;
};
struct PublicKey : AttributeList<PublicKey, std::string>, AttributeList<PublicKey, int> {
  bool exists = false;
  // Kept outside the attribute lists because it is the text of the element. It does not count
  // towards presence, so a key with nothing else set needs exists to be true.
  std::string keyText;
  Str Algorithm;
  Int KeySize, Updated;
};
// Groups the host's elements and has no attributes. A new member needs an entry in three functions
// of the source file, namely the presence test, the writer and the reader, and its type needs a
// tag line below.
struct QRVHostInfo {
  bool exists = false;
  NetworkIdentity networkIdentity;
  QRVProduct qrvProduct;
  QRVOS qrvOS;
  Processor processor;
  Memory memory;
  BIOS bios;
  Motherboard motherboard;
  TpmDevice tpmDevice;
  DNSs dnss;
  WINSs winss;
  DHCPServer dhcpServer;
  QRVProfile qrvProfile;
  QRVIDS qrvIDS;
  QRVUTC qrvUTC;
  QRVNICs qrvNICs;
  CustomUserInfo customUserInfo;
  Tandem tandem;
  // A bare vector without a wrapper struct, so there is no flag for it: an empty list leaves no
  // trace in the document.
  std::vector<Disk> disks;
  Firewall firewall;
  PublicKey publicKey;
};
struct RegistrationInfo : AttributeList<RegistrationInfo, std::string> {
  bool exists = false;
  Str NameSpace;
  AgentInfo agentInfo;
  QRVHostInfo qrvHostInfo;
};

using util::xmlVisitorHelpers::ConvertFromXML;
using util::xmlVisitorHelpers::ConvertToXML;
using util::xmlVisitorHelpers::NodeExists;

// Declared for types whose presence is not a matter of attributes alone. PublicKey is listed so
// that its rule, flag or attributes but not the key text, is spelled out.
void Visit(NodeExists<QRVHostInfo>& v);
void Visit(NodeExists<DNSs>& v);
void Visit(NodeExists<WINSs>& v);
void Visit(NodeExists<QRVNICs>& v);
void Visit(NodeExists<PublicKey>& v);
// Types that hold only attributes, such as Memory or Disk, need no writer or reader.
void Visit(ConvertToXML<RegistrationInfo>& v);
void Visit(ConvertToXML<QRVHostInfo>& v);
void Visit(ConvertToXML<DNSs>& v);
void Visit(ConvertToXML<WINSs>& v);
void Visit(ConvertToXML<QRVNICs>& v);
void Visit(ConvertToXML<PublicKey>& v);
// PublicKey has a writer above but no reader in this group, because the reader of QRVHostInfo
// fills keyText itself.
void Visit(ConvertFromXML<RegistrationInfo>& v);
void Visit(ConvertFromXML<QRVHostInfo>& v);
void Visit(ConvertFromXML<DNSs>& v);
void Visit(ConvertFromXML<WINSs>& v);
void Visit(ConvertFromXML<QRVNICs>& v);

}  // namespace registrationInfo
}  // namespace cve

namespace util {
// Set for Disk alone, the type with both a text and a long long table. C++ requires an explicit
// specialization to be declared before the first use that would instantiate it, so it belongs in
// the header beside the type.
template <>
struct WritesStringsFirst<cve::registrationInfo::Disk> : std::true_type {};

// The short macro is defined twice, first for tags with one argument and then for attribute tables
// with two. The #undef between them is needed because a macro cannot be redefined with other
// parameters, and the last one keeps the name from reaching includers.
#define KOR_REG(T) KOR_XML_TAG(cve::registrationInfo::T)
KOR_REG(RegistrationInfo)
KOR_REG(AgentInfo)
KOR_REG(QRVHostInfo)
KOR_REG(NetworkIdentity)
KOR_REG(QRVProduct)
KOR_REG(QRVOS)
KOR_REG(Processor)
KOR_REG(Memory)
KOR_REG(BIOS)
KOR_REG(Motherboard)
KOR_REG(TpmDevice)
KOR_REG(DNSs)
KOR_REG(DNS)
KOR_REG(WINSs)
KOR_REG(WINS)
KOR_REG(DHCPServer)
KOR_REG(QRVProfile)
KOR_REG(QRVIDS)
KOR_REG(QRVUTC)
KOR_REG(QRVNICs)
KOR_REG(QRVNIC)
KOR_REG(CustomUserInfo)
KOR_REG(Tandem)
KOR_REG(Disk)
KOR_REG(Firewall)
KOR_REG(PublicKey)
#undef KOR_REG
#define KOR_REG(T, V) KOR_XML_ATTRS(cve::registrationInfo::T, V)
KOR_REG(RegistrationInfo, std::string)
KOR_REG(AgentInfo, std::string)
KOR_REG(AgentInfo, int)
KOR_REG(NetworkIdentity, std::string)
KOR_REG(QRVProduct, std::string)
KOR_REG(QRVOS, std::string)
KOR_REG(QRVOS, int)
KOR_REG(Processor, std::string)
KOR_REG(Processor, int)
KOR_REG(Memory, long long)
KOR_REG(BIOS, std::string)
KOR_REG(Motherboard, std::string)
KOR_REG(TpmDevice, int)
KOR_REG(QRVProfile, std::string)
KOR_REG(QRVIDS, std::string)
KOR_REG(QRVUTC, int)
KOR_REG(DNS, std::string)
KOR_REG(WINS, std::string)
KOR_REG(DHCPServer, std::string)
KOR_REG(QRVNIC, std::string)
KOR_REG(QRVNIC, int)
KOR_REG(CustomUserInfo, std::string)
KOR_REG(Tandem, std::string)
KOR_REG(Disk, std::string)
KOR_REG(Disk, long long)
KOR_REG(Firewall, int)
KOR_REG(PublicKey, std::string)
KOR_REG(PublicKey, int)
#undef KOR_REG
}  // namespace util
