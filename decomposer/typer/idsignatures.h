// The signature tests of the identification: the quick signature table
// over the first bytes of an object, the content-type tests over a head
// (SniffType), the types and exclusions of file extensions, and the skip
// over a COFF image in front of an embedded archive. Pure functions of the
// bytes they are given (SkipCoffImage reads its stream); the engine that
// runs them over decomposer objects writes what they find.
#pragma once

#include <cstdint>
#include <vector>

#include "decomposer/io/fileops.h"

namespace decomposer {

enum QuickMatch : int {
  QUICK_NONE = 0,
  QUICK_CANDIDATES = 1,  // classes collected in the list, the walk went on
  QUICK_DEFINITE = 2,    // the first list element holds the definite class
};

// Walks the 18 quick signatures over the head; `list` has room for `room`
// classes and is cleared first.
int MatchQuickSignatures(const uint8_t* head, uint32_t length, int32_t* list, uint32_t room);

enum SniffKind : int {
  SNIFF_TYPER_MODE = 1,  // the normal pass of identification mode 1
  SNIFF_DEEP = 3,        // the deep scan
  SNIFF_NORMAL = 4,      // the normal pass
};

// What a test found beside the type; the engine writes them as properties.
struct SniffNotes {
  bool sevenZipFound = false;
  uint32_t sevenZipMarker = 0;  // offset of the 7z signature within the head
  uint32_t packageKind = 0;     // 1 or 2 for content type 52
};

// For a scan that tests every position of one buffer: where the searching
// tests (PDF and 7z signatures, the ACE search behind an embedded archive)
// would find their next hit, computed once for the buffer, so each position
// costs a lookup instead of a search. The answers are the same.
class SniffHints {
 public:
  SniffHints(const uint8_t* buffer, uint32_t size);
  static constexpr uint32_t kNone = UINT32_MAX;
  const uint8_t* buffer() const { return buffer_; }
  uint32_t size() const { return size_; }
  // The first hit at or after position i, or kNone.
  uint32_t Next7z(uint32_t i) const { return i < size_ ? next7z_[i] : kNone; }
  uint32_t NextPdf(uint32_t i) const { return i < size_ ? nextPdf_[i] : kNone; }
  uint32_t NextAce(uint32_t i) const { return i < size_ ? nextAce_[i] : kNone; }
  // A ZIP local or split header word, and an ARJ header chain (tested to
  // the end of the buffer).
  uint32_t NextZip(uint32_t i) const { return i < size_ ? nextZip_[i] : kNone; }
  uint32_t NextArj(uint32_t i) const { return i < size_ ? nextArj_[i] : kNone; }

 private:
  const uint8_t* buffer_;
  uint32_t size_;
  std::vector<uint32_t> next7z_, nextPdf_, nextAce_, nextZip_, nextArj_;
};

// The content type id of the first test the head passes, else 0. `start` is
// the embedded archive's start offset (0: none); `strict` looks for PDF and
// 7z only at fixed offsets. With hints, the head must run to the end of the
// hinted buffer.
uint32_t SniffType(const uint8_t* head, uint32_t length, uint32_t start, uint32_t fileSizeLow, bool sfx, int kind,
                   bool strict, SniffNotes* notes, const SniffHints* hints = nullptr);

// The content type id of a name's extension, or 0.
uint32_t TypeFromExtension(const char* name, int32_t nameType);

// True when the data file's path ends in an extension whose objects pass
// without engines; paths of memory files never do.
bool HasExcludedExtension(const char* path);

// Behind an embedded archive's start: when a COFF image (machine 0x014C)
// stands there, moves the start behind it. The stream stands at the start;
// 0 or 0x80040250.
int32_t SkipCoffImage(DecFile stream, uint32_t* start);

}  // namespace decomposer
