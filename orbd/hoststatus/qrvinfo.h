// The host status record "QRVInfo" that orbd uploads as the op-state
// document "BEX": who the agent is, the host information of the
// registration model, the profile in force, the installed features and the
// disk of the installation. Nodes follow the link library's XML binding.
#pragma once

#include <string>
#include <vector>

#include "comm/xml/binding.h"
#include "comm/xml/registrationinfo.h"

namespace orb {

using QRVStr = util::AttributeValue<std::string>;
using QRVInt = util::AttributeValue<int>;

struct AgentHIInfo : util::AttributeList<AgentHIInfo, std::string>, util::AttributeList<AgentHIInfo, int> {
  AgentHIInfo() {
    Status.Set(3);
    ReasonCode.Set(105);
    ReasonDescForFailure.Set("");
  }
  bool exists = false;
  QRVInt Status, ReasonCode;
  QRVStr ReasonDescForFailure;
};

struct Feature : util::AttributeList<Feature, int> {
  explicit Feature(int id) { Id.Set(id); }
  bool exists = false;
  QRVInt Id;
};

struct InstalledFeatures {
  bool exists = false;
  std::vector<Feature> items;
};

struct QRVInfo : util::AttributeList<QRVInfo, std::string> {
  QRVInfo() { NameSpace.Set("rpc"); }
  bool exists = false;
  QRVStr NameSpace, ComputerID, AgentID, HardwareKey;
  AgentHIInfo agentHIInfo;
  cve::registrationInfo::QRVHostInfo hostInfo;
  InstalledFeatures installedFeatures;
};

void Visit(util::xmlVisitorHelpers::NodeExists<InstalledFeatures>& v);
void Visit(util::xmlVisitorHelpers::ConvertToXML<InstalledFeatures>& v);
void Visit(util::xmlVisitorHelpers::ConvertToXML<QRVInfo>& v);

}  // namespace orb

namespace util {
KOR_XML_TAG(orb::QRVInfo)
KOR_XML_TAG(orb::AgentHIInfo)
KOR_XML_TAG(orb::InstalledFeatures)
KOR_XML_TAG(orb::Feature)
KOR_XML_ATTRS(orb::QRVInfo, std::string)
KOR_XML_ATTRS(orb::AgentHIInfo, std::string)
KOR_XML_ATTRS(orb::AgentHIInfo, int)
KOR_XML_ATTRS(orb::Feature, int)
}  // namespace util
