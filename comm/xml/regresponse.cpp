/*
 * Converts the server's registration answer between its structs and XML elements. Both directions
 * run from RegistrationResponseInfo through QRVServerVersionInfo and DataHandlerList to the single
 * handlers, while RegResult and DataHandler hold only attributes and are covered by the tables at
 * the end. The two presence tests form a chain, so content deep in the list keeps the elements
 * around it.
 */
#include "comm/xml/regresponse.h"

#include "comm/xml/tables.h"

namespace cve {
namespace registrationResponseInfo {

using namespace util::xmlVisitorHelpers;

// Unlike the plain list wrappers of the request, this list has an attribute, so there are three
// ways to be present.
void Visit(NodeExists<DataHandlerList>& v) {
  v.result = v.node.exists || AnyAttributeSet(v.node) || !v.node.handlers.empty();
}
// Passes the question on to the child: with one handler in the list and no attribute set at either
// level, the list counts as present and so does this element around it.
void Visit(NodeExists<QRVServerVersionInfo>& v) {
  v.result = v.node.exists || AnyAttributeSet(v.node) || ShouldWrite(v.node.dataHandlerList);
}

void Visit(ConvertToXML<RegistrationResponseInfo>& v) {
  WriteChild(v.node.regResult, v.element);
  WriteChild(v.node.qrvServerVersionInfo, v.element);
}
void Visit(ConvertToXML<QRVServerVersionInfo>& v) { WriteChild(v.node.dataHandlerList, v.element); }
void Visit(ConvertToXML<DataHandlerList>& v) { WriteList(v.node.handlers, v.element); }

// Reads the same two children as the writer; a new child must be added to both.
void Visit(ConvertFromXML<RegistrationResponseInfo>& v) {
  ReadChild(v.node.regResult, v.element);
  ReadChild(v.node.qrvServerVersionInfo, v.element);
}
void Visit(ConvertFromXML<QRVServerVersionInfo>& v) { ReadChild(v.node.dataHandlerList, v.element); }
void Visit(ConvertFromXML<DataHandlerList>& v) { ReadList(v.node.handlers, v.element); }

}  // namespace registrationResponseInfo
}  // namespace cve

namespace util {

using namespace cve::registrationResponseInfo;

// The root tag QRVRegResult and its child RegResult differ only by the prefix and must not be
// swapped.
KOR_XML_TAG_DEF(RegistrationResponseInfo, "QRVRegResult")
KOR_XML_TAG_DEF(RegResult, "RegResult")
KOR_XML_TAG_DEF(QRVServerVersionInfo, "QRVServerVersionInfo")
KOR_XML_TAG_DEF(DataHandlerList, "DataHandlerList")
KOR_XML_TAG_DEF(DataHandler, "DataHandler")

#define A KOR_XML_A
KOR_XML_TABLE(RegistrationResponseInfo, std::string) = {A(RegistrationResponseInfo, NameSpace), KOR_XML_END};
KOR_XML_TABLE(RegResult, std::string) = {A(RegResult, NameSpace), A(RegResult, ComputerId), A(RegResult, AgentId),
                                         A(RegResult, AgentType), A(RegResult, ClientId),   A(RegResult, GroupId),
                                         A(RegResult, HashKey),   KOR_XML_END};
// PolicyMode and NewAgent are the numeric members of RegResult; the identifiers, and AgentType
// too, are in the text table above.
KOR_XML_TABLE(RegResult, int) = {A(RegResult, PolicyMode), A(RegResult, NewAgent), KOR_XML_END};
KOR_XML_TABLE(QRVServerVersionInfo, std::string) = {A(QRVServerVersionInfo, NameSpace),
                                                    A(QRVServerVersionInfo, ProductVersion), KOR_XML_END};
KOR_XML_TABLE(DataHandlerList, std::string) = {A(DataHandlerList, NameSpace), KOR_XML_END};
KOR_XML_TABLE(DataHandler, std::string) = {A(DataHandler, NameSpace), A(DataHandler, TechID), KOR_XML_END};
// A handler's Version is a number, whereas ProductVersion of the server is text.
KOR_XML_TABLE(DataHandler, int) = {A(DataHandler, Version), KOR_XML_END};
#undef A

}  // namespace util
