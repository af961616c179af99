// The link settings document (root "ServerSettings"): servers in priority
// blocks, heartbeat mode and intervals, upload switches, trusted
// certificates and registration preferences. Kept as "kolink.xml" (group
// settings) and "Location-Kolink.xml" (location settings) in the
// configuration directory.
#pragma once

#include <string>
#include <vector>

#include "comm/xml/binding.h"

namespace cve {

// Declared extern because a const at namespace scope otherwise has internal linkage in C++. The
// definition has to see this declaration first, or it stays private to its own source file and
// users of the name fail to link.
extern const char* const kolinkFileName;          // "kolink.xml"
extern const char* const locationKolinkFileName;  // "Location-Kolink.xml"

namespace kolinkInfo {

using util::AttributeList;
using util::AttributeValue;
using Str = AttributeValue<std::string>;
using Int = AttributeValue<int>;

// The AttributeList base is repeated once per value type, here for the Str and the Int members. A
// type that gains its first Int member needs the second base as well as a matching KOR_XML_ATTRS
// line at the end of the header.
struct VpnEnforcer : AttributeList<VpnEnforcer, std::string>, AttributeList<VpnEnforcer, int> {
  bool exists = false;
  Str NameSpace, HostId;
  Int UdpPortForEnforcer;
};

struct AgentCommunicationSetting : AttributeList<AgentCommunicationSetting, std::string>,
                                   AttributeList<AgentCommunicationSetting, int> {
  bool exists = false;
  Str NameSpace;
  Int AlwaysConnect, UploadLearnedApp;
  // A default-built setting is in push mode. Case is ignored, so "push" counts too, while any
  // other text, empty included, means pull mode.
  Str CommunicationMode{"PUSH"};
  // The pull and push defaults equal the fallbacks of GetHeartbeatInterval, so keep the two in
  // step. An untouched setting gives 900. In pull mode with PullHeartbeatSeconds at 45 the result
  // is 300, because 45 lies below 60; the stored 45 stays, since the setting is passed by const
  // reference.
  Int PullHeartbeatSeconds{300}, PushHeartbeatSeconds{900}, UploadLogHeartbeatSeconds{300},
      UploadOpStateHeartbeatSeconds{300}, UploadCmdStateHeartbeatSeconds{300}, HttpTimeoutSeconds{30};
  Str Kcs;
  // Members with {1} start switched on and RandomizationRange starts at 300. Those without an
  // initializer, such as DisableDownloadProfile, take whatever a default-built Int holds.
  Int DisableDownloadProfile, FailWaitPeriod, RandomizationAlways, RandomizationRange{300},
      RandomizationEnabled{1}, RememberCurrentGroup{1}, RememberCurrentPolicyMode{1}, EnableSubmissions{1},
      EnableVelsparSubmissions{1}, EnableReputation{1}, LockEnableSubmissions, LockEnableReputation,
      LockEnableVelsparSubmissions, AllowClientUploadCriticalEventImmediately{1};
};

struct Server : AttributeList<Server, std::string>, AttributeList<Server, int> {
  bool exists = false;
  Str NameSpace, Address, AddressIpv6;
  // Both ports have a default whatever Protocol says: an entry that sets only Protocol to "HTTPS"
  // still holds 80 and 443, so the port has to be chosen by protocol.
  Int HttpPort{80}, HttpsPort{443};
  Str Protocol{"HTTP"};
  Int HttpsVerifyCA, VerifySignatures;
  Str CertName;
};

struct ServerPriorityBlock : AttributeList<ServerPriorityBlock, std::string> {
  bool exists = false;
  Str NameSpace, Name;
  // Position matters: HeartbeatStatus names a server by priorityBlockIndex and serverIndex and
  // leaves the address out of its comparison. Sorting or removing entries changes what a
  // remembered pair of indexes points to.
  std::vector<Server> servers;
};

struct ServerList : AttributeList<ServerList, std::string> {
  bool exists = false;
  Str NameSpace, Name;
  std::vector<ServerPriorityBlock> blocks;
};

struct Certificate : AttributeList<Certificate, std::string> {
  bool exists = false;
  // A plain string, not a Str, so it is no attribute. That is why Certificate has conversion
  // overloads below although it has no child elements.
  std::string text;
  Str NameSpace, Name;
};

struct ServerCertList : AttributeList<ServerCertList, std::string> {
  bool exists = false;
  Str NameSpace;
  std::vector<Certificate> certificates;
};

struct LogSetting : AttributeList<LogSetting, std::string>, AttributeList<LogSetting, int> {
  bool exists = false;
  Str NameSpace;
  Int SendingLogAllowed, MaxLogRecords, UploadSystemLog, UploadTrafficLog, UploadRawLog, UploadProcessLog,
      UploadSecurityLog;
};

struct RegisterClient : AttributeList<RegisterClient, std::string>, AttributeList<RegisterClient, int> {
  bool exists = false;
  Str NameSpace, PreferredGroup;
  Int PreferredMode;
};

struct CommConf : AttributeList<CommConf, std::string> {
  bool exists = false;
  Str NameSpace;
  // Children are held by value, so they need no null check, and copying a CommConf copies the
  // whole tree of blocks, servers and certificates.
  AgentCommunicationSetting agentCommunicationSetting;
  ServerList serverList;
  ServerCertList serverCertList;
  LogSetting logSetting;
  RegisterClient registerClient;
};

struct KolinkInfo : AttributeList<KolinkInfo, std::string> {
  bool exists = false;
  Str NameSpace, DomainId;
  VpnEnforcer vpnEnforcer;
  CommConf commConf;
};

using util::xmlVisitorHelpers::ConvertFromXML;
using util::xmlVisitorHelpers::ConvertToXML;
using util::xmlVisitorHelpers::NodeExists;

// The Visit overloads sit in the namespace of the node types because argument-dependent lookup
// also searches the namespaces of a template's type arguments. An unqualified Visit on
// NodeExists<CommConf> thus finds them from util too.
void Visit(NodeExists<CommConf>& v);
void Visit(NodeExists<ServerList>& v);
void Visit(NodeExists<ServerCertList>& v);
// Writing and reading cover the same six types. Server, VpnEnforcer, LogSetting, RegisterClient
// and AgentCommunicationSetting have no overload, as they hold nothing but attributes and the
// exists flag. Giving one of them a child element means adding a pair here.
void Visit(ConvertToXML<KolinkInfo>& v);
void Visit(ConvertToXML<CommConf>& v);
void Visit(ConvertToXML<ServerList>& v);
void Visit(ConvertToXML<ServerPriorityBlock>& v);
void Visit(ConvertToXML<ServerCertList>& v);
void Visit(ConvertToXML<Certificate>& v);
void Visit(ConvertFromXML<KolinkInfo>& v);
void Visit(ConvertFromXML<CommConf>& v);
void Visit(ConvertFromXML<ServerList>& v);
void Visit(ConvertFromXML<ServerPriorityBlock>& v);
void Visit(ConvertFromXML<ServerCertList>& v);
void Visit(ConvertFromXML<Certificate>& v);

}  // namespace kolinkInfo

// Push mode: CommunicationMode equals "PUSH" without regard to case.
bool IsPushMode(const kolinkInfo::AgentCommunicationSetting& setting);
// Protocol equals "HTTP" without regard to case.
bool IsHttpProtocol(const kolinkInfo::Server& server);
// Pull interval in pull mode (300 outside 60..172800), else the push
// interval (900 outside that range).
int GetHeartbeatInterval(const kolinkInfo::AgentCommunicationSetting& setting);

}  // namespace cve

namespace util {
// One tag line per struct, then one attribute line per AttributeList base: Server has two bases
// and so two attribute lines. The names are fully qualified because these lines stand in util,
// outside cve.
KOR_XML_TAG(cve::kolinkInfo::Certificate)
KOR_XML_TAG(cve::kolinkInfo::ServerCertList)
KOR_XML_TAG(cve::kolinkInfo::Server)
KOR_XML_TAG(cve::kolinkInfo::ServerPriorityBlock)
KOR_XML_TAG(cve::kolinkInfo::ServerList)
KOR_XML_TAG(cve::kolinkInfo::LogSetting)
KOR_XML_TAG(cve::kolinkInfo::RegisterClient)
KOR_XML_TAG(cve::kolinkInfo::AgentCommunicationSetting)
KOR_XML_TAG(cve::kolinkInfo::CommConf)
KOR_XML_TAG(cve::kolinkInfo::VpnEnforcer)
KOR_XML_TAG(cve::kolinkInfo::KolinkInfo)
KOR_XML_ATTRS(cve::kolinkInfo::KolinkInfo, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::VpnEnforcer, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::VpnEnforcer, int)
KOR_XML_ATTRS(cve::kolinkInfo::CommConf, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::AgentCommunicationSetting, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::AgentCommunicationSetting, int)
KOR_XML_ATTRS(cve::kolinkInfo::ServerList, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::ServerPriorityBlock, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::Server, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::Server, int)
KOR_XML_ATTRS(cve::kolinkInfo::ServerCertList, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::Certificate, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::LogSetting, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::LogSetting, int)
KOR_XML_ATTRS(cve::kolinkInfo::RegisterClient, std::string)
KOR_XML_ATTRS(cve::kolinkInfo::RegisterClient, int)
}  // namespace util
