/*
 * Reads parameter values out of a command's XML with libxml2 and checks them. GetXPathValues does
 * the parsing and collects the text of the matching nodes; CancelTarget builds on it to decide
 * whether a cancel names one command, none, or something unusable. ParseVbinId works on a single
 * value without any XML.
 */
#include "scanbroker/broker/commands/xpathvalues.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstring>
#include <memory>

namespace sb {
namespace {

struct XmlDocFreeSb {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextFreeSb {
  void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFreeSb {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

}  // namespace

// Matches are appended, and the result only says whether values is non-empty, so callers should
// pass an empty vector. parsed separates a document without matches from one that could not be
// read.
bool GetXPathValues(const char* xml, const char* expression, std::vector<std::string>* values, bool* parsed) {
  if (parsed) *parsed = false;
  if (!xml || !expression || !values) return false;
  const size_t length = strlen(xml);
  // The limit also keeps the length within int for xmlReadMemory.
  if (length > 16u * 1024 * 1024) return false;
  // No network, no external entities: the command's text is the server's.
  std::unique_ptr<xmlDoc, XmlDocFreeSb> doc(
      xmlReadMemory(xml, static_cast<int>(length), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                        XML_PARSE_NOWARNING));
  if (!doc) return false;
  if (parsed) *parsed = true;
  std::unique_ptr<xmlXPathContext, XPathContextFreeSb> context(xmlXPathNewContext(doc.get()));
  if (!context) return !values->empty();
  // Declared after doc and therefore freed before it, as the node set points into the document.
  std::unique_ptr<xmlXPathObject, XPathObjectFreeSb> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context.get()));
  context.reset();
  if (result && result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNode* node = result->nodesetval->nodeTab[i];
      xmlChar* text = node ? xmlNodeListGetString(doc.get(), node->children, 1) : nullptr;
      // A matching node without text still adds an empty string, so the number of values equals
      // the number of matches.
      values->emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      if (text) xmlFree(text);
    }
  }
  return !values->empty();
}

bool ParseVbinId(const std::string& text, uint32_t* id) {
  // Ten digits cannot overflow the 64-bit sum, so the range test below is reliable: "4294967296"
  // passes here and is refused there, while "007" gives 7.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  if (id) *id = static_cast<uint32_t>(value);
  return true;
}

std::string CancelTarget(const char* xml, bool* valid) {
  std::vector<std::string> values;
  // A command without a document names no parameter: cancel every scan.
  if (!xml || !*xml) {
    *valid = true;
    return std::string();
  }
  bool parsed = false;
  // The return value is ignored because no match is a valid answer here: it yields an empty
  // target, meaning every scan.
  GetXPathValues(xml, kCancelGuidXPath, &values, &parsed);
  *valid = parsed && values.size() <= 1;
  return (*valid && values.size() == 1) ? values[0] : std::string();
}

}  // namespace sb
