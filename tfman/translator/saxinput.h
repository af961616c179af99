// SAX front end of the engine: libxml2's classic (SAX1) parser with only the
// start element, end element and characters callbacks, so no entity, DTD or
// external resource is ever resolved on the document's behalf. The first
// true ("stop") from the engine ends the events it gets.
#pragma once

#include <cstddef>
#include <string>

#include "tfman/translator/xmltogrc.h"

PT_NAMESPACE_BEGIN

class SaxInput {
 public:
  explicit SaxInput(XMLtoGRC* sink) : sink_(sink) {}
  virtual ~SaxInput() = default;
  SaxInput(const SaxInput&) = delete;
  SaxInput& operator=(const SaxInput&) = delete;

  // Reads the file line by line (a zero byte ends the text) and parses it.
  virtual bool ParseFile(const char* path);
  virtual bool ParseString(const char* text);
  virtual bool ParseMemory(const char* buffer, size_t length) = 0;

  // The parser's first message when the document was not well-formed.
  const std::string& SyntaxError() const { return syntaxError_; }

  void ForwardStart(const char* name, const char** attributes);
  void ForwardEnd();
  void ForwardCharacters(const char* bytes, int count);
  void NoteSyntaxError(const std::string& message);

 protected:
  bool failed_ = false;
  std::string syntaxError_;

 private:
  XMLtoGRC* sink_;
};

class LibXmlInput : public SaxInput {
 public:
  explicit LibXmlInput(XMLtoGRC* sink);
  bool ParseFile(const char* path) override;
  bool ParseMemory(const char* buffer, size_t length) override;
};

PT_NAMESPACE_END
