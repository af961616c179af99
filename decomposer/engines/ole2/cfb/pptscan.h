// Record scanning shared by the PowerPoint operations.
#pragma once

#include <algorithm>
#include <cstdint>

#include "decomposer/engines/ole2/cfb/pptrecords.h"

namespace KorCfb {
namespace pptscan {

// Visits the records of [start, end): stops when fewer than minLeft bytes
// remain, at a short read, or at a record longer than what remains; the
// visitor answers true to stop. 0 only on a failed read of a header that
// lies wholly inside the range.
template <typename Visit>
int ScanRecords(CSSStream* stream, uint32_t start, uint32_t end, uint32_t minLeft, Visit visit) {
  for (uint64_t pos = start; pos < end && end - pos >= minLeft;) {
    PptRecordHeader h;
    if (!PptReadHeader(stream, static_cast<uint32_t>(pos), &h)) return 1;
    if (h.length > end - pos - 8) return 1;
    if (visit(static_cast<uint32_t>(pos), h)) return 1;
    pos += 8 + uint64_t{h.length};
  }
  return 1;
}

inline bool ReadExact(CSSStream* stream, uint32_t offset, void* out, uint32_t n) {
  uint32_t got = 0;
  return stream->ReadAt(offset, out, n, &got) == 0 && got == n;
}

// The record at `offset` must be of `type` with at least `minLength` data
// bytes, of which the first `minLength` are read into data.
inline bool ReadTypedRecord(CSSStream* stream, uint32_t offset, uint16_t type, uint32_t minLength, uint8_t* data) {
  PptRecordHeader h;
  if (!PptReadHeader(stream, offset, &h) || h.type != type || h.length < minLength) return false;
  return ReadExact(stream, offset + 8, data, minLength);
}

// The Document container of the user edit at `edit`: its header offset and
// its end, clamped to the stream.
inline bool FindDocument(CSSStream* stream, uint32_t edit, uint32_t* docOffset, uint32_t* docEnd) {
  uint8_t ue[26];
  if (!ReadTypedRecord(stream, edit, kPptUserEditAtom, 26, ue)) return false;
  uint32_t doc = 0;
  if (!PptLookupPersistOffset(stream, LoadU32(ue + 16), edit, &doc)) return false;
  PptRecordHeader h;
  if (!PptReadHeader(stream, doc, &h) || h.type != kPptDocument) return false;
  uint64_t size = stream->GetSize();
  if (uint64_t{doc} + 8 > size) return false;
  *docOffset = doc;
  *docEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{doc} + 8 + h.length, size));
  return true;
}

// The next embedded-object container in what is left of `range`: its offset
// and data length, or false (and the range done) when there is none.
inline bool NextEmbedContainer(CSSStream* stream, PptRecordRange* range, uint32_t* embed, uint32_t* embedLength) {
  if (range->position >= range->end) {
    range->done = true;
    return false;
  }
  bool found = false;
  ScanRecords(stream, range->position, range->end, 9, [&](uint32_t at, const PptRecordHeader& h) {
    if (h.type != kPptExOleEmbed) return false;
    *embed = at;
    *embedLength = h.length;
    found = true;
    return true;
  });
  if (!found) range->done = true;
  return found;
}

}  // namespace pptscan
}  // namespace KorCfb
