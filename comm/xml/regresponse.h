// The server's answer to a registration (root "QRVRegResult"): the identity
// it gives the agent and its version with the data handlers it announces.
// Stored as "registration.xml" in the data directory.
#pragma once

#include <string>
#include <vector>

#include "comm/xml/binding.h"

namespace cve {
namespace registrationResponseInfo {

using util::AttributeList;
using Str = util::AttributeValue<std::string>;
using Int = util::AttributeValue<int>;

// The child element with the identity, not the document root, which is RegistrationResponseInfo.
// NewAgent is an Int, not a bool, and AgentType is text, unlike the int agentType in records.h.
struct RegResult : AttributeList<RegResult, std::string>, AttributeList<RegResult, int> {
  bool exists = false;
  Str NameSpace, ComputerId, AgentId, AgentType, ClientId, GroupId, HashKey;
  Int PolicyMode, NewAgent;
};
// Holds attributes only, so it has no Visit overload. TechID and Version use different value
// types, which is why both bases are there.
struct DataHandler : AttributeList<DataHandler, std::string>, AttributeList<DataHandler, int> {
  bool exists = false;
  Str NameSpace, TechID;
  Int Version;
};
struct DataHandlerList : AttributeList<DataHandlerList, std::string> {
  bool exists = false;
  Str NameSpace;
  // Kept in vector order. A handler in here is enough to make the list, and with it
  // QRVServerVersionInfo, count as present even when exists is false on both.
  std::vector<DataHandler> handlers;
};
struct QRVServerVersionInfo : AttributeList<QRVServerVersionInfo, std::string> {
  bool exists = false;
  Str NameSpace, ProductVersion;
  DataHandlerList dataHandlerList;
};
// Both children are held by value, so they can be read without a null check even after a document
// that lacked them; an empty AgentId has to be handled by the caller.
struct RegistrationResponseInfo : AttributeList<RegistrationResponseInfo, std::string> {
  bool exists = false;
  Str NameSpace;
  RegResult regResult;
  QRVServerVersionInfo qrvServerVersionInfo;
};

using util::xmlVisitorHelpers::ConvertFromXML;
using util::xmlVisitorHelpers::ConvertToXML;
using util::xmlVisitorHelpers::NodeExists;

// The order of need runs inwards: the test for QRVServerVersionInfo asks about its
// DataHandlerList. Both overloads must be declared where the conversions are used.
void Visit(NodeExists<QRVServerVersionInfo>& v);
void Visit(NodeExists<DataHandlerList>& v);
void Visit(ConvertToXML<RegistrationResponseInfo>& v);
void Visit(ConvertToXML<QRVServerVersionInfo>& v);
void Visit(ConvertToXML<DataHandlerList>& v);
// Reading covers the same three types as writing, so a container added to one group needs its
// counterpart in the other.
void Visit(ConvertFromXML<RegistrationResponseInfo>& v);
void Visit(ConvertFromXML<QRVServerVersionInfo>& v);
void Visit(ConvertFromXML<DataHandlerList>& v);

}  // namespace registrationResponseInfo
}  // namespace cve

namespace util {
// Five structs give five tag lines, and the seven attribute lines match their AttributeList bases:
// RegResult and DataHandler have two each. The source file must define a tag or a table for every
// line here.
KOR_XML_TAG(cve::registrationResponseInfo::RegistrationResponseInfo)
KOR_XML_TAG(cve::registrationResponseInfo::RegResult)
KOR_XML_TAG(cve::registrationResponseInfo::QRVServerVersionInfo)
KOR_XML_TAG(cve::registrationResponseInfo::DataHandlerList)
KOR_XML_TAG(cve::registrationResponseInfo::DataHandler)
KOR_XML_ATTRS(cve::registrationResponseInfo::RegistrationResponseInfo, std::string)
KOR_XML_ATTRS(cve::registrationResponseInfo::RegResult, std::string)
KOR_XML_ATTRS(cve::registrationResponseInfo::RegResult, int)
KOR_XML_ATTRS(cve::registrationResponseInfo::QRVServerVersionInfo, std::string)
KOR_XML_ATTRS(cve::registrationResponseInfo::DataHandlerList, std::string)
KOR_XML_ATTRS(cve::registrationResponseInfo::DataHandler, std::string)
KOR_XML_ATTRS(cve::registrationResponseInfo::DataHandler, int)
}  // namespace util
