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
inline constexpr uint16_t kPptVbaInfo = 0x03FF;
inline constexpr uint16_t kPptVbaInfoAtom = 0x0400;
inline constexpr uint16_t kPptInteractiveInfoAtom = 0x0FF3;
inline constexpr uint16_t kPptCString = 0x0FBA;
inline constexpr uint16_t kPptTextInteractiveInfoAtom = 0x0FDF;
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

// As PptNextEmbeddedObject (reading the current edit first when it is 0),
// taking only objects whose sub-type the filter accepts (non-zero) and whose
// storage record is of type 0x1011.
using PptObjectFilter = int (*)(void* context, uint32_t subType);
int PptNextFilteredEmbeddedObject(CSSStream* stream, uint32_t* currentEdit, PptRecordRange* range,
                                  PptObjectFilter filter, void* context, uint32_t* dataOffset, uint32_t* dataLength,
                                  bool* compressed);

// The VBA project: the VbaInfoAtom inside the Document's List, and the
// object storage record it names (which must say it has macros).
int PptFindVbaInfoAtom(CSSStream* stream, uint32_t* currentEdit, uint32_t* dataOffset, uint32_t* dataLength);
int PptFindVbaStorage(CSSStream* stream, uint32_t currentEdit, uint32_t* dataOffset, uint32_t* dataLength,
                      bool* compressed);
int PptLocateVbaStorage(CSSStream* stream, uint32_t* currentEdit, uint32_t listOffset, uint32_t listLength,
                        uint32_t* dataOffset, uint32_t* dataLength, bool* compressed);

// Header offsets (and lengths) of the first record of each of `count`
// types in [start, end); 0xFFFFFFFF for those missing. 0 only on a failed read.
int PptFindRecords(CSSStream* stream, uint32_t start, uint32_t end, uint32_t count, const uint16_t* types,
                   uint32_t* offsets, uint32_t* lengths);

// Finds records by their ancestry. A pattern is an array of u16:
// [0] the deepest level L; [1 .. L + 2] start indexes into the type list,
// level i accepting types[start i .. start i+1); then the type list.
struct PptRecordPath {
  static constexpr uint16_t kLevels = 16;
  struct Level {
    uint16_t type = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  CSSStream* stream = nullptr;
  bool found = false;
  uint16_t depth = 0;
  uint32_t position = 0;
  uint32_t end = 0;
  uint32_t rootEnd = 0;
  Level levels[kLevels];

  void Init(CSSStream* s, uint32_t offset, uint32_t length);
  // 1 with found set at the next record of the deepest level, 1 with found
  // clear when none is left, 0 on a failed read or a record past its end.
  int Next(const uint16_t* pattern, uint32_t patternLength);
};

// A shape's "run a macro" action.
struct PptMacroAction {
  bool valid = false;
  uint32_t offset = 0;  // the InteractiveInfo container's header
  uint32_t length = 0;
  char name[256] = {};
  uint32_t textOffset = 0xFFFFFFFF;  // the TextInteractiveInfoAtom after it, if any
  uint32_t textLength = 0;
};

// The macro action of the InteractiveInfo container the path stands at;
// 1 with valid clear when it runs no macro; 0 on a failed read.
int PptReadMacroAction(const PptRecordPath& path, PptMacroAction* action);
// Turns the container (and the text atom after it) into records of type 0
// full of zeros, in place.
int PptBlankMacroAction(CSSStream* stream, const PptMacroAction& action);

}  // namespace KorCfb
