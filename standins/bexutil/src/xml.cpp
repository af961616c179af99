/*
 * Wraps libxml2 documents and nodes for reading, building and writing XML. An XMLDoc owns its tree
 * and frees it, while an XMLNode merely points into one and must not be used after the document or
 * that node is gone. XMLStream fills a document from text: it checks size and content, parses with
 * DOCTYPE refused, and hands the tree to Adopt only when every check has passed. Problems with the
 * input go to the error handler, if there is one, before RaiseXMLFailure throws.
 */
#include "bexutil/xml.h"

#include <libxml/parser.h>
#include <log4cpp/Category.hh>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "bexutil/logging.h"

namespace util {

namespace {

// The cap starts at 4 * 1048576 = 4194304 bytes. It is atomic because it may be changed while
// other threads parse.
std::atomic<size_t> maxDocumentBytes{4u << 20};

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The pointer is valid only as long as the string it came from, and libxml2 reads it up to the
// first NUL.
const xmlChar* X(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

class DefaultHandler : public XMLErrorHandler {
 public:
  void OnError(const std::string& reason) override {
    // Logging must be set up before the first message, or the category would have no appender to
    // write to.
    logging::LoggingEngine::CheckInit();
    static log4cpp::Category& category = log4cpp::Category::getInstance("util.xml");
    if (category.isPriorityEnabled(log4cpp::Priority::DEBUG))
      category.log(log4cpp::Priority::DEBUG, logging::ComposeLine(log4cpp::Priority::DEBUG, "XML refused: " + reason));
  }
};

// Parser state shared with the SAX hook that refuses a DOCTYPE.
struct ParseGuard {
  bool doctype = false;
};

// libxml2 calls this on meeting a DOCTYPE, before it reads the declarations inside. The flag lets
// Parse tell this stop from a syntax error; _private must already point to a ParseGuard.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  static_cast<ParseGuard*>(parser->_private)->doctype = true;
  xmlStopParser(parser);
}

struct ContextDeleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Strict decimal reader shared by the two integer getters.
bool ParseDecimal(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty()) return false;
  // Only a minus sign may come before the digits: "+5", " 5" and "-" are all refused, although
  // strtoll alone would take the first two.
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  // On overflow strtoll returns the nearest limit, which would pass the 64-bit range test, so
  // ERANGE is checked as well. On failure the output is left unchanged.
  if (errno == ERANGE || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

XMLErrorHandler* GetDefaultXMLErrorHandler() {
  // Built on first use and owned here, so callers must not delete it.
  static DefaultHandler handler;
  return &handler;
}

size_t MaxDocumentBytes() { return maxDocumentBytes.load(); }
void SetMaxDocumentBytes(size_t bytes) { maxDocumentBytes.store(bytes); }

// ---- XMLNode ----

XMLNode XMLNode::GetChild(const std::string& name) const {
  // An empty node gives an empty node back, so lookups can be chained and tested once at the end.
  if (!node_) return XMLNode();
  for (xmlNode* child = node_->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, X(name))) return XMLNode(child);
  return XMLNode();
}

// Looks only at later siblings, so GetChild followed by repeated GetNext with the same name visits
// each matching child once.
XMLNode XMLNode::GetNext(const std::string& name) const {
  if (!node_) return XMLNode();
  for (xmlNode* next = node_->next; next; next = next->next)
    if (next->type == XML_ELEMENT_NODE && xmlStrEqual(next->name, X(name))) return XMLNode(next);
  return XMLNode();
}

XMLNode XMLNode::AddChild(const std::string& name) {
  if (!node_) RaiseXMLFailure(XMLFailure::CannotCreateNode);
  xmlNode* child = xmlNewDocNode(node_->doc, nullptr, X(name), nullptr);
  if (!child) RaiseXMLFailure(XMLFailure::CannotCreateNode);
  if (!xmlAddChild(node_, child)) {
    // The tree owns the child only after a successful add, so a failed one must be freed here.
    xmlFreeNode(child);
    RaiseXMLFailure(XMLFailure::CannotCreateNode);
  }
  return XMLNode(child);
}

std::string XMLNode::GetName() const {
  if (!node_ || !node_->name) return std::string();
  return reinterpret_cast<const char*>(node_->name);
}

bool XMLNode::AttributeExists(const std::string& name) const {
  return node_ && xmlHasProp(node_, X(name)) != nullptr;
}

// Tells a missing attribute (false) from an empty one (true with empty text), which GetAttribute
// cannot do.
bool XMLNode::FindAttribute(const std::string& name, std::string& value) const {
  if (!node_) return false;
  xmlAttr* attribute = xmlHasProp(node_, X(name));
  if (!attribute) return false;
  // The common shape, one text child, is read in place.
  xmlNode* text = attribute->children;
  if (attribute->type == XML_ATTRIBUTE_NODE && text && !text->next && text->type == XML_TEXT_NODE && text->content) {
    value.assign(reinterpret_cast<const char*>(text->content));
    return true;
  }
  // Reached for an empty value, for a value split by entity references, or for a default declared
  // in a DTD; the library puts the text together.
  value = GetAttribute(name);
  return true;
}

std::string XMLNode::GetAttribute(const std::string& name) const {
  if (!node_) return std::string();
  // The library returns an allocated copy, which has to be released with xmlFree.
  xmlChar* value = xmlGetProp(node_, X(name));
  if (!value) return std::string();
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

int XMLNode::GetIntegerAttribute(const std::string& name) const {
  long long value = 0;
  // A missing attribute reads as empty text and so raises the same failure as a malformed one.
  // "2147483648" is refused too, being one above INT_MAX.
  if (!ParseDecimal(GetAttribute(name), INT_MIN, INT_MAX, value)) RaiseXMLFailure(XMLFailure::AttributeWrongType);
  return static_cast<int>(value);
}

long long XMLNode::GetInt64Attribute(const std::string& name) const {
  long long value = 0;
  if (!ParseDecimal(GetAttribute(name), LLONG_MIN, LLONG_MAX, value)) RaiseXMLFailure(XMLFailure::AttributeWrongType);
  return value;
}

void XMLNode::SetAttribute(const std::string& name, const std::string& value) {
  if (!node_) RaiseXMLFailure(XMLFailure::CannotCreateNode);
  // xmlSetProp keeps an existing attribute at its place and appends a new one.
  if (!xmlSetProp(node_, X(name), X(value))) RaiseXMLFailure(XMLFailure::CannotCreateNode);
}

void XMLNode::SetAttribute(const std::string& name, int value) { SetAttribute(name, std::to_string(value)); }
void XMLNode::SetAttribute(const std::string& name, long long value) { SetAttribute(name, std::to_string(value)); }

std::string XMLNode::GetTextContent() const {
  if (!node_) return std::string();
  // Collects the text of all descendants: <a>x<b>y</b></a> gives "xy".
  xmlChar* text = xmlNodeGetContent(node_);
  if (!text) return std::string();
  std::string out(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return out;
}

void XMLNode::SetTextContent(const std::string& text) {
  if (!node_) RaiseXMLFailure(XMLFailure::CannotCreateNode);
  // Drop the children, then add one literal text node: xmlNodeSetContent
  // would read "&..." in the text as entity references.
  xmlNodeSetContent(node_, nullptr);
  // Empty text leaves the element with no children at all.
  if (text.empty()) return;
  xmlNode* child = xmlNewDocTextLen(node_->doc, X(text), static_cast<int>(text.size()));
  if (!child) RaiseXMLFailure(XMLFailure::CannotCreateNode);
  if (!xmlAddChild(node_, child)) {
    xmlFreeNode(child);
    RaiseXMLFailure(XMLFailure::CannotCreateNode);
  }
}

// Frees the node with its whole subtree. Only this wrapper is cleared, so other XMLNode copies
// that point into the subtree must no longer be used.
void XMLNode::Delete() {
  if (!node_) return;
  xmlUnlinkNode(node_);
  xmlFreeNode(node_);
  node_ = nullptr;
}

// ---- XMLDoc ----

XMLDoc::XMLDoc() {
  InitLibrary();
  doc_ = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (!doc_) RaiseXMLFailure(XMLFailure::CannotCreateDoc);
}

XMLDoc::XMLDoc(xmlDoc* doc) : doc_(doc) {}

XMLDoc::~XMLDoc() {
  if (doc_) xmlFreeDoc(doc_);
}

// Takes ownership of the new tree and frees the old one, which ends the life of all nodes taken
// from it.
void XMLDoc::Adopt(xmlDoc* doc) {
  if (doc_) xmlFreeDoc(doc_);
  doc_ = doc;
}

XMLNode XMLDoc::SetRoot(const std::string& name) {
  xmlNode* root = xmlNewDocNode(doc_, nullptr, X(name), nullptr);
  if (!root) RaiseXMLFailure(XMLFailure::CannotCreateNode);
  xmlNode* old = xmlDocSetRootElement(doc_, root);
  // The replaced root is unlinked but not freed by the library, so nodes that point into it become
  // invalid here.
  if (old) xmlFreeNode(old);
  return XMLNode(root);
}

XMLNode XMLDoc::GetRoot() const { return XMLNode(xmlDocGetRootElement(doc_)); }

std::string XMLDoc::ToStream() const {
  xmlBufferPtr buffer = xmlBufferCreateSize(16384);
  if (!buffer) RaiseXMLFailure(XMLFailure::Unexpected);
  // Grow by doubling: the exact scheme reallocates on every write.
  xmlBufferSetAllocationScheme(buffer, XML_BUFFER_ALLOC_DOUBLEIT);
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT);
  if (!save) {
    xmlBufferFree(buffer);
    RaiseXMLFailure(XMLFailure::Unexpected);
  }
  long written = xmlSaveDoc(save, doc_);
  // Closing flushes the remaining output into the buffer, so it must come before the content is
  // read.
  xmlSaveClose(save);
  if (written < 0) {
    xmlBufferFree(buffer);
    RaiseXMLFailure(XMLFailure::Unexpected);
  }
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
  xmlBufferFree(buffer);
  return out;
}

// ---- XMLStream ----

XMLStream::XMLStream(const char* text, XMLErrorHandler* handler) {
  if (!text) RaiseXMLFailure(XMLFailure::CannotCreateDoc);
  // Look no further than one byte past the cap for the terminator.
  size_t limit = MaxDocumentBytes();
  // With a cap of 10 and a text of 50 characters this yields 11, enough for Parse to refuse it
  // without scanning the rest.
  Parse(text, strnlen(text, limit + 1), handler);
}

XMLStream::XMLStream(const char* text, size_t length, XMLErrorHandler* handler) {
  if (!text && length) RaiseXMLFailure(XMLFailure::CannotCreateDoc);
  // A null pointer with length 0 is passed on as empty text, so that it is refused through the
  // handler like any empty document.
  Parse(text ? text : "", length, handler);
}

void XMLStream::Parse(const char* text, size_t length, XMLErrorHandler* handler) {
  // Ends in a throw, so nothing after a call to it runs. That is why the tree is freed before each
  // call below.
  auto refuse = [handler](const std::string& reason) {
    if (handler) handler->OnError(reason);
    RaiseXMLFailure(XMLFailure::CannotCreateDoc);
  };
  if (length > MaxDocumentBytes()) refuse("document larger than " + std::to_string(MaxDocumentBytes()) + " bytes");
  if (length == 0) refuse("empty document");
  // libxml2 would stop at a NUL and accept what came before it; the bytes
  // checked must be the bytes stored.
  if (memchr(text, '\0', length)) refuse("NUL character inside the document");
  std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
  if (!context) RaiseXMLFailure(XMLFailure::Unexpected);
  ParseGuard guard;
  // The guard lives on this stack frame and is reached by the hook only during the read call
  // below.
  context->_private = &guard;
  context->sax->internalSubset = RefuseDoctype;
  context->sax->externalSubset = nullptr;
  // No XML_PARSE_NOENT (entities stay references), no DTD loading, no
  // network, no huge-document relaxations; errors are not printed.
  const int options =
      XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;
  xmlDoc* doc = xmlCtxtReadMemory(context.get(), text, static_cast<int>(length), nullptr, nullptr, options);
  // Tested before well-formedness: the hook stops the parser, and the result would otherwise be
  // reported as a malformed document.
  if (guard.doctype || (doc && (doc->intSubset || doc->extSubset))) {
    if (doc) xmlFreeDoc(doc);
    refuse("a DOCTYPE is not accepted");
  }
  if (!doc || !context->wellFormed) {
    if (doc) xmlFreeDoc(doc);
    // The error record belongs to the context, so its text is copied into the reason while the
    // context is still alive.
    const xmlError* error = xmlCtxtGetLastError(context.get());
    std::string reason = "malformed document";
    if (error) {
      reason += " at line " + std::to_string(error->line);
      if (error->message) reason += ": " + std::string(error->message);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    }
    refuse(reason);
  }
  if (!xmlDocGetRootElement(doc)) {
    xmlFreeDoc(doc);
    refuse("document without a root element");
  }
  // Reached only when all checks have passed, so a refused text never replaces the document held
  // so far.
  Adopt(doc);
}

}  // namespace util
