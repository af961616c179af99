// The server's index of one client group (root "GroupIndex"): digests of
// the policy profile, LAN-sensor profile, configuration, IDS and link
// settings files, and the content-update files. Stored as "Index2.xml" in
// the data directory.
#pragma once

#include <string>
#include <vector>

#include "comm/xml/binding.h"

namespace cve {

// The extern matters: a const at namespace scope otherwise has internal linkage, and the
// definition in the source file would not be visible elsewhere.
extern const char* const index2FileName;  // "Index2.xml"

namespace index2Info {

using util::AttributeList;
using Str = util::AttributeValue<std::string>;
using Int = util::AttributeValue<int>;

// The AttributeList base is what makes the generic code walk a table for this type. A member added
// here is neither read nor written until it also has a row in that table.
struct Profile : AttributeList<Profile, std::string> {
  // ReadChild sets this when the element is present, so an element without attributes still
  // survives a load and save.
  bool exists = false;
  // Fill these through Set: assigning value alone leaves isSet false and the attribute is not
  // written.
  Str Checksum, SerialNumber, LastModifiedTime, DependsOn;
};
struct LSProfile : AttributeList<LSProfile, std::string> {
  bool exists = false;
  Str Checksum, SerialNumber, LastModifiedTime;
};
struct ConfigFile : AttributeList<ConfigFile, std::string> {
  bool exists = false;
  Str Checksum, LastModifiedTime;
};
struct IDSFile : AttributeList<IDSFile, std::string> {
  bool exists = false;
  Str Checksum, LastModifiedTime;
};
struct KolinkFile : AttributeList<KolinkFile, std::string> {
  bool exists = false;
  Str Checksum, LastModifiedTime;
};
struct File : AttributeList<File, std::string>, AttributeList<File, int> {
  bool exists = false;
  Str Checksum, LastModifiedTime, Moniker, Seq;
  // An absent number stays 0 with isSet false, so only isSet tells it from an explicit 0.
  Int DeltaFlag, FullSize;
};
// Without an AttributeList base the attribute steps compile to nothing, and only the files are
// carried.
struct Engine {
  bool exists = false;
  std::vector<File> files;
};
struct Tidefetch {
  bool exists = false;
  std::vector<File> files;
  Engine engine;
};
struct Index2Info : AttributeList<Index2Info, std::string> {
  // Convert neither sets nor tests this flag on the root: the root element is written regardless,
  // and only ReadChild raises the flag, for children.
  bool exists = false;
  Str SiteID, ServerID, GroupID, GroupCheckSum, LastModifiedTime;
  Profile profile;
  LSProfile lsProfile;
  ConfigFile configFile;
  IDSFile idsFile;
  KolinkFile kolinkFile;
  Tidefetch tidefetch;
};

using util::xmlVisitorHelpers::ConvertFromXML;
using util::xmlVisitorHelpers::ConvertToXML;
using util::xmlVisitorHelpers::NodeExists;

// These must be visible wherever Convert is instantiated for this model; otherwise the default
// templates would be chosen and the children silently skipped. The root needs no NodeExists
// overload, because ShouldWrite is asked only about children.
void Visit(NodeExists<Tidefetch>& v);
void Visit(NodeExists<Engine>& v);
void Visit(ConvertToXML<Index2Info>& v);
void Visit(ConvertToXML<Tidefetch>& v);
void Visit(ConvertToXML<Engine>& v);
void Visit(ConvertFromXML<Index2Info>& v);
void Visit(ConvertFromXML<Tidefetch>& v);
void Visit(ConvertFromXML<Engine>& v);

}  // namespace index2Info
}  // namespace cve

namespace util {
KOR_XML_TAG(cve::index2Info::Index2Info)
KOR_XML_TAG(cve::index2Info::Profile)
KOR_XML_TAG(cve::index2Info::LSProfile)
KOR_XML_TAG(cve::index2Info::ConfigFile)
KOR_XML_TAG(cve::index2Info::IDSFile)
KOR_XML_TAG(cve::index2Info::KolinkFile)
KOR_XML_TAG(cve::index2Info::Tidefetch)
KOR_XML_TAG(cve::index2Info::File)
KOR_XML_TAG(cve::index2Info::Engine)
KOR_XML_ATTRS(cve::index2Info::Index2Info, std::string)
KOR_XML_ATTRS(cve::index2Info::Profile, std::string)
KOR_XML_ATTRS(cve::index2Info::LSProfile, std::string)
KOR_XML_ATTRS(cve::index2Info::ConfigFile, std::string)
KOR_XML_ATTRS(cve::index2Info::IDSFile, std::string)
KOR_XML_ATTRS(cve::index2Info::KolinkFile, std::string)
KOR_XML_ATTRS(cve::index2Info::File, std::string)
KOR_XML_ATTRS(cve::index2Info::File, int)
}  // namespace util
