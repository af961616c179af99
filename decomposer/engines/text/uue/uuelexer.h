// CUUELexer and CUUEParser: uuencoded text. The tokenizer cuts the text
// into blank runs, line breaks and words; the parser follows "begin",
// "end" and "table" at line starts and recognises a section at a
// well-formed "begin" line followed by data, or at a loose "begin" line
// followed by two lines shaped like uuencoded lines. Each section is a
// child: decoded into a file, re-encoded when the host replaces it, or cut
// out of the text.
#pragma once

#include <cstdint>
#include <string>

#include "decomposer/engines/text/textlexer.h"

class CUUEParser {
 public:
  enum Token : uint32_t { kBlanks = 0, kBreak, kBegin, kEnd, kSection, kSum, kTable, kWord, kEndOfInput };

  CUUEParser();
  void Setup(TextContainerReader* reader, uint32_t window);
  // 1 go on, 2 recognised, 0 not uuencode, -6 out of memory.
  int32_t OnToken(uint32_t type, const char* text, uint32_t length, uint32_t offset);

  // Extraction (offsets of the container).
  int32_t FirstChild(DecFile input, std::string* name);
  int32_t NextChild(std::string* name);
  // Decodes the current section into `out` (null: nowhere); 1, -1, -2, -3, -6.
  int32_t Decode(DecFile out);
  int32_t Replace(TextPartChange* change);
  int32_t Delete(TextPartChange* change);
  int32_t Insert(TextPartChange* change);

  // The name a "begin" line gives, or false when it is none.
  static bool ParseBeginLine(const std::string& line, std::string* name);
  // In the middle of a line, where every token up to the line break is
  // passed over.
  bool midLine() const { return state_ == kMidLine; }
  // At a line start with nothing begun: a line that opens with a word
  // that is no keyword takes the parser through kMidLine back here.
  bool lineStart() const { return state_ == kLineStart; }
  // Whether the text is shaped like one uuencoded line.
  static bool LineShapeValid(const uint8_t* line, size_t length);
  // Writes `in` uuencoded under `name` ("begin 644", lines, a lone grave
  // accent; no "end"); 1 or -1.
  static int32_t EncodeFile(DecFile in, DecFile out, const char* name);

 private:
  enum State {
    kMidLine, kLineStart, kAfterBegin, kBegin1, kBegin2, kMode, kNameSep, kName, kLooseRest, kData, kAfterEnd,
    kSkipLine, kAfterTable, kTable1, kTable2
  };
  int32_t Check(uint32_t type, const char* text, uint32_t length, uint32_t offset);
  int32_t CheckScannedLine(const char* text, uint32_t length, uint32_t offset);
  void EnterData(bool strict);

  TextContainerReader* reader_ = nullptr;
  State state_ = kLineStart;
  bool atLineStart_ = true;
  bool strict_ = false;
  bool found_ = false;
  uint32_t validTokens_ = 0;
  uint32_t tableCount_ = 0;
  uint32_t window_ = 4096;
  uint8_t table_[256];

  DecFile input_ = nullptr;
  uint64_t searchOffset_ = 0;
  uint64_t sectionStart_ = 0;
  uint64_t sectionEnd_ = 0;
  bool endSeen_ = false;
};

class CUUELexer : public ILexer {
 public:
  explicit CUUELexer(uint32_t scanLimit);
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

  // Whether a text could hold a section: one opens only at a "begin" word
  // at a line start (the text's start, or right after a CR or LF). Fed a
  // text without one, the lexer answers "more" to every byte up to its
  // scan cap, "not mine" to the byte after it and to the end of the input.
  static bool MayFind(const uint8_t* data, uint32_t size);
  // Whether "begin" in any case stands at data[p] as the lexer's whole
  // word (MayFind's test at each line start of data[0..size)).
  static bool BeginWordAt(const uint8_t* data, uint32_t p, uint32_t size);
  // The bytes the lexer takes before that "not mine" (0: no cap).
  static uint32_t ScanCap(IDecomposerEx* decomposer, uint32_t scanLimit);
  static uint32_t ScanCap(const TextOptionCache& options, uint32_t scanLimit);

 private:
  enum State { kStart, kAfterCR, kBlank, kWord };
  int32_t Send(uint32_t type, uint32_t length);
  int32_t Byte(uint8_t c);
  uint32_t SkipPlainLines(const uint8_t* bytes, uint32_t from, uint32_t n) const;
  int32_t FillInfo(const std::string& name, TextPartInfo* info);

  uint32_t scanLimit_;
  uint32_t threshold_ = 1024;  // kUueDefaultThreshold
  uint32_t fed_ = 0;
  bool found_ = false;
  State state_ = kStart;
  char token_[513];
  uint32_t length_ = 0;
  uint32_t tokenOffset_ = 0;
  CUUEParser parser_;
  TextContainerReader* reader_ = nullptr;
};
