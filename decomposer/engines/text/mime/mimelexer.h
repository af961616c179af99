// CMIMELexer: the text engine's lexer for MIME messages. While the engine
// feeds it the container's bytes, the token machine reads the message
// (MIMEIdentifier): it recognises a main header block (known fields
// weighed as the identification strength asks, SMTP HELO/DATA lines, a
// DER-wrapped message) and records the parts, which the lexer then lists,
// extracts decoded and rewrites when the host replaces or deletes one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/core/scratch.h"
#include "decomposer/engines/text/mime/mimeidentify.h"
#include "decomposer/engines/text/mime/mimeparser.h"
#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/engines/text/mime/mimetokparts.h"
#include "decomposer/engines/text/mime/mimewarn.h"
#include "decomposer/engines/text/textlexer.h"
#include "decomposer/engines/text/textprobe.h"

class CMIME;

// One per text looked at: its memory is recycled (DecRecycled), as is that
// of the objects it makes for every text.
class CMIMELexer : public ILexer, public decomposer::DecRecycled<CMIMELexer> {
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
  bool TakeNestingCeiling() override;
  // Whether a lexer made for the container would answer "not mail" on
  // the first block, data[0..size) being the whole text (identification
  // as Init sets it up and ScanBlock starts it); the reader then makes
  // none, and notes the container's attributes initialized as
  // IdentifyDone would.
  // The colons are looked at in one pass with what the uuencode lexer
  // looks for (probe: made when the answer rests on the colons).
  static bool TurnsAwayWhole(const TextContainerReader* reader, const TextOptionCache& options,
                             IDecContainerObjectEx* container, uint32_t scanLimit, const uint8_t* data,
                             uint32_t size, TextProbe* probe);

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
  std::string tokensPath() const { return tokens() ? tokens()->tokPath() : std::string(); }
  const mimetok::MIMETokenParser* tokens() const { return ident_ ? ident_->parser() : nullptr; }

 private:
  int32_t Describe(TextPartInfo* info);
  const char* LineEnding() const;

  uint32_t scanLimit_;
  bool found_ = false;
  std::unique_ptr<MIMEIdentifier> ident_;
  TextContainerReader* reader_ = nullptr;
  IDecContainerObjectEx* container_ = nullptr;
  std::unique_ptr<CMIME> mime_;
  std::unique_ptr<mimewarn::MIMEWarnings> warnings_;
  std::unique_ptr<mimeparse::CMIMEParser> parser_;
  mimeparse::Part part_;
  bool havePart_ = false;
  uint32_t containerEnd_ = 0xFFFFFFFF;
  uint32_t attachedBlocks_ = 0;  // header blocks given to the container so far
  std::unique_ptr<mimeparse::CMIMEParser> recordWalker_;
  std::vector<mimeparse::StructureRecord> pending_;
  size_t pendingAt_ = 0;
  bool MessageRange(DecFile input, uint32_t* start, uint32_t* end);
  IDecomposerEx* decomposer_ = nullptr;
  // The parts as the token machine's records give them; the line walk
  // above serves only when the records could not be kept.
  bool TokensUsable() const;
  int32_t TokenRecord(int32_t r, mimetok::TokLayout&& piece, mimeparse::StructureRecord* record);
  int32_t TokenStep(int32_t r, TextPartInfo* info);
  int32_t ReplaceTokenPart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken);
  void NoteTextBody(bool text);
  bool LastPartStanding(uint32_t* delimiter, uint32_t* contentStart);
  // The delimiter lines of the parts removed so far.
  std::vector<uint32_t> removedDelimiters_;
  // Every delimiter line of each boundary asked about, read once: the input
  // does not change while it is walked, and a mailbox whose many parts are
  // removed would otherwise be read whole for each of them.
  struct DelimiterLine {
    uint32_t start = 0;
    bool closes = false;
  };
  DecFile delimitersOf_ = nullptr;
  std::map<std::string, std::vector<DelimiterLine>> delimiterLines_;
  const std::vector<DelimiterLine>* DelimiterLines(DecFile in, const std::string& marker);
  std::unique_ptr<mimetok::MIMETokenParts> tokParts_;
  mimetok::TokPart tokPart_;
  bool tokMode_ = false;
  bool walkerDone_ = false;
  uint32_t lineStyle_ = 0;
  bool disabled_ = false;  // a text body of a message being decomposed
  bool runs_ = true;       // byte mode runs over the block (ScanBlock)
  bool ceilingTaken_ = false;
};

// Builds the header text of a rewritten part (tests and fuzzing too):
// names lose control bytes, quotes and backslashes are escaped, non-ASCII
// goes into an RFC 2231 name*; a type that is not token/token becomes
// application/octet-stream.
std::string MIMEQuotedParameter(const std::string& attribute, const std::string& value);
std::string MIMESafeContentType(const std::string& type);
