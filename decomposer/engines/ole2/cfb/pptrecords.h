// PowerPoint 97-2003 document records: the current user atom, the chain of
// user edits with their persist directories, the Document container and
// the embedded OLE objects it lists, each object's data range and whether
// it is compressed. Every operation takes a stream bound to "PowerPoint
// Document" and answers 1 for success, 0 for failure.
#pragma once

#include <cstdint>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

inline constexpr uint16_t kPptCurrentUserAtom = 0x0FF6;
inline constexpr uint16_t kPptUserEditAtom = 0x0FF5;
inline constexpr uint16_t kPptPersistDirectoryAtom = 0x1772;
inline constexpr uint16_t kPptDocument = 0x03E8;
inline constexpr uint16_t kPptList = 0x07D0;
inline constexpr uint16_t kPptExObjList = 0x0409;
inline constexpr uint16_t kPptExOleEmbed = 0x0FCC;
inline constexpr uint16_t kPptExOleObjAtom = 0x0FC3;
inline constexpr uint16_t kPptExOleObjStg = 0x1011;
inline constexpr uint32_t kPptMaxEdits = 4096;

struct PptRecordHeader {
  uint16_t versionInstance = 0;
  uint16_t type = 0;
  uint32_t length = 0;
  uint16_t Instance() const { return versionInstance >> 4; }
};

struct PptRecordRange {
  uint32_t currentEdit = 0;
  uint32_t end = 0;
  bool done = false;
  uint32_t subType = 0;
  uint32_t position = 0;
};

int PptReadHeader(CSSStream* stream, uint32_t offset, PptRecordHeader* header);
// The data of an object storage record at `offset`: (offset + 8, length)
// stored, (offset + 14, length - 6) compressed (raw Deflate after the
// decompressed size and the zlib header).
void PptObjectDataRange(uint32_t offset, const PptRecordHeader& header, uint32_t* dataOffset, uint32_t* dataLength,
                        bool* compressed);

int PptReadCurrentEditOffset(CSSStream* document, uint32_t* offset);
int PptLookupPersistOffset(CSSStream* stream, uint32_t persistId, uint32_t userEdit, uint32_t* offset);
int PptFindDocumentLists(CSSStream* stream, uint32_t* currentEdit, uint32_t* listOffset, uint32_t* listLength,
                         uint32_t* objListOffset, uint32_t* objListLength);
int PptInitRecordRange(CSSStream* stream, uint32_t offset, uint32_t length, PptRecordRange* range);
int PptFindExternalObjects(CSSStream* stream, uint32_t currentEdit, PptRecordRange* range, uint32_t* dataOffset,
                           uint32_t* dataLength, bool* compressed);
int PptNextEmbeddedObject(CSSStream* stream, PptRecordRange* range, uint32_t* dataOffset, uint32_t* dataLength,
                          bool* compressed);
// Writes a new current edit offset into the "Current User" atom in place.
int PptWriteCurrentEditOffset(CSSStream* document, uint32_t offset);
// Stored offsets at or after `position` moved by `delta` (bytes to be
// inserted or removed there): the current edit offset, and in every user
// edit from the current one its previous-edit and persist-directory offsets
// and its persist directory's offsets. Records are read at their stored,
// unshifted offsets.
int PptShiftOffsets(CSSStream* stream, uint32_t* currentEdit, uint32_t position, int32_t delta,
                    uint32_t* newCurrentEdit);
int PptShiftUserEdit(CSSStream* stream, uint32_t userEdit, uint32_t position, int32_t delta, uint32_t* nextEdit);

// The first record of the type in [start, start + length): its data offset
// and length.
int PptFindRecord(CSSStream* stream, uint16_t type, uint32_t start, uint32_t length, uint32_t* dataOffset,
                  uint32_t* dataLength);

}  // namespace KorCfb
