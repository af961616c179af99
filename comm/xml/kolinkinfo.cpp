/*
 * Converts the ServerSettings document to and from its model and interprets a few of its values
 * for callers. The generic code of binding.h takes attributes from the tables at the end and
 * reaches children through the Visit overloads, which recurse from the root through CommConf down
 * to servers and certificates. The public helpers then compare mode and protocol without regard to
 * case and replace a heartbeat interval that is out of range. They read attribute values without
 * consulting isSet, so an absent attribute counts with the model's initial value.
 */
#include "comm/xml/kolinkinfo.h"

#include <cctype>
#include <locale>

#include "comm/xml/tables.h"

namespace cve {

const char* const kolinkFileName = "kolink.xml";
const char* const locationKolinkFileName = "Location-Kolink.xml";

namespace kolinkInfo {

using util::xmlVisitorHelpers::AnyAttributeSet;
using util::xmlVisitorHelpers::ReadChild;
using util::xmlVisitorHelpers::ReadList;
using util::xmlVisitorHelpers::ShouldWrite;
using util::xmlVisitorHelpers::WriteChild;
using util::xmlVisitorHelpers::WriteList;

// The default test covers the flag and the attributes; this overload adds the blocks, so a list
// filled in code is written even when nobody set exists.
void Visit(NodeExists<ServerList>& v) {
  v.result = v.node.exists || AnyAttributeSet(v.node) || !v.node.blocks.empty();
}

void Visit(NodeExists<ServerCertList>& v) {
  v.result = v.node.exists || AnyAttributeSet(v.node) || !v.node.certificates.empty();
}

// The question is passed down to each child, because WriteChild skips a node and everything below
// it on a false answer. A single block in serverList, with no flags set, makes ServerList and
// therefore CommConf get written.
void Visit(NodeExists<CommConf>& v) {
  const CommConf& c = v.node;
  v.result = c.exists || AnyAttributeSet(c) || ShouldWrite(c.agentCommunicationSetting) ||
             ShouldWrite(c.serverList) || ShouldWrite(c.serverCertList) || ShouldWrite(c.logSetting) ||
             ShouldWrite(c.registerClient);
}

// Call order fixes element order in the output, here and in the overload for CommConf. Changing it
// changes the text, and with it any digest taken of the serialised model.
void Visit(ConvertToXML<KolinkInfo>& v) {
  WriteChild(v.node.vpnEnforcer, v.element);
  WriteChild(v.node.commConf, v.element);
}

void Visit(ConvertToXML<CommConf>& v) {
  WriteChild(v.node.agentCommunicationSetting, v.element);
  WriteChild(v.node.serverList, v.element);
  WriteChild(v.node.serverCertList, v.element);
  WriteChild(v.node.logSetting, v.element);
  WriteChild(v.node.registerClient, v.element);
}

// WriteList ignores the flags of its entries, so a block without servers or attributes still
// produces an element.
void Visit(ConvertToXML<ServerList>& v) { WriteList(v.node.blocks, v.element); }
void Visit(ConvertToXML<ServerPriorityBlock>& v) { WriteList(v.node.servers, v.element); }
void Visit(ConvertToXML<ServerCertList>& v) { WriteList(v.node.certificates, v.element); }
// The certificate body is the element's text and not an attribute, so it has no table row and
// needs this overload and its reading counterpart.
void Visit(ConvertToXML<Certificate>& v) { v.element.SetTextContent(v.node.text); }

void Visit(ConvertFromXML<KolinkInfo>& v) {
  ReadChild(v.node.vpnEnforcer, v.element);
  ReadChild(v.node.commConf, v.element);
}

// ReadChild also visits a child whose element is missing: its attributes stay unset and exists
// stays false, so optional sections need no test here.
void Visit(ConvertFromXML<CommConf>& v) {
  ReadChild(v.node.agentCommunicationSetting, v.element);
  ReadChild(v.node.serverList, v.element);
  ReadChild(v.node.serverCertList, v.element);
  ReadChild(v.node.logSetting, v.element);
  ReadChild(v.node.registerClient, v.element);
}

// Entries are appended in document order, which keeps the sequence of blocks, and of servers
// within a block, through a load and save.
void Visit(ConvertFromXML<ServerList>& v) { ReadList(v.node.blocks, v.element); }
void Visit(ConvertFromXML<ServerPriorityBlock>& v) { ReadList(v.node.servers, v.element); }
void Visit(ConvertFromXML<ServerCertList>& v) { ReadList(v.node.certificates, v.element); }
void Visit(ConvertFromXML<Certificate>& v) {
  // ReadList passes only elements that are present, but ReadElement can also be given an empty
  // node; then the text keeps its earlier value.
  if (v.element) v.node.text = v.element.GetTextContent();
}

}  // namespace kolinkInfo

namespace {

const std::string kPush = "PUSH";
const std::string kPull = "PULL";
const std::string kHttp = "HTTP";

// Both sides are raised to upper case, so "Push" matches "PUSH". The length test comes first
// because the loop indexes both strings by the size of one; it also makes "HTTPS" differ from
// "HTTP".
bool EqualsNoCase(const std::string& text, const std::string& upper) {
  if (text.size() != upper.size()) return false;
  // A copy of the global locale, taken once for the whole loop. The locale form of toupper accepts
  // a plain char, whereas the C function is undefined for negative values other than EOF.
  const std::locale global;
  for (size_t i = 0; i < text.size(); ++i)
    if (std::toupper(text[i], global) != std::toupper(upper[i], global)) return false;
  return true;
}

// Both limits are inclusive, and a value outside them becomes the fallback, not the nearest limit:
// with a fallback of 300, 59 gives 300 and 60 stays 60, while 172801 gives 300 again.
int Clamp(int seconds, int fallback) { return seconds >= 60 && seconds <= 172800 ? seconds : fallback; }

}  // namespace

bool IsPushMode(const kolinkInfo::AgentCommunicationSetting& setting) {
  return EqualsNoCase(setting.CommunicationMode.value, kPush);
}

// Any other text, "HTTPS" included, answers false.
bool IsHttpProtocol(const kolinkInfo::Server& server) { return EqualsNoCase(server.Protocol.value, kHttp); }

int GetHeartbeatInterval(const kolinkInfo::AgentCommunicationSetting& setting) {
  // Only PULL selects the pull interval; every other mode text, even an unknown one, takes the
  // push interval. Mode "pull" with 30 seconds yields 300, and mode "push" with 30 seconds yields
  // 900.
  if (EqualsNoCase(setting.CommunicationMode.value, kPull)) return Clamp(setting.PullHeartbeatSeconds.value, 300);
  return Clamp(setting.PushHeartbeatSeconds.value, 900);
}

}  // namespace cve

namespace util {

using namespace cve::kolinkInfo;

// Tags are used both to create elements and to look them up. KolinkInfo is bound to
// "ServerSettings", so a document with another root is refused by Convert before anything is read.
KOR_XML_TAG_DEF(Certificate, "Certificate")
KOR_XML_TAG_DEF(ServerCertList, "ServerCertList")
KOR_XML_TAG_DEF(Server, "Server")
KOR_XML_TAG_DEF(ServerPriorityBlock, "ServerPriorityBlock")
KOR_XML_TAG_DEF(ServerList, "ServerList")
KOR_XML_TAG_DEF(LogSetting, "LogSetting")
KOR_XML_TAG_DEF(RegisterClient, "RegisterClient")
KOR_XML_TAG_DEF(AgentCommunicationSetting, "AgentCommunicationSetting")
KOR_XML_TAG_DEF(CommConf, "CommConf")
KOR_XML_TAG_DEF(VpnEnforcer, "VpnEnforcer")
KOR_XML_TAG_DEF(KolinkInfo, "ServerSettings")


KOR_XML_TABLE(KolinkInfo, std::string) = {KOR_XML_A(KolinkInfo, NameSpace), KOR_XML_A(KolinkInfo, DomainId), KOR_XML_END};
KOR_XML_TABLE(VpnEnforcer, std::string) = {KOR_XML_A(VpnEnforcer, NameSpace), KOR_XML_A(VpnEnforcer, HostId), KOR_XML_END};
// Types with numbers and strings have one table for each value type, and each needs its own end
// row, since the walk stops only there.
KOR_XML_TABLE(VpnEnforcer, int) = {KOR_XML_A(VpnEnforcer, UdpPortForEnforcer), KOR_XML_END};
KOR_XML_TABLE(CommConf, std::string) = {KOR_XML_A(CommConf, NameSpace), KOR_XML_END};
KOR_XML_TABLE(AgentCommunicationSetting, std::string) = {
    KOR_XML_A(AgentCommunicationSetting, NameSpace), KOR_XML_A(AgentCommunicationSetting, CommunicationMode),
    KOR_XML_A(AgentCommunicationSetting, Kcs), KOR_XML_END};
// Numbers are stored as read, without a range check. A PullHeartbeatSeconds of 30 is saved again
// as 30; only GetHeartbeatInterval replaces it.
KOR_XML_TABLE(AgentCommunicationSetting, int) = {
    KOR_XML_A(AgentCommunicationSetting, AlwaysConnect),
    KOR_XML_A(AgentCommunicationSetting, UploadLearnedApp),
    KOR_XML_A(AgentCommunicationSetting, PullHeartbeatSeconds),
    KOR_XML_A(AgentCommunicationSetting, PushHeartbeatSeconds),
    KOR_XML_A(AgentCommunicationSetting, UploadLogHeartbeatSeconds),
    KOR_XML_A(AgentCommunicationSetting, UploadOpStateHeartbeatSeconds),
    KOR_XML_A(AgentCommunicationSetting, UploadCmdStateHeartbeatSeconds),
    KOR_XML_A(AgentCommunicationSetting, HttpTimeoutSeconds),
    KOR_XML_A(AgentCommunicationSetting, DisableDownloadProfile),
    KOR_XML_A(AgentCommunicationSetting, FailWaitPeriod),
    KOR_XML_A(AgentCommunicationSetting, RandomizationAlways),
    KOR_XML_A(AgentCommunicationSetting, RandomizationRange),
    KOR_XML_A(AgentCommunicationSetting, RandomizationEnabled),
    KOR_XML_A(AgentCommunicationSetting, RememberCurrentGroup),
    KOR_XML_A(AgentCommunicationSetting, RememberCurrentPolicyMode),
    KOR_XML_A(AgentCommunicationSetting, EnableSubmissions),
    KOR_XML_A(AgentCommunicationSetting, EnableVelsparSubmissions),
    KOR_XML_A(AgentCommunicationSetting, EnableReputation),
    KOR_XML_A(AgentCommunicationSetting, LockEnableSubmissions),
    KOR_XML_A(AgentCommunicationSetting, LockEnableReputation),
    KOR_XML_A(AgentCommunicationSetting, LockEnableVelsparSubmissions),
    KOR_XML_A(AgentCommunicationSetting, AllowClientUploadCriticalEventImmediately),
    KOR_XML_END};
KOR_XML_TABLE(ServerList, std::string) = {KOR_XML_A(ServerList, NameSpace), KOR_XML_A(ServerList, Name), KOR_XML_END};
KOR_XML_TABLE(ServerPriorityBlock, std::string) = {KOR_XML_A(ServerPriorityBlock, NameSpace), KOR_XML_A(ServerPriorityBlock, Name),
                                           KOR_XML_END};
// Protocol is kept as the server spelled it, so saving does not alter its case; IsHttpProtocol
// does the case folding.
KOR_XML_TABLE(Server, std::string) = {KOR_XML_A(Server, NameSpace), KOR_XML_A(Server, Address), KOR_XML_A(Server, AddressIpv6),
                              KOR_XML_A(Server, Protocol),  KOR_XML_A(Server, CertName), KOR_XML_END};
KOR_XML_TABLE(Server, int) = {KOR_XML_A(Server, HttpPort), KOR_XML_A(Server, HttpsPort), KOR_XML_A(Server, HttpsVerifyCA),
                      KOR_XML_A(Server, VerifySignatures), KOR_XML_END};
KOR_XML_TABLE(ServerCertList, std::string) = {KOR_XML_A(ServerCertList, NameSpace), KOR_XML_END};
// The body of the certificate is missing here on purpose: the Visit overloads carry it as element
// text.
KOR_XML_TABLE(Certificate, std::string) = {KOR_XML_A(Certificate, NameSpace), KOR_XML_A(Certificate, Name), KOR_XML_END};
KOR_XML_TABLE(LogSetting, std::string) = {KOR_XML_A(LogSetting, NameSpace), KOR_XML_END};
KOR_XML_TABLE(LogSetting, int) = {KOR_XML_A(LogSetting, SendingLogAllowed), KOR_XML_A(LogSetting, MaxLogRecords),
                          KOR_XML_A(LogSetting, UploadSystemLog),   KOR_XML_A(LogSetting, UploadTrafficLog),
                          KOR_XML_A(LogSetting, UploadRawLog),      KOR_XML_A(LogSetting, UploadProcessLog),
                          KOR_XML_A(LogSetting, UploadSecurityLog), KOR_XML_END};
KOR_XML_TABLE(RegisterClient, std::string) = {KOR_XML_A(RegisterClient, NameSpace), KOR_XML_A(RegisterClient, PreferredGroup),
                                      KOR_XML_END};
KOR_XML_TABLE(RegisterClient, int) = {KOR_XML_A(RegisterClient, PreferredMode), KOR_XML_END};

}  // namespace util
