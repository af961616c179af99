// CHQXLexer: BinHex 4.0 text. Finds the banner line and the colon that
// opens the data, confirms the format by decoding the header, and offers
// the data fork and the resource fork as two children. A replaced or
// deleted fork has the whole section re-encoded at the close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/engines/text/binhex/hqxcodec.h"
#include "decomposer/engines/text/textlexer.h"

class CHQXLexer : public ILexer {
 public:
  explicit CHQXLexer(uint32_t scanLimit);
  ~CHQXLexer() override;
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

  // Whether a text could hold BinHex data: the lexer reads a header only
  // after the banner's characters in order, a line break and a colon after
  // nothing but blanks and breaks, where any other byte after that break
  // starts the banner over. Fed a text without them, the lexer answers
  // "more" to every byte up to its scan cap, "not mine" to the byte after
  // it and to the end of the input.
  static bool MayFind(const uint8_t* data, uint32_t size);
  // The same, given the last colon after a line break and blanks (0:
  // none), past which no data can open.
  static bool MayFindBefore(const uint8_t* data, uint32_t colon);
  // Whether data could open at the colon: the banner's last character on
  // the line whose break, and the blanks and breaks after it, lead to the
  // colon. Data opens only at such a colon after a line break, so a text
  // none of whose colons after a break may open holds no BinHex data.
  static bool MayOpenAt(const uint8_t* data, uint32_t colon);
  // The bytes the lexer takes before that "not mine" (0: no cap).
  static uint32_t ScanCap(IDecomposerEx* decomposer, uint32_t scanLimit);
  static uint32_t ScanCap(const TextOptionCache& options, uint32_t scanLimit);

 private:
  int32_t Byte(uint8_t c);
  int32_t Identify();
  int32_t FillInfo(uint32_t fork, TextPartInfo* info);
  int32_t RecordEdit(TextPartChange* change);
  void RemoveWork();
  void NoteContainerSize();

  uint32_t scanLimit_;
  static constexpr uint32_t kDefaultThreshold = 4096;
  uint32_t threshold_ = kDefaultThreshold;
  uint32_t fed_ = 0;
  bool found_ = false;
  bool dataStarted_ = false;
  bool colon_ = false;
  int state_ = 0;
  uint32_t banner_ = 0;
  std::string token_;
  std::unique_ptr<CHQXCodec> codec_;
  TextContainerReader* reader_ = nullptr;
  // Children.
  DecFile input_ = nullptr;
  uint32_t fork_ = 0;
  DECRESULT dataResult_ = 0, resourceResult_ = 0;
  std::string dataWork_, resourceWork_, repWork_;
  uint64_t dataStart_ = 0, dataEnd_ = 0;
  uint64_t containerSize_ = 0;
  IDecContainerObjectEx* container_ = nullptr;
};
