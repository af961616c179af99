#include "tfman/translator/saxinput.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>
#include <fstream>

PT_NAMESPACE_BEGIN
namespace {

void OnStart(void* user, const xmlChar* name, const xmlChar** attributes) {
  static_cast<SaxInput*>(user)->ForwardStart(reinterpret_cast<const char*>(name),
                                             reinterpret_cast<const char**>(attributes));
}

void OnEnd(void* user, const xmlChar*) { static_cast<SaxInput*>(user)->ForwardEnd(); }

void OnCharacters(void* user, const xmlChar* bytes, int count) {
  static_cast<SaxInput*>(user)->ForwardCharacters(reinterpret_cast<const char*>(bytes), count);
}

// libxml2 hands its parse errors to the structured error function of the
// thread when the handler has none; the input keeps the first message.
void OnParserError(void* user, xmlErrorPtr error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "";
  size_t end = message.find_first_of("\r\n");
  if (end != std::string::npos) message.resize(end);
  if (error != nullptr && error->line > 0) message += " (line " + std::to_string(error->line) + ")";
  static_cast<SaxInput*>(user)->NoteSyntaxError(message);
}

xmlSAXHandler* SharedHandler() {
  // Only start element, end element and characters are set; "initialized"
  // stays 1 (the classic handler without the SAX2 marker).
  static xmlSAXHandler handler = [] {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.startElement = OnStart;
    h.endElement = OnEnd;
    h.characters = OnCharacters;
    h.initialized = 1;
    return h;
  }();
  return &handler;
}

// While a parse runs on this thread: libxml2's errors go to the input, and
// the predefined entities of attribute values are replaced ("&amp;" reaches
// the engine as "&", not as "&#38;"). Both settings are restored afterwards.
// Declared entities stay unknown either way: the handler records no
// declarations, so a reference to one is an error, never an expansion.
class ErrorRoute {
 public:
  explicit ErrorRoute(SaxInput* input)
      : oldContext_(xmlStructuredErrorContext),
        oldFunc_(xmlStructuredError),
        oldSubstitute_(xmlSubstituteEntitiesDefault(1)) {
    xmlSetStructuredErrorFunc(input, OnParserError);
  }
  ~ErrorRoute() {
    xmlSetStructuredErrorFunc(oldContext_, oldFunc_);
    xmlSubstituteEntitiesDefault(oldSubstitute_);
  }
  ErrorRoute(const ErrorRoute&) = delete;
  ErrorRoute& operator=(const ErrorRoute&) = delete;

 private:
  void* oldContext_;
  xmlStructuredErrorFunc oldFunc_;
  int oldSubstitute_;
};

}  // namespace

void SaxInput::ForwardStart(const char* name, const char** attributes) {
  if (failed_) return;
  failed_ = sink_->StartElement(name, attributes);
}

void SaxInput::ForwardEnd() {
  if (failed_) return;
  failed_ = sink_->EndElement();
}

void SaxInput::ForwardCharacters(const char* bytes, int count) {
  if (failed_) return;
  failed_ = sink_->Characters(bytes, count);
}

void SaxInput::NoteSyntaxError(const std::string& message) {
  if (syntaxError_.empty()) syntaxError_ = message.empty() ? "syntax error" : message;
}

bool SaxInput::ParseString(const char* text) { return ParseMemory(text, std::strlen(text)); }

bool SaxInput::ParseFile(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    text += line;
    text += '\n';
  }
  return ParseString(text.c_str());
}

LibXmlInput::LibXmlInput(XMLtoGRC* sink) : SaxInput(sink) { SharedHandler(); }

bool LibXmlInput::ParseMemory(const char* buffer, size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) {
    NoteSyntaxError("document too large");
    return false;
  }
  ErrorRoute route(this);
  int rc = xmlSAXUserParseMemory(SharedHandler(), this, buffer, static_cast<int>(length));
  if (rc != 0) NoteSyntaxError(length == 0 ? "empty document" : "");
  return rc == 0 && !failed_;
}

bool LibXmlInput::ParseFile(const char* path) {
  ErrorRoute route(this);
  int rc = xmlSAXUserParseFile(SharedHandler(), this, path);
  if (rc != 0) NoteSyntaxError("");
  return rc == 0 && !failed_;
}

PT_NAMESPACE_END
