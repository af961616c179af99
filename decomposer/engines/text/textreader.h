// The per-call working object of the text engine: the lexer places, the
// identification loop over the container's bytes, the work files the
// lexers name through it and the marks that record the host's edits, which
// the close turns into a rebuilt container.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "decomposer/core/decengine.h"
#include "decomposer/core/scratch.h"
#include "decomposer/engines/text/textlexer.h"

class IDecEventSink;

inline constexpr uint32_t kTextLexerPlaces = 4;
// The copy steps of a rebuild.
inline constexpr uint32_t kTextBlockSize = 8192;
// The identification pass reads this much at a time: a member that fits
// is read once and the next lexers scan the same block (or are answered
// without it, MayFind), and longer texts come in few blocks, each of which
// ends on a token the lexers finish byte by byte.
inline constexpr uint32_t kTextReadSize = 65536;
inline constexpr uint32_t kTextNoOffset = 0xFFFFFFFF;
// The marks file is read whole at the close; larger files fail the rebuild.
inline constexpr uint32_t kTextMarksLimit = 1048576;

// Mark record types.
enum : uint32_t { kMarkCopy = 0, kMarkDelete = 1, kMarkFile = 2, kMarkLiteral = 3, kMarkInsertFile = 4 };

// Makes the lexer of a kind; tests and the engine share it.
std::unique_ptr<ILexer> MakeTextLexer(uint32_t kind, uint32_t scanLimit);

// One per member the text engine looks at: its memory is recycled
// (DecRecycled).
class TextContainerReader : public decomposer::DecRecycled<TextContainerReader> {
 public:
  // Every member has its initializer; the two paths are empty strings
  // without clearing their whole buffers, as a reader is made per text
  // container.
  TextContainerReader() { rebuiltPath[0] = marksPath_[0] = 0; }
  ~TextContainerReader();
  TextContainerReader(const TextContainerReader&) = delete;
  TextContainerReader& operator=(const TextContainerReader&) = delete;

  // Identification: 0 (a kind found or not: foundKind), 1 not a text
  // container, or a decomposer code.
  DECRESULT Open(IDecomposerEx* decomposer, CTextEngine* engine, IDecContainerObjectEx* container,
                 IDecEventSink* sink);
  // Lexers finished, marks applied; 0x80040221 when the rebuild failed.
  DECRESULT Close(uint16_t* action, char* replacement);

  // Part selection and the lexer calls the engine maps to its codes.
  DECRESULT SelectFirstPart(TextPartInfo* info);
  DECRESULT NextPart(TextPartInfo* info);
  // The lexer that recognised the container.
  ILexer* Found() {
    for (Place& place : places_) {
      if (place.lexer && place.kind == foundKind) return place.lexer.get();
    }
    return nullptr;
  }
  ILexer* Current() { return current_ < kTextLexerPlaces ? places_[current_].lexer.get() : nullptr; }
  // True once, when some lexer listed its parts short of a nesting
  // ceiling of its own.
  bool TakeNestingCeiling() {
    bool hit = false;
    for (Place& place : places_) {
      if (place.lexer && place.lexer->TakeNestingCeiling()) hit = true;
    }
    return hit;
  }

  // Work files: an empty temporary file with the extension in the engine's
  // directory.
  DECRESULT CreateWorkFile(const char* extension, char* path);
  DECRESULT BeginRebuild(CTextEngine* engine, IDecomposerEx* decomposer, IDecContainerObjectEx* container,
                         uint16_t action, char* replacement);
  DECRESULT OpenMarks(const char* rebuiltPath);
  // Takes an existing marks file (tests and fuzzing write their own).
  DECRESULT AdoptMarks(const char* rebuiltPath, const char* marksPath);
  DECRESULT WriteMarkDelete(const TextPartChange& change);
  DECRESULT WriteMarkReplace(const TextPartChange& change);
  DECRESULT WriteMarkInsert(const TextPartChange& change);
  // Applies the marks to the source: true when the rebuilt file is whole.
  bool Rebuild();

  DecFile input = nullptr;
  // input was just opened (CDecObj::OpenDataFile), at its start with its
  // end mark clear, and nothing has read it or moved it since.
  bool inputAtStart = false;
  uint32_t nameCharset = 0;
  uint32_t itemType = 0;
  uint32_t lastChildContainerType = 0;
  uint32_t textFlags = 0;
  uint32_t foundKind = 0;
  bool marksWritten = false;
  bool partExtracted = false;
  IDecContainerObjectEx* container = nullptr;
  IDecomposerEx* decomposer = nullptr;
  CTextEngine* engine = nullptr;
  char rebuiltPath[kDecNameSize];

 private:
  struct Place {
    int32_t state = 0;
    uint32_t kind = 0;
    uint32_t foundOffset = kTextNoOffset;
    bool deferred = false;  // the lexer is made at its turn in the scan
    std::unique_ptr<ILexer> lexer;
  };
  DECRESULT Identify(IDecEventSink* sink);
  DECRESULT Feed(Place& place, uint32_t* left, uint32_t* position, uint32_t* count);
  bool AppendMark(uint32_t type, uint32_t start, uint32_t end, const void* payload, uint32_t length,
                  const char* file);
  bool CopyRange(DecFile out, uint32_t first, uint32_t last);
  void CloseMarks();

  Place places_[kTextLexerPlaces];
  uint32_t current_ = kTextLexerPlaces;
  uint32_t smallestFound_ = kTextNoOffset;
  bool found_ = false;
  // The MIME lexer's answer was known without one (no lexer was made).
  bool mimeAnsweredWhole_ = false;
  std::unique_ptr<uint8_t[]> block_;
  // The bytes the lexers scan during identification: the block, or a
  // small memory file's own bytes where they lie (dec_fread_in_place).
  const uint8_t* scan_ = nullptr;
  DecFile marks_ = nullptr;
  char marksPath_[kDecNameSize];
  // Files that marks of this call name: only they are applied and removed.
  std::set<std::string> markFiles_;
  int32_t lastCopied_ = -1;
};
