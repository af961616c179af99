/*
 * Converts the registration request between its structs and XML elements. One group of Visit
 * overloads decides whether a container counts as present, one writes children and one reads them
 * back; both directions start at RegistrationInfo and go down through QRVHostInfo to the list
 * wrappers. Types that hold only attributes have no overload and are described by the tags and
 * attribute tables in the util part. The overloads share no state beyond the node and the element
 * or result that the visitor carries, so the member lists in the presence test, the writer and the
 * reader must be kept equal by hand.
 */
#include "comm/xml/registrationinfo.h"

#include "comm/xml/tables.h"

namespace cve {

// These two get external linkage only because the header declares them extern before this point.
// Without that include, const would make them local to this source file and other users would fail
// to link.
const char* const registrationFileName = "registrationInfo.xml";
const char* const registrationResponseFileName = "registration.xml";

namespace registrationInfo {

using namespace util::xmlVisitorHelpers;

// The list wrappers have no attributes, so presence rests on the flag or the items. One DNS entry
// with exists false gives true; no entries with exists true also gives true, which allows an empty
// element; no entries with exists false gives false.
void Visit(NodeExists<DNSs>& v) { v.result = v.node.exists || !v.node.items.empty(); }
void Visit(NodeExists<WINSs>& v) { v.result = v.node.exists || !v.node.items.empty(); }
void Visit(NodeExists<QRVNICs>& v) { v.result = v.node.exists || !v.node.items.empty(); }
// The key text alone does not make the element.
void Visit(NodeExists<PublicKey>& v) { v.result = v.node.exists || AnyAttributeSet(v.node); }

// The host element has no attributes of its own, so it is present when its flag is set or at least
// one of its twenty children is. A new child must be added here as well as to the writer and the
// reader: left out here, a host with nothing but that child set would count as absent.
void Visit(NodeExists<QRVHostInfo>& v) {
  const QRVHostInfo& h = v.node;
  v.result = h.exists || ShouldWrite(h.networkIdentity) || ShouldWrite(h.qrvProduct) || ShouldWrite(h.qrvOS) ||
             ShouldWrite(h.processor) || ShouldWrite(h.memory) || ShouldWrite(h.bios) ||
             ShouldWrite(h.motherboard) || ShouldWrite(h.tpmDevice) || ShouldWrite(h.dnss) ||
             ShouldWrite(h.winss) || ShouldWrite(h.dhcpServer) || ShouldWrite(h.qrvProfile) ||
             ShouldWrite(h.qrvIDS) || ShouldWrite(h.qrvUTC) || ShouldWrite(h.qrvNICs) ||
             ShouldWrite(h.customUserInfo) || ShouldWrite(h.tandem) || !h.disks.empty() ||
             ShouldWrite(h.firewall) || ShouldWrite(h.publicKey);
}

void Visit(ConvertToXML<RegistrationInfo>& v) {
  WriteChild(v.node.agentInfo, v.element);
  WriteChild(v.node.qrvHostInfo, v.element);
}

// The calls follow the member order of the struct. Each child is offered here without a test of
// its own, so absent ones have to be dropped inside WriteChild.
void Visit(ConvertToXML<QRVHostInfo>& v) {
  const QRVHostInfo& h = v.node;
  util::XMLNode& e = v.element;
  WriteChild(h.networkIdentity, e);
  WriteChild(h.qrvProduct, e);
  WriteChild(h.qrvOS, e);
  WriteChild(h.processor, e);
  WriteChild(h.memory, e);
  WriteChild(h.bios, e);
  WriteChild(h.motherboard, e);
  WriteChild(h.tpmDevice, e);
  WriteChild(h.dnss, e);
  WriteChild(h.winss, e);
  WriteChild(h.dhcpServer, e);
  WriteChild(h.qrvProfile, e);
  WriteChild(h.qrvIDS, e);
  WriteChild(h.qrvUTC, e);
  WriteChild(h.qrvNICs, e);
  WriteChild(h.customUserInfo, e);
  WriteChild(h.tandem, e);
  // Disks have no wrapper type: the Disk elements go straight under the host element, while DNS,
  // WINS and QRVNIC entries sit inside DNSs, WINSs and QRVNICs.
  WriteList(h.disks, e);
  WriteChild(h.firewall, e);
  WriteChild(h.publicKey, e);
}

// The element passed in is already the wrapper, so the items become its direct children.
void Visit(ConvertToXML<DNSs>& v) { WriteList(v.node.items, v.element); }
void Visit(ConvertToXML<WINSs>& v) { WriteList(v.node.items, v.element); }
void Visit(ConvertToXML<QRVNICs>& v) { WriteList(v.node.items, v.element); }
// The key is the text of the element; Algorithm, KeySize and Updated are attributes and come from
// the tables below. A node with keyText "abc", no attribute set and exists false fails the
// presence test above, so set one of those when the key has to be sent.
void Visit(ConvertToXML<PublicKey>& v) { v.element.SetTextContent(v.node.keyText); }

void Visit(ConvertFromXML<RegistrationInfo>& v) {
  ReadChild(v.node.agentInfo, v.element);
  ReadChild(v.node.qrvHostInfo, v.element);
}

// Mirrors the writer child by child. A member written but not read here would be lost when a
// stored document is loaded again.
void Visit(ConvertFromXML<QRVHostInfo>& v) {
  QRVHostInfo& h = v.node;
  const util::XMLNode& e = v.element;
  ReadChild(h.networkIdentity, e);
  ReadChild(h.qrvProduct, e);
  ReadChild(h.qrvOS, e);
  ReadChild(h.processor, e);
  ReadChild(h.memory, e);
  ReadChild(h.bios, e);
  ReadChild(h.motherboard, e);
  ReadChild(h.tpmDevice, e);
  ReadChild(h.dnss, e);
  ReadChild(h.winss, e);
  ReadChild(h.dhcpServer, e);
  ReadChild(h.qrvProfile, e);
  ReadChild(h.qrvIDS, e);
  ReadChild(h.qrvUTC, e);
  ReadChild(h.qrvNICs, e);
  ReadChild(h.customUserInfo, e);
  ReadChild(h.tandem, e);
  ReadList(h.disks, e);
  ReadChild(h.firewall, e);
  // The key text is the element's text, empty when the element is missing.
  h.publicKey.keyText = e.GetChild(util::Node<PublicKey>::tag_).GetTextContent();
  // PublicKey has no ConvertFromXML overload, so the host's reader takes the key text itself and
  // leaves the rest to this call. The assignment above has no condition: reading into a reused
  // object replaces its former key text even when the new document has no such element.
  ReadChild(h.publicKey, e);
}

void Visit(ConvertFromXML<DNSs>& v) { ReadList(v.node.items, v.element); }
void Visit(ConvertFromXML<WINSs>& v) { ReadList(v.node.items, v.element); }
void Visit(ConvertFromXML<QRVNICs>& v) { ReadList(v.node.items, v.element); }

}  // namespace registrationInfo
}  // namespace cve

namespace util {

using namespace cve::registrationInfo;

// The root is the one type whose tag differs from its C++ name. The other tags repeat the type
// name, but as separate literals, so renaming a struct must not change the string, which is what
// stored documents contain.
KOR_XML_TAG_DEF(RegistrationInfo, "QRVRegData")
KOR_XML_TAG_DEF(AgentInfo, "AgentInfo")
KOR_XML_TAG_DEF(QRVHostInfo, "QRVHostInfo")
KOR_XML_TAG_DEF(NetworkIdentity, "NetworkIdentity")
KOR_XML_TAG_DEF(QRVProduct, "QRVProduct")
KOR_XML_TAG_DEF(QRVOS, "QRVOS")
KOR_XML_TAG_DEF(Processor, "Processor")
KOR_XML_TAG_DEF(Memory, "Memory")
KOR_XML_TAG_DEF(BIOS, "BIOS")
KOR_XML_TAG_DEF(Motherboard, "Motherboard")
KOR_XML_TAG_DEF(TpmDevice, "TpmDevice")
KOR_XML_TAG_DEF(DNSs, "DNSs")
KOR_XML_TAG_DEF(DNS, "DNS")
KOR_XML_TAG_DEF(WINSs, "WINSs")
KOR_XML_TAG_DEF(WINS, "WINS")
KOR_XML_TAG_DEF(DHCPServer, "DHCPServer")
KOR_XML_TAG_DEF(QRVProfile, "QRVProfile")
KOR_XML_TAG_DEF(QRVIDS, "QRVIDS")
KOR_XML_TAG_DEF(QRVUTC, "QRVUTC")
KOR_XML_TAG_DEF(QRVNICs, "QRVNICs")
KOR_XML_TAG_DEF(QRVNIC, "QRVNIC")
KOR_XML_TAG_DEF(CustomUserInfo, "CustomUserInfo")
KOR_XML_TAG_DEF(Tandem, "Tandem")
KOR_XML_TAG_DEF(Disk, "Disk")
KOR_XML_TAG_DEF(Firewall, "Firewall")
KOR_XML_TAG_DEF(PublicKey, "PublicKey")

#define A KOR_XML_A
KOR_XML_TABLE(RegistrationInfo, std::string) = {A(RegistrationInfo, NameSpace), KOR_XML_END};
// A type with members of two value types needs one table for each, which is why PreferredMode
// stands apart from the text attributes. Each table ends with KOR_XML_END. A member declared in
// the struct but missing from its table is not bound to an attribute.
KOR_XML_TABLE(AgentInfo, std::string) = {
    A(AgentInfo, DomainID),       A(AgentInfo, AgentType),      A(AgentInfo, AgentID),
    A(AgentInfo, LegacyAgentID),  A(AgentInfo, HardwareKey),    A(AgentInfo, UserDomain),
    A(AgentInfo, LoginUser),      A(AgentInfo, ComputerDomain), A(AgentInfo, ComputerName),
    A(AgentInfo, PreferredGroup), A(AgentInfo, SiteDomainName), A(AgentInfo, AgentPlatform),
    A(AgentInfo, KnownClientID),  A(AgentInfo, IsNPVDIClient),  KOR_XML_END};
KOR_XML_TABLE(AgentInfo, int) = {A(AgentInfo, PreferredMode), KOR_XML_END};
// The user attribute is spelled LogonUser here but LoginUser in AgentInfo. They are separate
// attributes of separate elements, so the spellings must not be made alike.
KOR_XML_TABLE(NetworkIdentity, std::string) = {A(NetworkIdentity, UserDomain), A(NetworkIdentity, LogonUser),
                                               A(NetworkIdentity, HostDomain), A(NetworkIdentity, HostName),
                                               A(NetworkIdentity, HostDesc),   KOR_XML_END};
KOR_XML_TABLE(QRVProduct, std::string) = {A(QRVProduct, Version), KOR_XML_END};
KOR_XML_TABLE(QRVOS, std::string) = {A(QRVOS, Version),         A(QRVOS, Desc),
                                     A(QRVOS, Kernel),          A(QRVOS, ServicePack),
                                     A(QRVOS, OsBitType),       A(QRVOS, OsBaseStringKey),
                                     A(QRVOS, OsFlavorStringKey), KOR_XML_END};
KOR_XML_TABLE(QRVOS, int) = {A(QRVOS, Type),        A(QRVOS, Language),    A(QRVOS, ServicePackMajor),
                             A(QRVOS, ServicePackMinor), A(QRVOS, BuildNumber), A(QRVOS, ProductType),
                             KOR_XML_END};
KOR_XML_TABLE(Processor, std::string) = {A(Processor, ProcessorType), KOR_XML_END};
KOR_XML_TABLE(Processor, int) = {A(Processor, ProcessorClock), A(Processor, ProcessorNum), KOR_XML_END};
// The value type must match the member type: Size and Free are Int64 and need the long long table.
// A count such as 4294967296 does not fit a 32-bit int, whose largest value is 2147483647.
KOR_XML_TABLE(Memory, long long) = {A(Memory, Size), A(Memory, Free), KOR_XML_END};
KOR_XML_TABLE(BIOS, std::string) = {A(BIOS, Version), A(BIOS, SerialNumber), A(BIOS, Manufacturer), A(BIOS, UUID),
                                    KOR_XML_END};
KOR_XML_TABLE(Motherboard, std::string) = {A(Motherboard, Manufacturer), KOR_XML_END};
KOR_XML_TABLE(TpmDevice, int) = {A(TpmDevice, Id), KOR_XML_END};
KOR_XML_TABLE(QRVProfile, std::string) = {A(QRVProfile, Version), A(QRVProfile, SerialNumber),
                                          A(QRVProfile, Checksum), KOR_XML_END};
KOR_XML_TABLE(QRVIDS, std::string) = {A(QRVIDS, Version), A(QRVIDS, SerialNumber), A(QRVIDS, Checksum),
                                      KOR_XML_END};
KOR_XML_TABLE(QRVUTC, int) = {A(QRVUTC, Bias), KOR_XML_END};
KOR_XML_TABLE(DNS, std::string) = {A(DNS, Address), KOR_XML_END};
KOR_XML_TABLE(WINS, std::string) = {A(WINS, Address), KOR_XML_END};
KOR_XML_TABLE(DHCPServer, std::string) = {A(DHCPServer, Address), KOR_XML_END};
KOR_XML_TABLE(QRVNIC, std::string) = {A(QRVNIC, Ip), A(QRVNIC, Mac), A(QRVNIC, Gateway), KOR_XML_END};
// SubnetMask is bound as a number, unlike the three text attributes of the same element above.
KOR_XML_TABLE(QRVNIC, int) = {A(QRVNIC, SubnetMask), KOR_XML_END};
KOR_XML_TABLE(CustomUserInfo, std::string) = {
    A(CustomUserInfo, FullName),         A(CustomUserInfo, Email),       A(CustomUserInfo, JobTitle),
    A(CustomUserInfo, Department),       A(CustomUserInfo, EmployeeNumber),
    A(CustomUserInfo, EmploymentStatus), A(CustomUserInfo, OfficePhone), A(CustomUserInfo, MobilePhone),
    A(CustomUserInfo, HomePhone),        KOR_XML_END};
KOR_XML_TABLE(Tandem, std::string) = {A(Tandem, Signature), KOR_XML_END};
KOR_XML_TABLE(Disk, std::string) = {A(Disk, Letter), KOR_XML_END};
KOR_XML_TABLE(Disk, long long) = {A(Disk, Size), A(Disk, Free), KOR_XML_END};
KOR_XML_TABLE(Firewall, int) = {A(Firewall, OnOff), A(Firewall, Installed), A(Firewall, Status), KOR_XML_END};
// The key text is left out of both PublicKey tables because it travels as element text.
KOR_XML_TABLE(PublicKey, std::string) = {A(PublicKey, Algorithm), KOR_XML_END};
KOR_XML_TABLE(PublicKey, int) = {A(PublicKey, KeySize), A(PublicKey, Updated), KOR_XML_END};
#undef A

}  // namespace util
