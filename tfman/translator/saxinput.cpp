#include "tfman/translator/saxinput.h"

#include <libxml/parser.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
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

// libxml2 reports syntax errors through its generic error function when the
// handler has none; the input keeps the first message (cut to one line).
void OnParserError(void* user, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string message = buffer;
  size_t end = message.find_first_of("\r\n");
  if (end != std::string::npos) message.resize(end);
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

// Routes libxml2's generic errors of this thread to the input while a parse
// runs, and restores the previous route afterwards.
class ErrorRoute {
 public:
  explicit ErrorRoute(SaxInput* input) : oldContext_(xmlGenericErrorContext), oldFunc_(xmlGenericError) {
    xmlSetGenericErrorFunc(input, OnParserError);
  }
  ~ErrorRoute() { xmlSetGenericErrorFunc(oldContext_, oldFunc_); }
  ErrorRoute(const ErrorRoute&) = delete;
  ErrorRoute& operator=(const ErrorRoute&) = delete;

 private:
  void* oldContext_;
  xmlGenericErrorFunc oldFunc_;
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
  if (rc != 0) NoteSyntaxError("");
  return rc == 0 && !failed_;
}

bool LibXmlInput::ParseFile(const char* path) {
  ErrorRoute route(this);
  int rc = xmlSAXUserParseFile(SharedHandler(), this, path);
  if (rc != 0) NoteSyntaxError("");
  return rc == 0 && !failed_;
}

PT_NAMESPACE_END
