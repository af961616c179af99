// XML documents of the utility library, on libxml2's tree API.
//
// Parsing is hardened for documents that come from a network peer: no
// network access, no entity substitution, no DTD loading, and any DOCTYPE
// refused outright (no document of the link carries one, and refusing it
// before its declarations are read stops entity expansion attacks and
// external entities alike). Input above MaxDocumentBytes() and nesting
// deeper than libxml2's default limit are refused. Every refusal raises
// util::XMLCannotCreateDocException; the handler is told why, never the
// document's content.
//
// ToStream is deterministic: the declaration <?xml version="1.0"
// encoding="UTF-8"?>, UTF-8 text, two-space indentation, attributes in the
// order they were first set, so equal documents give equal bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlNode xmlNode;

namespace util {

// Told about each refused or malformed document.
class XMLErrorHandler {
 public:
  virtual ~XMLErrorHandler() = default;
  virtual void OnError(const std::string& reason) = 0;
};

// Logs the reason at DEBUG in the category "util.xml".
XMLErrorHandler* GetDefaultXMLErrorHandler();

// The largest document accepted, in bytes (default 4 MiB).
size_t MaxDocumentBytes();
void SetMaxDocumentBytes(size_t bytes);

class XMLDoc;

// A handle on one element; copies share the element. An empty handle is
// false, and every query on it answers "nothing".
class XMLNode {
 public:
  XMLNode() = default;
  explicit XMLNode(xmlNode* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }

  XMLNode GetChild(const std::string& name) const;
  XMLNode GetNext(const std::string& name) const;
  // Appends a new element after the existing children.
  XMLNode AddChild(const std::string& name);
  std::string GetName() const;

  bool AttributeExists(const std::string& name) const;
  std::string GetAttribute(const std::string& name) const;
  // AttributeExists and GetAttribute in one look-up.
  bool FindAttribute(const std::string& name, std::string& value) const;
  // Strict decimal: an optional minus sign and digits, within the type's
  // range; anything else raises XMLAttributeWrongTypeException.
  int GetIntegerAttribute(const std::string& name) const;
  long long GetInt64Attribute(const std::string& name) const;
  void SetAttribute(const std::string& name, const std::string& value);
  void SetAttribute(const std::string& name, const char* value) { SetAttribute(name, std::string(value)); }
  void SetAttribute(const std::string& name, int value);
  void SetAttribute(const std::string& name, long long value);

  std::string GetTextContent() const;
  // Takes the text literally (no entity references are interpreted).
  void SetTextContent(const std::string& text);
  // Removes the element with its subtree; the handle becomes empty.
  void Delete();

  xmlNode* raw() const { return node_; }

 private:
  xmlNode* node_ = nullptr;
};

// Owns one document.
class XMLDoc {
 public:
  XMLDoc(const XMLDoc&) = delete;
  XMLDoc& operator=(const XMLDoc&) = delete;
  virtual ~XMLDoc();

  // Replaces any root by a new empty element.
  XMLNode SetRoot(const std::string& name);
  XMLNode GetRoot() const;
  std::string ToStream() const;

 protected:
  XMLDoc();
  explicit XMLDoc(xmlDoc* doc);
  void Adopt(xmlDoc* doc);

 private:
  xmlDoc* doc_ = nullptr;
};

// A new, empty document.
class XMLNewDoc : public XMLDoc {
 public:
  XMLNewDoc() = default;
};

// A document parsed from text.
class XMLStream : public XMLDoc {
 public:
  // NUL-terminated text.
  XMLStream(const char* text, XMLErrorHandler* handler);
  // Exactly `length` bytes (a NUL inside is malformed input).
  XMLStream(const char* text, size_t length, XMLErrorHandler* handler);
  XMLDoc& GetDoc() { return *this; }
  const XMLDoc& GetDoc() const { return *this; }

 private:
  void Parse(const char* text, size_t length, XMLErrorHandler* handler);
};

}  // namespace util
