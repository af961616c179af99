// Two small server documents the link only reads: the global index (root
// "GlobalIndex", the group update provider list's fingerprint) and the
// protection-service information (root "OMTInfo", enrollment identity).
#pragma once

#include <string>

#include "comm/xml/binding.h"

namespace cve {

namespace globalIndex {
struct GupList : util::AttributeList<GupList, std::string> {
  bool exists = false;
  util::AttributeValue<std::string> FileName, Checksum, LastModifiedTime;
};
struct GlobalIndex {
  bool exists = false;
  GupList gupList;
};
void Visit(util::xmlVisitorHelpers::ConvertFromXML<GlobalIndex>& v);
}  // namespace globalIndex

namespace omtInfo {
struct Enrollment : util::AttributeList<Enrollment, std::string> {
  bool exists = false;
  util::AttributeValue<std::string> DeviceID, Password;
};
struct OMTInfo {
  bool exists = false;
  Enrollment enrollment;
};
void Visit(util::xmlVisitorHelpers::ConvertFromXML<OMTInfo>& v);
}  // namespace omtInfo

}  // namespace cve

namespace util {
KOR_XML_TAG(cve::globalIndex::GlobalIndex)
KOR_XML_TAG(cve::globalIndex::GupList)
KOR_XML_TAG(cve::omtInfo::OMTInfo)
KOR_XML_TAG(cve::omtInfo::Enrollment)
KOR_XML_ATTRS(cve::globalIndex::GupList, std::string)
KOR_XML_ATTRS(cve::omtInfo::Enrollment, std::string)
}  // namespace util
