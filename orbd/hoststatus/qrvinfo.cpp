/*
 * Describes how the host status record becomes XML. The visitors write nested elements, and the
 * tables list each type's attributes by value type.
 */
#include "orbd/hoststatus/qrvinfo.h"

#include "comm/xml/tables.h"

namespace orb {

using namespace util::xmlVisitorHelpers;

// Items count as presence even when the flag was not set, so filling the list is enough.
void Visit(NodeExists<InstalledFeatures>& v) { v.result = v.node.exists || !v.node.items.empty(); }

void Visit(ConvertToXML<InstalledFeatures>& v) { WriteList(v.node.items, v.element); }

// The order of these calls is the order of the child elements.
void Visit(ConvertToXML<QRVInfo>& v) {
  WriteChild(v.node.agentHIInfo, v.element);
  WriteChild(v.node.hostInfo, v.element);
  WriteChild(v.node.installedFeatures, v.element);
}

}  // namespace orb

namespace util {

#define A KOR_XML_A
KOR_XML_TAG_DEF(orb::QRVInfo, "QRVInfo")
KOR_XML_TAG_DEF(orb::AgentHIInfo, "AgentHIInfo")
KOR_XML_TAG_DEF(orb::InstalledFeatures, "InstalledFeatures")
KOR_XML_TAG_DEF(orb::Feature, "Feature")
KOR_XML_TABLE(orb::QRVInfo, std::string) = {A(orb::QRVInfo, NameSpace), A(orb::QRVInfo, ComputerID),
                                            A(orb::QRVInfo, AgentID), A(orb::QRVInfo, HardwareKey), KOR_XML_END};
KOR_XML_TABLE(orb::AgentHIInfo, std::string) = {A(orb::AgentHIInfo, ReasonDescForFailure), KOR_XML_END};
// This type has both text and integer attributes, so it needs a table for each; a new attribute
// belongs in the one matching its value type, before the end marker.
KOR_XML_TABLE(orb::AgentHIInfo, int) = {A(orb::AgentHIInfo, Status), A(orb::AgentHIInfo, ReasonCode), KOR_XML_END};
KOR_XML_TABLE(orb::Feature, int) = {A(orb::Feature, Id), KOR_XML_END};
#undef A

}  // namespace util
