// Embedded-object discovery: the directory scan, the breadth-first
// collection of one object's entries (marks cut cycles and shared
// subtrees), and the classification by CompObj user type.
#include "decomposer/engines/ole2/cfb/cfbembedded.h"

#include <cstring>
#include <new>
#include <string>

namespace KorCfb {

namespace {

constexpr uint32_t kNoMemory = 0x80040250;
constexpr uint32_t kUnreadable = 0x8004021f;
constexpr uint32_t kBadEntry = 0x80040223;
constexpr uint32_t kMaxSteps = 16384;
constexpr uint32_t kMaxText = 4095;

bool StartsWithMbd(const uint8_t* raw) {
  return LoadU16(raw) == 'M' && LoadU16(raw + 2) == 'B' && LoadU16(raw + 4) == 'D';
}

// An entry with mark 0 can be taken by a later collection, so an object that is not filed has to
// give its entries back.
void ClearMarks(EmbeddedOLEObject* object) {
  for (CSSDirectoryEntry* e : object->sourceEntries) e->mark = 0;
}

// Collected entries may lie several storages deep. This accepts those whose direct holder is top,
// so a stream of the same name in a nested storage is not mistaken for the object's own.
bool IsParent(CSSStorage* storage, const CSSDirectoryEntry* entry, uint32_t top) {
  uint32_t parent = kNoId;
  return storage->FindParent(entry->index, &parent, nullptr) == 0 && parent == top;
}

// These texts are compared whole and byte for byte with the CompObj text, so a differing case or
// an extra blank means no match.
const char* const kExcel[] = {"Microsoft Office Excel 2003 Worksheet", "Microsoft Office Excel Worksheet",
                              "Microsoft Excel 97-Tabelle", "Microsoft Excel 2003 Worksheet",
                              "Microsoft Excel Worksheet"};
const char* const kWord[] = {"Microsoft Office Word 97-2003 Document",
                             "Microsoft Office Word Document",
                             "Microsoft Word-Dokument",
                             "Microsoft Word 97-2003 Document",
                             "Microsoft Word Document",
                             "Microsoft Office Word 97-2003 \xCE\xC4\xB5\xB5",
                             "Microsoft Word 97-2003 \xCE\xC4\xB5\xB5",
                             "Microsoft Word \xCE\xC4\xB5\xB5"};
const char* const kPowerPoint[] = {"Microsoft Office PowerPoint 97-2003 Presentation",
                                   "Microsoft PowerPoint Presentation", "Microsoft Office PowerPoint Presentation",
                                   "MS PowerPoint 97", "Microsoft PowerPoint 97-2003 Presentation"};

template <size_t N>
bool OneOf(const std::string& text, const char* const (&list)[N]) {
  for (const char* t : list)
    if (text == t) return true;
  return false;
}

}  // namespace

// sourceEntries must not be empty, and its first element must be the object's top storage, as
// CollectEmbeddedObject arranges. A "Package" child sets a provisional 6, which the CompObj text
// then confirms or replaces; without a CompObj it stands.
uint32_t ClassifyEmbeddedStorage(CSSStorage* storage, EmbeddedOLEObject* object, uint32_t* result) {
  *result = 0;
  const uint32_t top = object->sourceEntries[0]->index;
  // Just the first four collected entries are looked at, so the collection order decides whether a
  // "Package" further along counts.
  for (size_t k = 0; k < object->sourceEntries.size() && k < 4; ++k) {
    const CSSDirectoryEntry* e = object->sourceEntries[k];
    if (EntryNameIs(e->raw, u"Package") && IsParent(storage, e, top)) *result = 6;
  }
  const CSSDirectoryEntry* compObj = nullptr;
  for (const CSSDirectoryEntry* e : object->sourceEntries) {
    if (EntryNameIs(e->raw, u"\x0001" u"CompObj") && IsParent(storage, e, top)) {
      compObj = e;
      break;
    }
  }
  if (!compObj) return 0;
  std::unique_ptr<CSSStream> stream;
  if (CSSStream::Create(storage, &stream, CSSStream::kWithRunMap) != 0) return kNoMemory;
  stream->Bind(compObj->index, compObj->raw);
  const uint32_t size = stream->GetSize();
  // The text's length is the four bytes at offset 28 and the text begins at 32, so a shorter
  // stream cannot hold both.
  if (size < 32) return kBadEntry;
  uint8_t word[4];
  uint32_t got = 0;
  if (stream->ReadAt(28, word, 4, &got) != 0 || got != 4) return kUnreadable;
  const uint32_t declared = LoadU32(word);
  // The text up to its zero byte; only its first 4095 bytes are kept.
  std::string text;
  // The closing zero is counted in kept but not stored in text. "MS PowerPoint 97" has 16
  // characters, so kept ends at 17 and the declared length must be 17 too.
  uint32_t kept = 0;
  bool ended = false;
  uint8_t piece[512];
  for (uint32_t at = 32; !ended;) {
    // Reaching the end of the stream before a zero byte means that the text is not terminated.
    if (at >= size) return kBadEntry;
    // The last piece is cut to what is left: with size 600 the reads are 512 bytes at 32 and 56 at
    // 544.
    uint32_t want = std::min<uint32_t>(sizeof piece, size - at);
    if (stream->ReadAt(at, piece, want, &got) != 0 || got != want) return kUnreadable;
    for (uint32_t i = 0; i < got; ++i) {
      if (kept < kMaxText) {
        ++kept;
        if (piece[i] != 0) text.push_back(static_cast<char>(piece[i]));
      }
      if (piece[i] == 0) {
        ended = true;
        break;
      }
    }
    at += got;
  }
  if (kept != declared) return kBadEntry;
  // Saved now, because the branches below overwrite *result.
  const bool package = *result == 6;
  // The known texts begin with 'M', so other texts skip the lists. The 5 also replaces a
  // provisional 6: a package whose text is not recognised has its streams taken one by one.
  if (text.empty() || text[0] != 'M') {
    *result = 5;
  } else if (OneOf(text, kExcel)) {
    *result = package ? 6 : 1;
    object->documentKind = package ? 10 : 1;
  } else if (OneOf(text, kWord)) {
    *result = package ? 6 : 1;
    object->documentKind = package ? 9 : 1;
  } else if (OneOf(text, kPowerPoint)) {
    *result = package ? 6 : 1;
    object->documentKind = package ? 11 : 1;
  } else if (text == "Microsoft PowerPoint Slide") {
    *result = 7;
  } else {
    *result = 5;
  }
  return 0;
}

// sourceEntries serves as both result and queue: the loop reads it from the front while take
// appends to the back. Entries are marked as they join, and the finished object goes to
// ClassifyEmbeddedStorage, whose result picks the list.
uint32_t CollectEmbeddedObject(CSSStorage* storage, uint32_t index, uint32_t origin, EmbeddedList* wholeObjects,
                               EmbeddedList* streamObjects) {
  std::unique_ptr<EmbeddedOLEObject> object(new (std::nothrow) EmbeddedOLEObject());
  if (!object) return kNoMemory;
  object->origin = origin;
  auto fail = [&](uint32_t code) {
    ClearMarks(object.get());
    return code;
  };
  // An entry joins when it exists and belongs to no object yet.
  auto take = [&](uint32_t id) -> bool {
    CSSDirectoryEntry* e = storage->Entry(id);
    if (!e || e->mark == kMarkEmbedded) return false;
    e->mark = kMarkEmbedded;
    object->Add(e);
    return true;
  };
  CSSDirectoryEntry* top = storage->Entry(index);
  if (!top) return kBadEntry;
  top->mark = kMarkEmbedded;
  object->Add(top);
  // The top's own sibling links are not followed, since they lead to its neighbours in the
  // surrounding storage. A top without a usable child is refused.
  if (!take(EntryChild(top->raw))) return fail(kBadEntry);
  // The size is read anew on each pass because take lengthens the list. The loop ends once no link
  // brings a new entry.
  for (size_t k = 1; k < object->sourceEntries.size(); ++k) {
    const uint8_t* raw = object->sourceEntries[k]->raw;
    uint32_t id = EntryChild(raw);
    // A link to an entry that is already marked, in this object or an earlier one, fails the
    // collection. So no entry joins twice, and the loop ends even when the links form a ring.
    if (EntryTypeOf(raw) == kTypeStorage && id != kNoId && !take(id)) return fail(kBadEntry);
    // The vector may have moved: read the links from the entry again.
    raw = object->sourceEntries[k]->raw;
    if ((id = EntryRight(raw)) != kNoId && !take(id)) return fail(kBadEntry);
    if ((id = EntryLeft(raw)) != kNoId && !take(id)) return fail(kBadEntry);
  }
  uint32_t result = 0;
  if (uint32_t rc = ClassifyEmbeddedStorage(storage, object.get(), &result)) return fail(rc);
  if (result == 1) {
    // Ownership passes to the list and the marks stay, so FindEmbeddedObjects skips these entries
    // later in its scan.
    wholeObjects->push_back(std::move(object));
  } else if (result == 5 || result == 6) {
    streamObjects->push_back(std::move(object));
  } else {
    // Results 0 and 7 drop the object without an error, and its entries may still be taken by
    // another.
    ClearMarks(object.get());
  }
  return 0;
}

uint32_t FindEmbeddedObjects(CSSStorage* storage, EmbeddedList* wholeObjects, EmbeddedList* streamObjects) {
  bool found = false, native = false;
  const uint32_t count = storage->EntryCount();
  for (uint32_t i = 0; i < count; ++i) {
    CSSDirectoryEntry* e = storage->Entry(i);
    // Entries inside an object that is already filed are passed over, so an "MBD" storage nested
    // in another is not collected a second time.
    if (!e || e->mark != 0) continue;
    if (EntryNameIs(e->raw, u"ObjectPool")) {
      uint32_t child = EntryChild(e->raw);
      if (child == kNoId) {
        // An empty pool still counts as a find and so rules out the whole-file collection at the
        // end.
        found = true;
        continue;
      }
      CSSEntryStack stack(128);
      stack.Start(child);
      for (uint32_t steps = 0; !stack.Empty() && steps < kMaxSteps; ++steps) {
        uint32_t id = stack.Pop();
        const CSSDirectoryEntry* node = storage->Entry(id);
        if (!node) return 1;
        // Every node of the pool's sibling tree is tried as an object of its own, and the first
        // error ends the search. Objects filed before it stay in the lists.
        if (uint32_t rc = CollectEmbeddedObject(storage, id, 3, wholeObjects, streamObjects)) return rc;
        node = storage->Entry(id);
        uint32_t right = EntryRight(node->raw), left = EntryLeft(node->raw);
        if (right != kNoId && !stack.Push(right)) break;
        if (left != kNoId) stack.Push(left);
      }
      // The first pool with children ends the scan: entries numbered after it are not examined.
      return 0;
    }
    if (StartsWithMbd(e->raw)) {
      if (uint32_t rc = CollectEmbeddedObject(storage, i, 1, wholeObjects, streamObjects)) return rc;
      found = true;
    } else if (EntryNameIs(e->raw, u"\x0001" u"Ole10Native")) {
      native = true;
    }
  }
  if (found || !native) return 0;
  // A native stream was seen but neither a pool nor an "MBD" storage, so the file itself is the
  // object, collected from entry 0.
  return CollectEmbeddedObject(storage, 0, 2, wholeObjects, streamObjects);
}

}  // namespace KorCfb
