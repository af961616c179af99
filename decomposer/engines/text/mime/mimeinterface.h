// CMIME: the engine interface object the text engine attaches to a MIME
// container (CDecObj::SetEngineInterface), through which a host reaches
// the message's parts while the container is open: it finds a header
// block, the preamble or a body by kind and number, saves a part's bytes
// as they stand or decoded, and records a part's replacement for the
// container's rebuild.
#pragma once

#include <cstdint>
#include <string>

#include "decomposer/core/scratch.h"

class CMIMELexer;

// A part as CMIME hands it out (kinds of mimeparse: 1000 the message's
// own header block, 1001 preamble, 1002 header block, 1003 body).
struct MIMEPartRecord {
  uint32_t kind = 0;
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive; below start for an empty part
  uint32_t encoding = 51;
  std::string name, name2;
  uint32_t charset = 0;
};

// Results of the interface.
inline constexpr int32_t kMIMEDone = 0;
inline constexpr int32_t kMIMEExtracted = 1;
inline constexpr int32_t kMIMENotFirst = 3;
inline constexpr int32_t kMIMEFailed = 100;
inline constexpr int32_t kMIMENoMemory = 101;

class IMIME {
 public:
  virtual ~IMIME() = default;
  virtual int32_t GetStoredText1(char* buffer, uint32_t size) = 0;
  virtual int32_t GetStoredText2(char* buffer, uint32_t size) = 0;
  virtual int32_t FindPart(MIMEPartRecord* record, uint32_t kind, uint32_t n) = 0;
  virtual int32_t SavePartRaw(const char* path, uint32_t kind, uint32_t n) = 0;
  virtual int32_t ReplacePart(const char* file, uint32_t kind, uint32_t n) = 0;
  virtual int32_t ExtractPart(const char* path, uint32_t n) = 0;
};

class CMIME : public IMIME, public decomposer::DecRecycled<CMIME> {
 public:
  CMIME() = default;
  void SetDocument(CMIMELexer* lexer) { lexer_ = lexer; }
  CMIMELexer* document() const { return lexer_; }

  // The warnings work file's path, and the ".tok" work file's path (the
  // token machine's records of the recognised message).
  int32_t GetStoredText1(char* buffer, uint32_t size) override;
  int32_t GetStoredText2(char* buffer, uint32_t size) override;
  // 0 and the record; 3 for kind 1000 with n above 0; 100 past the last.
  int32_t FindPart(MIMEPartRecord* record, uint32_t kind, uint32_t n) override;
  // The part's bytes as they stand: 0, or 100 (nothing left behind).
  int32_t SavePartRaw(const char* path, uint32_t kind, uint32_t n) override;
  // The part's bytes are replaced by the file's, which the rebuild then
  // removes: 0 or 100.
  int32_t ReplacePart(const char* file, uint32_t kind, uint32_t n) override;
  // The n-th body decoded by its transfer encoding: 1, 100 or 101.
  int32_t ExtractPart(const char* path, uint32_t n) override;

 private:
  CMIMELexer* lexer_ = nullptr;
  uint16_t rebuildState_ = 0;  // 2 once an edit was recorded
};
