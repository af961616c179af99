// Pure look-ups over the generated element and value tables of one build
// (tables/policy_tables.txt, written out by tables/gen_tables.py).
#pragma once

#include <string>
#include <string_view>

#include "tfman/translator/ptbuild.h"

PT_NAMESPACE_BEGIN
namespace tables {

// Value types of attributes; -1 marks an attribute that is not a value.
enum ValueType { kBool = 0, kBinary = 1, kString = 2, kNumber = 3, kEnum = 4 };

struct MapPair {
  const char* text;         // attribute text; null ends the map
  const char* replacement;  // what stands for it in the key
};

struct KeyMacro {
  const char* attribute;  // the attribute whose text fills the macro
  const char* macro;      // the placeholder, e.g. "$ScanID$"
  bool hashed;            // filled with PathToId of the text
  const MapPair* map;     // optional value map
};

struct MacroList {
  const KeyMacro* items = nullptr;
  int count = 0;
};

struct ElementClass {
  bool known = false;
  int applyMode = -1;  // 0 for children that start as ADMIN
};

struct ElementKeyInfo {
  const char* keyTemplate = nullptr;
  MacroList macros;
  bool numbered = false;
};

struct AttributeClass {
  int valueIndex = -1;
  int type = -1;
  bool hasLock = false;
  bool hasApplyMode = false;
  int defaultApplyMode = -1;
};

struct SubKeyInfo {
  const char* subKey = nullptr;
  MacroList macros;
};

struct RegNameInfo {
  const char* name = nullptr;
  MacroList macros;
  bool numbered = false;
};

struct ListName {
  const char* name;
  bool numbered;
};

struct EnumItem {
  const char* name;
  const char* number;
};

extern const char* const kBuildName;

int ElementCount();
int ValueIndexCount();
int EnumerationCount();

int ElementIndex(std::string_view name);
const char* ElementName(int element);
ElementClass ClassifyElement(int parent, int element, int depth);
ElementKeyInfo ElementKey(int element);
bool IsTextElement(int element);
ListName ListValueName(int element);
// defaultApplyMode is the caller's value, kept unless the attribute has an
// ApplyMode companion (then 0).
AttributeClass ClassifyAttribute(const char* name, int element, int defaultApplyMode = -1);
bool IsSuppressedValue(int valueIndex);
SubKeyInfo ValueSubKey(int element, int valueIndex);
RegNameInfo ValueRegName(int element, int valueIndex);
bool EnumToNumber(int element, int valueIndex, std::string_view text, std::string* number);

}  // namespace tables
PT_NAMESPACE_END
