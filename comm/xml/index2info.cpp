/*
 * Turns a GroupIndex document into its model and back by supplying what the generic routines of
 * binding.h look up: Visit overloads for nodes with children, element tags and attribute tables.
 * WriteElement and ReadElement handle a node's attributes from the tables and then call Visit,
 * which recurses through the child helpers. Leaf nodes such as Profile and File use the default
 * Visit templates.
 */
#include "comm/xml/index2info.h"

#include "comm/xml/tables.h"

namespace cve {

const char* const index2FileName = "Index2.xml";

namespace index2Info {

using namespace util::xmlVisitorHelpers;

// Engine has no attributes, so the default test would see only the flag and drop files added to a
// model built in code.
void Visit(NodeExists<Engine>& v) { v.result = v.node.exists || !v.node.files.empty(); }
// Asking the engine as well keeps nested content: one File in engine.files, with no flag set
// anywhere, makes both Engine and Tidefetch get written.
void Visit(NodeExists<Tidefetch>& v) {
  v.result = v.node.exists || !v.node.files.empty() || ShouldWrite(v.node.engine);
}

// The call order is the element order in the text. A FileManager for this model digests that text,
// so reordering these calls changes the digest of an unchanged model.
void Visit(ConvertToXML<Index2Info>& v) {
  WriteChild(v.node.profile, v.element);
  WriteChild(v.node.lsProfile, v.element);
  WriteChild(v.node.configFile, v.element);
  WriteChild(v.node.idsFile, v.element);
  WriteChild(v.node.kolinkFile, v.element);
  WriteChild(v.node.tidefetch, v.element);
}
void Visit(ConvertToXML<Tidefetch>& v) {
  WriteList(v.node.files, v.element);
  WriteChild(v.node.engine, v.element);
}
void Visit(ConvertToXML<Engine>& v) { WriteList(v.node.files, v.element); }

void Visit(ConvertFromXML<Index2Info>& v) {
  ReadChild(v.node.profile, v.element);
  ReadChild(v.node.lsProfile, v.element);
  ReadChild(v.node.configFile, v.element);
  ReadChild(v.node.idsFile, v.element);
  ReadChild(v.node.kolinkFile, v.element);
  ReadChild(v.node.tidefetch, v.element);
}
// ReadList appends, so reading into a model that already holds files would keep the old entries
// too; Convert therefore expects a fresh model.
void Visit(ConvertFromXML<Tidefetch>& v) {
  ReadList(v.node.files, v.element);
  ReadChild(v.node.engine, v.element);
}
void Visit(ConvertFromXML<Engine>& v) { ReadList(v.node.files, v.element); }

}  // namespace index2Info
}  // namespace cve

namespace util {

using namespace cve::index2Info;

// The root tag differs from the type name; Convert compares it with the document's root and throws
// on a mismatch.
KOR_XML_TAG_DEF(Index2Info, "GroupIndex")
KOR_XML_TAG_DEF(Profile, "Profile")
KOR_XML_TAG_DEF(LSProfile, "LSProfile")
KOR_XML_TAG_DEF(ConfigFile, "ConfigFile")
KOR_XML_TAG_DEF(IDSFile, "IDSFile")
KOR_XML_TAG_DEF(KolinkFile, "KolinkFile")
KOR_XML_TAG_DEF(Tidefetch, "Tidefetch")
KOR_XML_TAG_DEF(File, "File")
KOR_XML_TAG_DEF(Engine, "Engine")

KOR_XML_TABLE(Index2Info, std::string) = {KOR_XML_A(Index2Info, SiteID),        KOR_XML_A(Index2Info, ServerID),
                                          KOR_XML_A(Index2Info, GroupID),       KOR_XML_A(Index2Info, GroupCheckSum),
                                          KOR_XML_A(Index2Info, LastModifiedTime), KOR_XML_END};
// Row order is the order in which set attributes are written, and the end row stops the table
// walks, so it must stay last.
KOR_XML_TABLE(Profile, std::string) = {KOR_XML_A(Profile, Checksum), KOR_XML_A(Profile, SerialNumber),
                                       KOR_XML_A(Profile, LastModifiedTime), KOR_XML_A(Profile, DependsOn),
                                       KOR_XML_END};
KOR_XML_TABLE(LSProfile, std::string) = {KOR_XML_A(LSProfile, Checksum), KOR_XML_A(LSProfile, SerialNumber),
                                         KOR_XML_A(LSProfile, LastModifiedTime), KOR_XML_END};
KOR_XML_TABLE(ConfigFile, std::string) = {KOR_XML_A(ConfigFile, Checksum), KOR_XML_A(ConfigFile, LastModifiedTime),
                                          KOR_XML_END};
KOR_XML_TABLE(IDSFile, std::string) = {KOR_XML_A(IDSFile, Checksum), KOR_XML_A(IDSFile, LastModifiedTime),
                                       KOR_XML_END};
KOR_XML_TABLE(KolinkFile, std::string) = {KOR_XML_A(KolinkFile, Checksum), KOR_XML_A(KolinkFile, LastModifiedTime),
                                          KOR_XML_END};
KOR_XML_TABLE(File, std::string) = {KOR_XML_A(File, Checksum), KOR_XML_A(File, LastModifiedTime),
                                    KOR_XML_A(File, Moniker), KOR_XML_A(File, Seq), KOR_XML_END};
// File has a second table for its numbers. With the default order these are written before the
// strings, so DeltaFlag and FullSize come ahead of Checksum.
KOR_XML_TABLE(File, int) = {KOR_XML_A(File, DeltaFlag), KOR_XML_A(File, FullSize), KOR_XML_END};

}  // namespace util
