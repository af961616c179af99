// CMIMELexer: the text engine's lexer for MIME messages. While the engine
// feeds it the container's bytes it recognises a main header block (known
// fields weighed as the identification strength asks, SMTP HELO/DATA
// lines, a DER-wrapped message); then a CMIMEParser walks the parts, which
// it extracts decoded and rewrites when the host replaces or deletes one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/engines/text/mimeparser.h"
#include "decomposer/engines/text/mimetokparser.h"
#include "decomposer/engines/text/mimetokparts.h"
#include "decomposer/engines/text/mimewarn.h"
#include "decomposer/engines/text/textlexer.h"

class CMIME;

// The header recogniser behind ScanByte, apart so tests and fuzzing can
// drive it alone.
class MIMEHeaderRecognizer {
 public:
  explicit MIMEHeaderRecognizer(uint32_t strength = 0) : strength_(strength) {}
  // Where warnings are recorded besides being counted (may be null).
  void SetWarnings(mimewarn::MIMEWarnings* warnings) { sink_ = warnings; }
  // Scan codes: 1 more, 3 recognised (the header block ended), 0 not mail.
  int32_t Feed(const uint8_t* data, size_t length, size_t* used);
  int32_t End();
  uint32_t messageStart() const { return messageStart_; }
  uint32_t messageEnd() const { return messageEnd_; }  // 0xFFFFFFFF: the container's end
  uint32_t known() const { return known_; }
  uint32_t unknown() const { return unknown_; }
  uint32_t score() const { return score_; }
  uint32_t warnings() const { return warnings_; }

 private:
  int32_t Line();
  void Warn(uint32_t code, uint32_t argument, const std::string& text);
  void Break(uint32_t style);
  int32_t Decide();
  int32_t DerByte(uint8_t c);

  uint32_t strength_;
  uint32_t offset_ = 0;
  std::string line_;
  uint32_t lineLength_ = 0;
  bool lastCR_ = false;
  bool headersSeen_ = false;
  bool inDer_ = false;
  bool derChecked_ = false;
  uint8_t window_[48] = {};
  uint32_t windowFill_ = 0;
  uint32_t messageStart_ = 0;
  uint32_t messageEnd_ = 0xFFFFFFFF;
  uint32_t known_ = 0, unknown_ = 0, score_ = 0, warnings_ = 0;
  uint64_t seenFields_[3] = {};  // first occurrences by keyword code
  mimewarn::MIMEWarnings* sink_ = nullptr;
  uint32_t lineNumber_ = 1;
  uint32_t style_ = 0;  // of the first line break: 1 CR, 2 LF, 3 CR LF
  bool lineBreakWarned_ = false;
};

class CMIMELexer : public ILexer {
 public:
  explicit CMIMELexer(uint32_t scanLimit);
  ~CMIMELexer() override;
  bool Init(TextContainerReader* reader, CTextEngine* engine, IDecomposerEx* decomposer,
            IDecContainerObjectEx* container) override;
  int32_t GetEngineInterface(void** out) override;
  int32_t ScanByte(uint8_t byte) override;
  int32_t ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) override;
  int32_t EndOfInput(uint32_t total) override;
  int32_t IdentifyDone(int32_t result) override;
  int32_t Finish() override;
  int32_t FirstPart(DecFile input, TextPartInfo* info) override;
  int32_t NextPart(TextPartInfo* info) override;
  int32_t SkipPart() override;
  int32_t ExtractPart(const char* path, DecFile input) override;
  int32_t ReplacePart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken) override;
  int32_t InsertPart(TextPartChange* change) override;
  int32_t DeletePart(TextPartChange* change) override;

  // The header edits a replacement makes, as literal marks (tests).
  const mimeparse::Part& current() const { return part_; }

  // The message's layout for CMIME: records in file order (0; 100 at the
  // end or on a failure; 101 out of memory).
  int32_t FirstPartRecord(mimeparse::StructureRecord* record);
  int32_t NextPartRecord(mimeparse::StructureRecord* record);
  // Bytes start..end of the container to path: true when whole.
  bool SaveRange(const char* path, uint32_t start, uint32_t end);
  // A body decoded by its transfer encoding (lexer results).
  int32_t ExtractRecord(const char* path, const mimeparse::StructureRecord& record);
  // Records the replacement of start..end by the file's content.
  bool RecordReplace(const char* file, uint32_t start, uint32_t end);
  std::string warningsPath() const { return warnings_ ? warnings_->path() : std::string(); }
  // The ".tok" work file of the token machine's records (empty before the
  // message was recognised) and the machine itself (null likewise).
  std::string tokensPath() const { return tokens_ ? tokens_->tokPath() : std::string(); }
  const mimetok::MIMETokenParser* tokens() const { return tokens_.get(); }

 private:
  int32_t Scan(const uint8_t* data, size_t length, size_t* used);
  int32_t Describe(TextPartInfo* info);
  const char* LineEnding() const;

  uint32_t scanLimit_;
  uint32_t fed_ = 0;
  bool found_ = false;
  MIMEHeaderRecognizer recognizer_;
  TextContainerReader* reader_ = nullptr;
  IDecContainerObjectEx* container_ = nullptr;
  std::unique_ptr<CMIME> mime_;
  std::unique_ptr<mimewarn::MIMEWarnings> warnings_;
  std::unique_ptr<mimeparse::CMIMEParser> parser_;
  mimeparse::Part part_;
  bool havePart_ = false;
  uint32_t containerEnd_ = 0xFFFFFFFF;
  uint32_t attachedBlocks_ = 0;  // header blocks given to the container so far
  bool walked_ = false;
  std::unique_ptr<mimeparse::CMIMEParser> recordWalker_;
  std::vector<mimeparse::StructureRecord> pending_;
  size_t pendingAt_ = 0;
  bool MessageRange(DecFile input, uint32_t* start, uint32_t* end);
  // Runs the tokenizer and token machine over the recognised message: -1
  // when the ".tok" file could not be written.
  int32_t RunTokenMachine();
  IDecomposerEx* decomposer_ = nullptr;
  std::unique_ptr<mimetok::MIMETokenParser> tokens_;
  // The parts as the token machine's records give them; the line walk
  // above still attaches the header blocks and reports warnings and the
  // secure-message kind, one part ahead of them.
  bool TokensUsable() const;
  int32_t TokenRecord(int32_t r, mimetok::TokLayout&& piece, mimeparse::StructureRecord* record);
  int32_t TokenStep(int32_t r, TextPartInfo* info);
  int32_t ReplaceTokenPart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken);
  void NoteTextBody(bool text);
  std::unique_ptr<mimetok::MIMETokenParts> tokParts_;
  mimetok::TokPart tokPart_;
  bool tokMode_ = false;
  bool walkerDone_ = false;
  uint32_t lineStyle_ = 0;
  bool disabled_ = false;  // a text body of a message being decomposed
};

// Builds the header text of a rewritten part (tests and fuzzing too):
// names lose control bytes, quotes and backslashes are escaped, non-ASCII
// goes into an RFC 2231 name*; a type that is not token/token becomes
// application/octet-stream.
std::string MIMEQuotedParameter(const std::string& attribute, const std::string& value);
std::string MIMESafeContentType(const std::string& type);
