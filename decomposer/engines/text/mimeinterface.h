// CMIME: the engine interface object the text engine attaches to a MIME
// container (CDecObj::SetEngineInterface), through which a host reaches
// the message's parts after the scan.
#pragma once

#include <cstdint>

class CMIMELexer;

class IMIME {
 public:
  virtual ~IMIME() = default;
};

class CMIME : public IMIME {
 public:
  CMIME() = default;
  void SetDocument(CMIMELexer* lexer) { lexer_ = lexer; }
  CMIMELexer* document() const { return lexer_; }

 private:
  CMIMELexer* lexer_ = nullptr;
};
