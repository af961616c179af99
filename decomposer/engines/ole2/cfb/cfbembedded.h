// Finding the OLE objects that Office documents embed as storages of their
// compound file ("ObjectPool" children, "MBD" storages, a whole file that
// is an OLE1 package), gathering each one's entries, and filing it by the
// user type of its CompObj stream: written out whole, or its streams taken
// one by one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/cfbwriter.h"

namespace KorCfb {

using EmbeddedList = std::vector<std::unique_ptr<EmbeddedOLEObject>>;

inline constexpr uint32_t kMarkEmbedded = 4;

// Entries of filed objects keep mark 4. 0, the first error of a collection
// (0x80040250, 0x80040223, 0x8004021f), or 1 when the tree under
// "ObjectPool" names an entry that does not exist.
uint32_t FindEmbeddedObjects(CSSStorage* storage, EmbeddedList* wholeObjects, EmbeddedList* streamObjects);

// One object from the entry numbered index: filed into a list or dropped
// (0), or the error (its entries' marks cleared).
uint32_t CollectEmbeddedObject(CSSStorage* storage, uint32_t index, uint32_t origin, EmbeddedList* wholeObjects,
                               EmbeddedList* streamObjects);

// The object's class by its CompObj user type: *result 0 (no CompObj),
// 1 (a document kept whole), 5 (streams one by one), 6 (a package), 7
// (dropped); documentKind set. 0, 0x80040250, 0x8004021f or 0x80040223.
uint32_t ClassifyEmbeddedStorage(CSSStorage* storage, EmbeddedOLEObject* object, uint32_t* result);

}  // namespace KorCfb
