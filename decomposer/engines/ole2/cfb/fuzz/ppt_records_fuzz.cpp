// A fuzzed compound file's "PowerPoint Document" walked for its embedded
// objects, each object's data read or inflated (output capped at 4 MiB).
#include <cstdint>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/cfbinflate.h"
#include "decomposer/engines/ole2/cfb/pptrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KorCfb;
  SSMemHost host(std::vector<uint8_t>(data, data + size));
  std::unique_ptr<CSSStorage> st;
  if (CSSStorage::Open(&st, &host, 0) != 0) return 0;
  st->LoadDirectory();
  std::unique_ptr<CSSStream> doc;
  if (CSSStream::Create(st.get(), &doc, 3) != 0) return 0;
  // kNoId marks "not found"; the first stream of that name in index order is taken, whichever
  // storage holds it.
  uint32_t found = kNoId;
  for (uint32_t i = 0; i < st->EntryCount(); ++i) {
    if (EntryTypeOf(st->Entry(i)->raw) == kTypeStream && EntryNameIs(st->Entry(i)->raw, u"PowerPoint Document")) {
      found = i;
      break;
    }
  }
  if (found == kNoId || doc->BindByIndex(found) != 0) return 0;
  uint32_t edit = 0, list = 0, listLength = 0, objList = 0, objListLength = 0;
  // Called only to exercise it: the result and the outputs go unused. edit starts at 0, which
  // makes the call look the current edit up itself.
  PptFindDocumentLists(doc.get(), &edit, &list, &listLength, &objList, &objListLength);
  PptRecordRange range;
  uint32_t offset = 0, length = 0;
  bool compressed = false;
  // A 1 does not promise an object. A document without an object list also returns 1, with
  // range.done set, and the loop below is then skipped.
  if (!PptFindExternalObjects(doc.get(), 0, &range, &offset, &length, &compressed)) return 0;
  std::vector<uint8_t> buffer(4096);
  // The cap of 64 objects bounds the run time on files that list very many.
  for (int objects = 0; !range.done && objects < 64; ++objects) {
    if (compressed) {
      size_t total = 0;
      CSSInflateRange(doc.get(), offset, length, [&](const uint8_t*, size_t n) {
        total += n;
        // The sink keeps no data, it only counts; 2 instead of 0 is the answer once the total
        // passes 4 MiB.
        return total > (4u << 20) ? 2 : 0;
      });
    } else {
      uint32_t got = 0;
      doc->ReadAt(offset, buffer.data(), length < buffer.size() ? length : 4096, &got);
    }
    if (!PptNextEmbeddedObject(doc.get(), &range, &offset, &length, &compressed)) break;
  }
  return 0;
}
