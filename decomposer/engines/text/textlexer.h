// The contract between the text container engine and its format lexers
// (MIME, mailbox, and later uuencode and BinHex): the part description a
// lexer fills, the change record the engine hands back when the host edited
// a part, and ILexer itself. A lexer is first fed the container's bytes to
// decide whether the container is its format, then enumerates, extracts
// and edits the parts it found.
#pragma once

#include <cstdint>
#include <cstring>

#include "decomposer/io/fileops.h"

class TextOptionCache;

class IDecomposerEx;
class IDecContainerObjectEx;
class CTextEngine;
class TextContainerReader;

// Container kinds, which are also the content types the engine takes.
inline constexpr uint32_t kTextKindMIME = 15;
inline constexpr uint32_t kTextKindUUE = 23;
inline constexpr uint32_t kTextKindBinHex = 8;
inline constexpr uint32_t kTextKindMBOX = 40;
inline constexpr uint32_t kTextKindPlain = 33;

// Scan codes of ScanByte, ScanBlock and EndOfInput.
inline constexpr int32_t kScanNotMine = 0;
inline constexpr int32_t kScanMore = 1;
inline constexpr int32_t kScanFound = 2;
inline constexpr int32_t kScanFoundDone = 3;
inline constexpr int32_t kScanError = -1;

// The lexers' small results.
inline constexpr int32_t kLexOk = 1;
inline constexpr int32_t kLexFailed = -1;
inline constexpr int32_t kLexCancelled = -2;
inline constexpr int32_t kLexSizeLimit = -3;
inline constexpr int32_t kLexEncrypted = -4;
inline constexpr int32_t kLexRatio = -5;
inline constexpr int32_t kLexNoMemory = -6;

inline constexpr uint32_t kTextSizeUnknown = 0xFFFFFFFF;

// Filled by FirstPart and NextPart; the two texts are the lexer's
// allocations (new[]), which the engine frees after each part.
struct TextPartInfo {
  char* name = nullptr;
  char* name2 = nullptr;
  uint32_t nameCharset = 0;
  uint32_t compressedSize = kTextSizeUnknown;
  uint32_t uncompressedSize = kTextSizeUnknown;
  uint32_t partKind = 0;
  uint32_t attributes = 0;
  uint32_t attributeType = 0;
  uint32_t year = 1980, month = 1, day = 1;
  uint32_t hour = 0, minute = 0, second = 0, millisecond = 0;
  // Where the part's own header block lies: it begins at or after
  // headerFrom (the delimiter line, 0 for the main header) and before
  // bodyStart. A lexer without header blocks leaves headerKnown unset.
  bool headerKnown = false;
  uint32_t headerFrom = 0;
  uint32_t bodyStart = 0;
};

struct TextPartChange {
  uint8_t newName = 0;
  uint8_t useAsIs = 0;
  const char* dataFile = nullptr;
  const char* name = nullptr;
  const char* contentType = nullptr;
  const char* literal = nullptr;  // set: the text itself is the new content
  uint32_t literalLength = 0;
  uint32_t partKind = 0;
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  uint32_t attributes = 0;
  uint32_t start = 0;  // first byte of the container the edit covers
  uint32_t end = 0;    // last byte; start - 1 covers none (an insertion)
};

class ILexer;

// ScanBlock for a lexer that reads one byte at a time: feeds ScanByte until
// it answers other than "more" or the block ends, leaving position, left and
// count where the engine's own advance by one expects them.
int32_t ScanBlockByteByByte(ILexer& lexer, const uint8_t* block, uint32_t* left, uint32_t* position,
                            uint32_t* count);

// How many bytes a lexer that has found nothing yet may still take before
// its scan limit or threshold (either 0: none) ends the scan.
inline uint32_t TextScanRoom(bool found, uint32_t fed, uint32_t scanLimit, uint32_t threshold) {
  if (found) return UINT32_MAX;
  uint32_t cap = UINT32_MAX;
  if (scanLimit && scanLimit < cap) cap = scanLimit;
  if (threshold && threshold < cap) cap = threshold;
  return fed < cap ? cap - fed : 0;
}

// The first index in [from, stop) of a CR or LF, or stop.
inline uint32_t TextFindBreak(const uint8_t* bytes, uint32_t from, uint32_t stop) {
  if (from >= stop) return stop;
  const void* lf = memchr(bytes + from, '\n', stop - from);
  const uint32_t end = lf ? uint32_t(static_cast<const uint8_t*>(lf) - bytes) : stop;
  if (end == from) return end;
  const void* cr = memchr(bytes + from, '\r', end - from);
  return cr ? uint32_t(static_cast<const uint8_t*>(cr) - bytes) : end;
}

// The bytes a lexer that never finds its format takes before its scan
// limit or threshold (either 0: none) ends the scan; 0: no end.
inline uint32_t TextScanCap(uint32_t scanLimit, uint32_t threshold) {
  if (scanLimit == 0) return threshold;
  return threshold == 0 || scanLimit < threshold ? scanLimit : threshold;
}

class ILexer {
 public:
  virtual ~ILexer() = default;
  virtual bool Init(TextContainerReader* reader, CTextEngine* engine, IDecomposerEx* decomposer,
                    IDecContainerObjectEx* container) = 0;
  virtual int32_t GetEngineInterface(void** out) = 0;
  virtual int32_t ScanByte(uint8_t byte) = 0;
  // Consumes several bytes of the block at once; leaves position, left and
  // count so that the engine's own advance by one lands on the next byte.
  virtual int32_t ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) = 0;
  virtual int32_t EndOfInput(uint32_t total) = 0;
  virtual int32_t IdentifyDone(int32_t result) = 0;
  virtual int32_t Finish() = 0;
  // True once, when the parts were listed short of the format's nesting
  // (a ceiling of the lexer's): the engine reports it as a child result.
  virtual bool TakeNestingCeiling() { return false; }
  virtual int32_t FirstPart(DecFile input, TextPartInfo* info) = 0;
  virtual int32_t NextPart(TextPartInfo* info) = 0;
  virtual int32_t SkipPart() = 0;
  virtual int32_t ExtractPart(const char* path, DecFile input) = 0;
  virtual int32_t ReplacePart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken) = 0;
  virtual int32_t InsertPart(TextPartChange* change) = 0;
  virtual int32_t DeletePart(TextPartChange* change) = 0;

  bool byteMode() const { return byteMode_; }

 protected:
  bool byteMode_ = true;
};
