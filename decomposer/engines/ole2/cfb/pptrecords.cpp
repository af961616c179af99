/*
 * Follows a PowerPoint document's records from the "Current User" stream to the current edit, its
 * persist directory, the document record and the embedded objects, and adjusts the stored offsets
 * when bytes are to move. The offset of the current edit is what ties the calls together, and most
 * callers may pass 0 to have it looked up. PptFindExternalObjects sets up a range and returns the
 * first object; PptNextEmbeddedObject continues from that range. Offsets lead either to a record's
 * 8-byte header or to its data, depending on the method, so check which one is meant before
 * passing it on.
 */
#include "decomposer/engines/ole2/cfb/pptrecords.h"

#include <algorithm>

#include "decomposer/engines/ole2/cfb/pptscan.h"

namespace KorCfb {

using namespace pptscan;

// Fails on a short read and then leaves header unchanged. The length is not compared with the
// stream's size, so callers must bound it themselves.
int PptReadHeader(CSSStream* stream, uint32_t offset, PptRecordHeader* header) {
  uint8_t b[8];
  uint32_t got = 0;
  if (stream->ReadBuffered(offset, b, 8, &got) != 0 || got != 8) return 0;
  header->versionInstance = LoadU16(b);
  header->type = LoadU16(b + 2);
  header->length = LoadU32(b + 4);
  return 1;
}

void PptObjectDataRange(uint32_t offset, const PptRecordHeader& header, uint32_t* dataOffset, uint32_t* dataLength,
                        bool* compressed) {
  *compressed = header.Instance() != 0;
  // A compressed record at 1000 with length 506 gives data at 1014 and 500 bytes; a length under 6
  // gives 0 rather than wrapping.
  if (*compressed) {
    *dataOffset = offset + 14;
    *dataLength = header.length >= 6 ? header.length - 6 : 0;
  } else {
    *dataOffset = offset + 8;
    *dataLength = header.length;
  }
}

namespace {

// The "Current User" stream beside the document, bound to `user`, and the
// data offset of its current user atom.
bool FindCurrentUserAtom(CSSStream* document, std::unique_ptr<CSSStream>* user, uint32_t* atomData) {
  CSSStorage* storage = document->Storage();
  uint32_t child = 0;
  // Starting from the child id found through the document's own entry keeps the search among its
  // siblings, so a stream of that name elsewhere is not taken.
  if (storage->FindParent(document->GetEntryIndex(), nullptr, &child) != 0) return false;
  if (CSSStream::Create(storage, user, CSSStream::kWithRunMap) != 0) return false;
  CSSEntryStack stack;
  stack.Start(child);
  if (storage->SearchTree(
          [](const uint8_t* raw, uint32_t) {
            return EntryTypeOf(raw) == kTypeStream && EntryNameIs(raw, u"Current User") ? 1 : 0;
          },
          &stack, user->get()) != 0)
    return false;
  bool found = false;
  ScanRecords(user->get(), 0, (*user)->GetSize(), 9, [&](uint32_t at, const PptRecordHeader& h) {
    if (h.type != kPptCurrentUserAtom) return false;
    // The scan ends at the first such atom even if it is too short for the 20 bytes the callers
    // read; that case is a failure.
    found = h.length >= 20;
    *atomData = at + 8;
    return true;
  });
  return found;
}

}  // namespace

int PptReadCurrentEditOffset(CSSStream* document, uint32_t* offset) {
  std::unique_ptr<CSSStream> user;
  uint32_t at = 0;
  uint8_t data[20];
  if (!FindCurrentUserAtom(document, &user, &at) || !ReadExact(user.get(), at, data, 20)) return 0;
  *offset = LoadU32(data + 8);
  return 1;
}

// Changes the "Current User" stream, not the document. All 20 bytes are read first and written
// back with one word replaced, so the other fields survive.
int PptWriteCurrentEditOffset(CSSStream* document, uint32_t offset) {
  std::unique_ptr<CSSStream> user;
  uint32_t at = 0;
  uint8_t data[20];
  if (!FindCurrentUserAtom(document, &user, &at) || !ReadExact(user.get(), at, data, 20)) return 0;
  StoreU32(data + 8, offset);
  return user->WriteAt(at, data, 20, nullptr) == 0 ? 1 : 0;
}

// Shifts the offsets held by one user edit and its persist directory. nextEdit receives the
// previous edit's offset as it was before the shift, because the caller still has to read that
// edit at its old place.
int PptShiftUserEdit(CSSStream* stream, uint32_t userEdit, uint32_t position, int32_t delta, uint32_t* nextEdit) {
  // With position 5000 and delta -200, 4800 stays and 6000 becomes 5800. For a position above 0,
  // the 0 that ends the edit chain is never changed.
  auto shift = [&](uint32_t v) { return v >= position ? static_cast<uint32_t>(int64_t{v} + delta) : v; };
  uint8_t ue[26];
  if (!ReadTypedRecord(stream, userEdit, kPptUserEditAtom, 26, ue)) return 0;
  const uint32_t last = LoadU32(ue + 8), dir = LoadU32(ue + 12);
  *nextEdit = last;
  if (shift(last) != last || shift(dir) != dir) {
    StoreU32(ue + 8, shift(last));
    StoreU32(ue + 12, shift(dir));
    if (stream->WriteAt(userEdit + 8, ue, 26, nullptr) != 0) return 0;
  }
  PptRecordHeader h;
  const uint64_t size = stream->GetSize();
  // dir is the unshifted offset, so the bytes must not have been moved yet. A directory running
  // past the stream fails here, while PptLookupPersistOffset cuts it short.
  if (!PptReadHeader(stream, dir, &h) || h.type != kPptPersistDirectoryAtom ||
      uint64_t{dir} + 8 + h.length > size)
    return 0;
  const uint64_t end = uint64_t{dir} + 8 + h.length;
  for (uint64_t at = uint64_t{dir} + 8; at + 4 <= end;) {
    uint8_t w[4];
    if (!ReadExact(stream, static_cast<uint32_t>(at), w, 4)) return 0;
    // The upper 12 bits are the number of offsets that follow; the ids in the lower 20 bits do not
    // change in a shift.
    uint32_t n = LoadU32(w) >> 20;
    if (at + 4 + 4ull * n > end) return 0;
    at += 4;
    while (n > 0) {
      // A count can reach 4095, so the offsets pass through a 64-byte buffer 16 at a time, and a
      // group is written only if a value in it changed.
      uint32_t group = std::min<uint32_t>(n, 16);
      uint8_t values[64];
      if (!ReadExact(stream, static_cast<uint32_t>(at), values, 4 * group)) return 0;
      bool changed = false;
      for (uint32_t k = 0; k < group; ++k) {
        uint32_t v = LoadU32(values + 4 * k);
        if (shift(v) != v) {
          StoreU32(values + 4 * k, shift(v));
          changed = true;
        }
      }
      if (changed && stream->WriteAt(static_cast<uint32_t>(at), values, 4 * group, nullptr) != 0) return 0;
      at += 4ull * group;
      n -= group;
    }
  }
  return 1;
}

// Must run before the bytes themselves are moved, since the whole chain is read at its old
// offsets. currentEdit keeps the old offset and newCurrentEdit receives the new one. A 0 does not
// undo what was already written.
int PptShiftOffsets(CSSStream* stream, uint32_t* currentEdit, uint32_t position, int32_t delta,
                    uint32_t* newCurrentEdit) {
  if (*currentEdit == 0 && !PptReadCurrentEditOffset(stream, currentEdit)) return 0;
  uint32_t current = *currentEdit;
  *newCurrentEdit = current;
  if (current >= position) {
    uint32_t moved = static_cast<uint32_t>(int64_t{current} + delta);
    if (!PptWriteCurrentEditOffset(stream, moved)) return 0;
    *newCurrentEdit = moved;
  }
  uint32_t edit = current;
  // The limit ends a chain that loops back on itself.
  for (uint32_t count = 0; count < kPptMaxEdits; ++count) {
    uint32_t next = 0;
    if (!PptShiftUserEdit(stream, edit, position, delta, &next)) return 0;
    if (next == 0) return 1;
    edit = next;
  }
  return 1;
}

// Searches from the given edit back through the earlier ones, so the newest edit that lists the id
// decides. Returns 0 if none does or a record cannot be read.
int PptLookupPersistOffset(CSSStream* stream, uint32_t persistId, uint32_t userEdit, uint32_t* offset) {
  const uint64_t size = stream->GetSize();
  uint32_t edit = userEdit;
  for (uint32_t count = 0; count < kPptMaxEdits; ++count) {
    uint8_t ue[26];
    if (!ReadTypedRecord(stream, edit, kPptUserEditAtom, 26, ue)) return 0;
    const uint32_t dir = LoadU32(ue + 12);
    PptRecordHeader h;
    if (!PptReadHeader(stream, dir, &h) || h.type != kPptPersistDirectoryAtom || uint64_t{dir} + 8 > size) return 0;
    const uint64_t end = std::min<uint64_t>(uint64_t{dir} + 8 + h.length, size);
    for (uint64_t at = uint64_t{dir} + 8; at + 4 <= end;) {
      uint8_t w[4];
      if (!ReadExact(stream, static_cast<uint32_t>(at), w, 4)) return 0;
      // The word 0x00300005 covers 3 ids from 5, so id 6 is found in the second offset after it.
      const uint32_t first = LoadU32(w) & 0xFFFFF, n = LoadU32(w) >> 20;
      // An entry whose offsets run past the directory ends the directory.
      if (at + 4 + 4ull * n > end) break;
      // The first test keeps the subtraction from wrapping for ids below the entry's range.
      if (persistId >= first && persistId - first < n) {
        if (!ReadExact(stream, static_cast<uint32_t>(at + 4 + 4ull * (persistId - first)), w, 4)) return 0;
        *offset = LoadU32(w);
        return 1;
      }
      at += 4 + 4ull * n;
    }
    edit = LoadU32(ue + 8);
    if (edit == 0) return 0;
  }
  return 0;
}

// Reports the first list of either kind by its header offset. A list that is absent stays kNoId
// while the result is still 1, so callers must test the offsets.
int PptFindDocumentLists(CSSStream* stream, uint32_t* currentEdit, uint32_t* listOffset, uint32_t* listLength,
                         uint32_t* objListOffset, uint32_t* objListLength) {
  if (*currentEdit == 0 && !PptReadCurrentEditOffset(stream, currentEdit)) return 0;
  uint32_t doc = 0, docEnd = 0;
  if (!FindDocument(stream, *currentEdit, &doc, &docEnd)) return 0;
  *listOffset = *objListOffset = kNoId;
  *listLength = *objListLength = 0;
  ScanRecords(stream, doc + 8, docEnd, 8, [&](uint32_t at, const PptRecordHeader& h) {
    if (h.type == kPptList && *listOffset == kNoId) {
      *listOffset = at;
      *listLength = h.length;
    } else if (h.type == kPptExObjList && *objListOffset == kNoId) {
      *objListOffset = at;
      *objListLength = h.length;
    }
    return *listOffset != kNoId && *objListOffset != kNoId;
  });
  return 1;
}

int PptInitRecordRange(CSSStream* stream, uint32_t offset, uint32_t length, PptRecordRange* range) {
  const uint64_t size = stream->GetSize();
  range->done = false;
  // offset is the container's header, which is skipped. Offset 1000 and length 300 in a stream of
  // 1200 bytes give the range 1008 to 1200.
  range->position = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{offset} + 8, size));
  range->end = range->position + static_cast<uint32_t>(std::min<uint64_t>(length, size - range->position));
  return 1;
}

int PptFindExternalObjects(CSSStream* stream, uint32_t currentEdit, PptRecordRange* range, uint32_t* dataOffset,
                           uint32_t* dataLength, bool* compressed) {
  range->done = false;
  if (currentEdit == 0 && !PptReadCurrentEditOffset(stream, &currentEdit)) return 0;
  // Kept in the range because PptNextEmbeddedObject needs it to resolve persist ids.
  range->currentEdit = currentEdit;
  uint32_t doc = 0, docEnd = 0;
  if (!FindDocument(stream, currentEdit, &doc, &docEnd)) return 0;
  uint32_t list = kNoId, listLength = 0;
  ScanRecords(stream, doc + 8, docEnd, 9, [&](uint32_t at, const PptRecordHeader& h) {
    if (h.type != kPptExObjList) return false;
    list = at;
    listLength = h.length;
    return true;
  });
  // A document without an object list is no error: done tells the caller there is nothing to walk.
  if (list == kNoId) {
    range->done = true;
    return 1;
  }
  PptInitRecordRange(stream, list, listLength, range);
  return PptNextEmbeddedObject(stream, range, dataOffset, dataLength, compressed);
}

int PptNextEmbeddedObject(CSSStream* stream, PptRecordRange* range, uint32_t* dataOffset, uint32_t* dataLength,
                          bool* compressed) {
  while (true) {
    uint32_t embed = 0, embedLength = 0;
    // Returns 1 with the outputs untouched when no container is left; callers tell this from an
    // object by range->done.
    if (!NextEmbedContainer(stream, range, &embed, &embedLength)) return 1;
    range->position = embed + 8 + embedLength;
    uint32_t atom = kNoId, atomLength = 0;
    if (!PptFindRecord(stream, kPptExOleObjAtom, embed + 8, embedLength, &atom, &atomLength)) continue;
    uint8_t a[21];
    if (!ReadExact(stream, atom, a, 21)) return 0;
    if (LoadU32(a + 4) != 0) continue;  // linked or control object
    range->subType = LoadU32(a + 12);
    uint32_t stg = 0;
    if (!PptLookupPersistOffset(stream, LoadU32(a + 16), range->currentEdit, &stg)) return 0;
    PptRecordHeader h;
    if (!PptReadHeader(stream, stg, &h)) return 0;
    // Type 0 passes here as well, unlike in PptNextFilteredEmbeddedObject.
    if (h.type != kPptExOleObjStg && h.type != 0) return 0;
    PptObjectDataRange(stg, h, dataOffset, dataLength, compressed);
    return 1;
  }
}

// Returns the first match's data offset, with the header 8 bytes before it. start must be at a
// record header, so to search a container pass the offset of its data. Without a match the outputs
// are not touched.
int PptFindRecord(CSSStream* stream, uint16_t type, uint32_t start, uint32_t length, uint32_t* dataOffset,
                  uint32_t* dataLength) {
  int found = 0;
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + length, UINT32_MAX));
  ScanRecords(stream, start, end, 9, [&](uint32_t at, const PptRecordHeader& h) {
    if (h.type != type) return false;
    *dataOffset = at + 8;
    *dataLength = h.length;
    found = 1;
    return true;
  });
  return found;
}

}  // namespace KorCfb
