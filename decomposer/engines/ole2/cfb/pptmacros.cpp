// PowerPoint records about macros and searches by ancestry: the VBA
// project's storage record, filtered object walks, records found by their
// parents' types, and "run a macro" actions read and blanked in place.
#include <algorithm>

#include "decomposer/engines/ole2/cfb/pptrecords.h"
#include "decomposer/engines/ole2/cfb/pptscan.h"

namespace KorCfb {

using namespace pptscan;

// Finds the next embedded object whose subtype the filter accepts. Returns 0 on a failed read or
// lookup, and 1 both for an object found and for the end of the range, so the caller must look at
// the range to tell these apart. Unlike PptNextEmbeddedObject it takes the edit offset from the
// caller, and a storage record must have the type kPptExOleObjStg.
int PptNextFilteredEmbeddedObject(CSSStream* stream, uint32_t* currentEdit, PptRecordRange* range,
                                  PptObjectFilter filter, void* context, uint32_t* dataOffset, uint32_t* dataLength,
                                  bool* compressed) {
  // An edit offset of 0 means not yet known; the value read is left with the caller, so later
  // calls skip the lookup.
  if (*currentEdit == 0 && !PptReadCurrentEditOffset(stream, currentEdit)) return 0;
  while (true) {
    uint32_t embed = 0, embedLength = 0;
    if (!NextEmbedContainer(stream, range, &embed, &embedLength)) return 1;
    // The container clamped to the range.
    embedLength = static_cast<uint32_t>(std::min<uint64_t>(embedLength, range->end - uint64_t{embed} - 8));
    // Moved on before the container is examined, so that each continue below goes to the next one.
    // A container at 100 with 40 bytes of data sets the position to 148.
    range->position = embed + 8 + embedLength;
    uint32_t atom = kNoId, atomLength = 0;
    if (!PptFindRecord(stream, kPptExOleObjAtom, embed + 8, embedLength, &atom, &atomLength)) continue;
    uint8_t a[21];
    if (!ReadExact(stream, atom, a, 21)) return 0;
    if (LoadU32(a + 4) != 0) continue;
    range->subType = LoadU32(a + 12);
    // A null filter accepts nothing: the walk then runs to the end of the range.
    if (!filter || !filter(context, range->subType)) continue;
    uint32_t stg = 0;
    if (!PptLookupPersistOffset(stream, LoadU32(a + 16), *currentEdit, &stg)) return 0;
    PptRecordHeader h;
    if (!PptReadHeader(stream, stg, &h) || h.type != kPptExOleObjStg) return 0;
    PptObjectDataRange(stg, h, dataOffset, dataLength, compressed);
    return 1;
  }
}

namespace {

// The VbaInfoAtom inside a List record at listOffset.
bool VbaAtomInList(CSSStream* stream, uint32_t listOffset, uint32_t listLength, uint32_t* dataOffset,
                   uint32_t* dataLength) {
  // listOffset is the list's header, hence the 8. PptFindRecord gives back the offset of the data,
  // so info needs no such step in the second search.
  uint32_t info = 0, infoLength = 0;
  if (!PptFindRecord(stream, kPptVbaInfo, listOffset + 8, listLength, &info, &infoLength)) return false;
  return PptFindRecord(stream, kPptVbaInfoAtom, info, infoLength, dataOffset, dataLength) != 0;
}

// From the atom's data to the storage record it names.
int VbaStorageFromAtom(CSSStream* stream, uint32_t edit, uint32_t atom, uint32_t* dataOffset, uint32_t* dataLength,
                       bool* compressed) {
  uint8_t a[12];
  // The first word is the persist id used below; a zero second word counts as no storage.
  if (!ReadExact(stream, atom, a, 12) || LoadU32(a + 4) == 0) return 0;
  uint32_t stg = 0;
  if (!PptLookupPersistOffset(stream, LoadU32(a), edit, &stg)) return 0;
  PptRecordHeader h;
  // With at least 10 bytes, a compressed record still has 4 left after the 6 that
  // PptObjectDataRange takes off.
  if (!PptReadHeader(stream, stg, &h) || h.type != kPptExOleObjStg || h.length <= 9) return 0;
  PptObjectDataRange(stg, h, dataOffset, dataLength, compressed);
  return 1;
}

}  // namespace

// Goes from the current edit to the document record, its first list and the atom in it. The offset
// returned is that of the atom's data; 0 means either absent or unreadable.
int PptFindVbaInfoAtom(CSSStream* stream, uint32_t* currentEdit, uint32_t* dataOffset, uint32_t* dataLength) {
  if (*currentEdit == 0 && !PptReadCurrentEditOffset(stream, currentEdit)) return 0;
  uint32_t doc = 0, docEnd = 0;
  if (!FindDocument(stream, *currentEdit, &doc, &docEnd)) return 0;
  uint32_t list = 0, listLength = 0;
  if (!PptFindRecord(stream, kPptList, doc + 8, docEnd - doc - 8, &list, &listLength)) return 0;
  // PptFindRecord returned the list's data offset, while VbaAtomInList expects the header, 8 bytes
  // before.
  return VbaAtomInList(stream, list - 8, listLength, dataOffset, dataLength) ? 1 : 0;
}

int PptFindVbaStorage(CSSStream* stream, uint32_t currentEdit, uint32_t* dataOffset, uint32_t* dataLength,
                      bool* compressed) {
  uint32_t atom = 0, atomLength = 0;
  // Passing the address of the local copy matters: if the caller gave 0, the offset found here is
  // the one the persist lookup below starts from.
  if (!PptFindVbaInfoAtom(stream, &currentEdit, &atom, &atomLength)) return 0;
  return VbaStorageFromAtom(stream, currentEdit, atom, dataOffset, dataLength, compressed);
}

// For a caller that already has the list, as PptFindDocumentLists reports it: listOffset is the
// header's offset and must not be kNoId.
int PptLocateVbaStorage(CSSStream* stream, uint32_t* currentEdit, uint32_t listOffset, uint32_t listLength,
                        uint32_t* dataOffset, uint32_t* dataLength, bool* compressed) {
  if (*currentEdit == 0 && !PptReadCurrentEditOffset(stream, currentEdit)) return 0;
  uint32_t atom = 0, atomLength = 0;
  if (!VbaAtomInList(stream, listOffset, listLength, &atom, &atomLength)) return 0;
  return VbaStorageFromAtom(stream, *currentEdit, atom, dataOffset, dataLength, compressed);
}

// Looks for several types in one pass over sibling records, without going into containers. The
// offsets are those of the headers, not of the data as in PptFindRecord. Types not met keep kNoId
// and the result is still 1; only an unreadable header gives 0.
int PptFindRecords(CSSStream* stream, uint32_t start, uint32_t end, uint32_t count, const uint16_t* types,
                   uint32_t* offsets, uint32_t* lengths) {
  std::fill(offsets, offsets + count, kNoId);
  if (lengths) std::fill(lengths, lengths + count, 0u);
  uint32_t left = count;
  // The position is 64 bits wide, so adding a length near 4 GiB cannot wrap it back into the
  // range.
  for (uint64_t pos = start; pos < end && end - pos >= 8 && left > 0;) {
    PptRecordHeader h;
    if (!PptReadHeader(stream, static_cast<uint32_t>(pos), &h)) return 0;
    if (h.length > end - pos - 8) break;
    for (uint32_t i = 0; i < count; ++i) {
      // One record fills one slot, so a type listed twice receives the first and the second record
      // of that type.
      if (offsets[i] == kNoId && types[i] == h.type) {
        offsets[i] = static_cast<uint32_t>(pos);
        if (lengths) lengths[i] = h.length;
        --left;
        break;
      }
    }
    pos += 8 + uint64_t{h.length};
  }
  return 1;
}

// The range starts at a record header, not at a container whose header is to be skipped. rootEnd
// keeps the outer limit, since end shrinks as the walk descends.
void PptRecordPath::Init(CSSStream* s, uint32_t offset, uint32_t length) {
  stream = s;
  found = false;
  depth = 0;
  position = offset;
  end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{offset} + length, s->GetSize()));
  rootEnd = end;
}

// Moves to the next record whose ancestors and own type fit the pattern. Returns 1 with found set
// for a match, 1 without it at the end, and 0 for a bad pattern or a malformed record. After a
// match, levels[depth] describes it and position lies behind it, so calling again with the same
// pattern goes on from there.
int PptRecordPath::Next(const uint16_t* pattern, uint32_t patternLength) {
  found = false;
  if (patternLength < 1) return 0;
  // The pattern holds the deepest level, then deepest + 2 bounds, then the types. In {1, 0, 1, 3,
  // A, B, C} level 0 takes types 0 to 1, which is A, and level 1 takes 1 to 3, which is B or C.
  const uint32_t deepest = pattern[0];
  if (deepest >= kLevels || patternLength < deepest + 3) return 0;
  const uint16_t* types = pattern + deepest + 3;
  const uint32_t typeCount = patternLength - (deepest + 3);
  auto accepts = [&](uint32_t level, uint16_t type) {
    uint32_t from = pattern[1 + level], to = pattern[2 + level];
    for (uint32_t i = from; i < to && i < typeCount; ++i)
      if (types[i] == type) return true;
    return false;
  };
  // A shallower pattern cannot continue a walk that has already gone deeper; Init must come first.
  if (depth > deepest) return 0;
  while (true) {
    if (position >= end) {
      // The level is done: on after its parent record.
      if (depth == 0) return 1;
      --depth;
      // A parent at 100 with 50 bytes of data resumes the walk at 158, and the limit becomes that
      // of the level above.
      position = levels[depth].offset + 8 + levels[depth].length;
      end = depth == 0 ? rootEnd : levels[depth - 1].offset + 8 + levels[depth - 1].length;
      continue;
    }
    PptRecordHeader h;
    // A remainder of 1 to 7 bytes fails the walk, whereas PptFindRecords just stops there.
    if (end - position < 8 || !PptReadHeader(stream, position, &h)) return 0;
    const uint64_t recordEnd = uint64_t{position} + 8 + h.length;
    // An unwanted record that overruns its parent only ends the level; a wanted one fails the walk
    // below, as its data could not be relied on.
    if (!accepts(depth, h.type)) {
      if (recordEnd > end) {
        position = end;
      } else {
        position = static_cast<uint32_t>(recordEnd);
      }
      continue;
    }
    if (recordEnd > end) return 0;
    levels[depth] = {h.type, position, h.length};
    if (depth == deepest) {
      found = true;
      position = static_cast<uint32_t>(recordEnd);
      return 1;
    }
    end = static_cast<uint32_t>(recordEnd);
    position += 8;
    ++depth;
  }
}

// Expects a path that Next has just left on a match. A container that runs no macro returns 1 with
// valid still unset; 0 is kept for failed reads and a short atom.
int PptReadMacroAction(const PptRecordPath& path, PptMacroAction* action) {
  *action = PptMacroAction();
  CSSStream* stream = path.stream;
  const PptRecordPath::Level& at = path.levels[path.depth];
  const uint32_t start = at.offset + 8, end = at.offset + 8 + at.length;
  const uint16_t types[2] = {kPptInteractiveInfoAtom, kPptCString};
  uint32_t offsets[2], lengths[2];
  if (!PptFindRecords(stream, start, end, 2, types, offsets, lengths)) return 0;
  if (offsets[0] == kNoId || offsets[1] == kNoId) return 1;
  uint8_t atom[13];
  if (lengths[0] < 13 || !ReadExact(stream, offsets[0] + 8, atom, 13)) return 0;
  if (atom[8] != 1) return 1;
  action->offset = at.offset;
  action->length = at.length;
  // The macro's name: the low byte of each UTF-16 unit.
  uint32_t units = std::min<uint32_t>(lengths[1] / 2, 255);
  uint8_t text[510];
  // At most 255 units are taken, so 510 bytes fill text exactly; a string of 11 bytes gives 5
  // units and its odd byte is dropped.
  if (units && !ReadExact(stream, offsets[1] + 8, text, units * 2)) return 0;
  for (uint32_t i = 0; i < units; ++i) action->name[i] = static_cast<char>(text[2 * i]);
  action->name[units] = 0;
  // The text range after the container, inside the same parent.
  const uint32_t parentEnd =
      path.depth == 0 ? path.rootEnd : path.levels[path.depth - 1].offset + 8 + path.levels[path.depth - 1].length;
  PptRecordHeader h;
  // The record counts only if it follows the container directly and fits in the parent. The checks
  // run in this order because h is filled only by a successful read.
  if (parentEnd > end && parentEnd - end > 8 && PptReadHeader(stream, end, &h) &&
      h.type == kPptTextInteractiveInfoAtom && h.length <= parentEnd - end - 8) {
    action->textOffset = end;
    action->textLength = h.length;
  }
  action->valid = true;
  return 1;
}

// Blanks in place and keeps the lengths, so no later record moves and no stored offset needs
// shifting. The action must have been read from this stream, at offsets that still hold. If the
// second write fails, the first record stays blanked.
int PptBlankMacroAction(CSSStream* stream, const PptMacroAction& action) {
  if (!action.valid) return 0;
  auto blank = [&](uint32_t offset, uint32_t length) {
    uint8_t header[8] = {};
    // Type 0 with the old length lets a scan step over the gap: a record of 60 bytes still
    // advances it by 68.
    StoreU32(header + 4, length);
    uint32_t put = 0;
    return stream->WriteAt(offset, header, 8, &put) == 0 && put == 8 && stream->ZeroFill(offset + 8, length) == 0;
  };
  if (!blank(action.offset, action.length)) return 0;
  if (action.textOffset != kNoId && !blank(action.textOffset, action.textLength)) return 0;
  return 1;
}

}  // namespace KorCfb
