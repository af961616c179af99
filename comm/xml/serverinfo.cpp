/*
 * Maps two XML documents onto their structs. Each Visit goes from the root to its single child
 * element, whose values are attributes described by the tables below.
 */
#include "comm/xml/serverinfo.h"

#include "comm/xml/tables.h"

namespace cve {
namespace globalIndex {
void Visit(util::xmlVisitorHelpers::ConvertFromXML<GlobalIndex>& v) {
  util::xmlVisitorHelpers::ReadChild(v.node.gupList, v.element);
}
}  // namespace globalIndex
namespace omtInfo {
void Visit(util::xmlVisitorHelpers::ConvertFromXML<OMTInfo>& v) {
  util::xmlVisitorHelpers::ReadChild(v.node.enrollment, v.element);
}
}  // namespace omtInfo
}  // namespace cve

namespace util {

using cve::globalIndex::GlobalIndex;
using cve::globalIndex::GupList;
using cve::omtInfo::Enrollment;
using cve::omtInfo::OMTInfo;

KOR_XML_TAG_DEF(GlobalIndex, "GlobalIndex")
KOR_XML_TAG_DEF(GupList, "GupList")
KOR_XML_TAG_DEF(OMTInfo, "OMTInfo")
KOR_XML_TAG_DEF(Enrollment, "Enrollment")

KOR_XML_TABLE(GupList, std::string) = {KOR_XML_A(GupList, FileName), KOR_XML_A(GupList, Checksum),
                                       KOR_XML_A(GupList, LastModifiedTime), KOR_XML_END};
// KOR_XML_A takes the attribute name from the member name: DeviceID gives {&Enrollment::DeviceID,
// "DeviceID", 0}, so renaming a member changes the XML name. KOR_XML_END must stay last.
KOR_XML_TABLE(Enrollment, std::string) = {KOR_XML_A(Enrollment, DeviceID), KOR_XML_A(Enrollment, Password),
                                          KOR_XML_END};

}  // namespace util
