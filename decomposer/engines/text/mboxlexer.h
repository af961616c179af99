// CMBOXLexer and CMBOXParser: Unix mailbox files. The tokenizer watches
// line starts for "From " separator lines and cuts them into words; the
// parser checks each against the separator grammar (sender, weekday,
// month, day, time, optional zone words, year), recognises the mailbox at
// the first confirmed separator and records the offsets of every message.
// The messages are the children, extracted with CR LF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/core/scratch.h"
#include "decomposer/engines/text/textlexer.h"

class CMBOXParser {
 public:
  enum Event : uint32_t { kFrom = 0, kWord = 1, kLastWord = 2, kLineStart = 3, kSeparator = 4, kEnd = 5 };
  struct Message {
    uint32_t start;
    uint32_t end;        // inclusive
    uint32_t candidate;  // the start candidate its name shows
  };
  // The most messages listed; past it the listing stops (malformed).
  static constexpr uint32_t kMaxMessages = 4000000;

  // 1, 2 when the mailbox was just recognised, -1 a failure.
  int32_t OnToken(uint32_t type, const char* text, uint32_t length, uint32_t offset);
  const std::vector<Message>& messages() const { return messages_; }
  bool overflow() const { return overflow_; }
  static std::string MessageName(uint32_t candidate);

 private:
  enum State { kIdle, kSender, kAfterSender, kWeekday, kMonth, kDay, kTime, kZone1, kZone2, kYear, kInMessage };
  void Close();
  bool listing_ = false;
  State state_ = kIdle;
  bool open_ = false;
  bool pending_ = false;
  uint32_t messageEnd_ = 0;
  uint32_t messageStart_ = 0;
  uint32_t bodyEvents_ = 0;
  uint32_t startCandidate_ = 0;
  uint32_t closeCandidate_ = 0;
  uint32_t senderWords_ = 0;
  uint32_t yearWords_ = 0;
  bool overflow_ = false;
  std::vector<Message> messages_;
};

class CMBOXLexer : public ILexer, public decomposer::DecRecycled<CMBOXLexer> {
 public:
  explicit CMBOXLexer(uint32_t scanLimit);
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

  const CMBOXParser& parser() const { return parser_; }

  // The bytes a lexer of this container scans before a mailbox can be
  // ruled out on the scan threshold alone (option 1006; 0 none).
  static uint32_t Threshold(IDecomposerEx* decomposer);
  static uint32_t Threshold(const TextOptionCache& options);
  // Whether a lexer fed these first bytes of a text (from its start)
  // answers "not mine" among them without a "From " line in view: the
  // first line starts with a blank, or the line after it with neither 'F'
  // nor 'f', or the scan room (`room` bytes, TextScanRoom at the start)
  // ends first. *at is the index of the byte that answers. False when the
  // answer needs more of the text or the lexer's own reading.
  static bool TurnsAwayAt(const uint8_t* data, uint32_t size, uint32_t room, uint32_t* at);

  static constexpr uint32_t kTokenMax = 512;

 private:
  enum State { kLine, kAfterCR, kLineStart, kF, kFr, kFro, kFrom, kFromLine, kFromLineCR };
  int32_t Event(uint32_t type, bool withToken, uint32_t emptyOffset);
  int32_t Byte(uint8_t c);

  // The message extracted last (its index) had a LF without its CR, and
  // a CR LF pair: what ExtractPart gave the MIME reader had a CR added
  // before every LF of a message with no pair of its own, and a new copy
  // of that message goes back without them.
  int64_t extracted_ = -1;
  bool extractedBareLF_ = false;
  bool extractedCRLF_ = false;
  uint32_t scanLimit_;
  uint32_t threshold_ = 4096;
  uint32_t fed_ = 0;
  bool found_ = false;
  bool rejected_ = false;
  State state_ = kLineStart;
  // The token the parser gets at its event: a line start or a word of a
  // From line, never more than kTokenMax bytes.
  char token_[kTokenMax];
  uint32_t tokenLength_ = 0;
  uint32_t tokenOffset_ = 0;
  CMBOXParser parser_;
  TextContainerReader* reader_ = nullptr;
  DecFile input_ = nullptr;
  int64_t current_ = -1;
};
