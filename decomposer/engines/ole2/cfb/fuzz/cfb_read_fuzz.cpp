// Opens a fuzzed compound file, loads its directory, reads every stream
// through both accessor shapes and walks every storage's sibling tree.
#include <cstdint>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KorCfb;
  SSMemHost host(std::vector<uint8_t>(data, data + size));
  std::unique_ptr<CSSStorage> st;
  if (CSSStorage::Open(&st, &host, 0) != 0) return 0;
  // The result is not checked, so whatever entries did load are still exercised.
  st->LoadDirectory();
  std::unique_ptr<CSSStream> plain, mapped;
  // The two flag values give the two accessor shapes; both are bound to the same entries below, so
  // a defect in either path shows up on the same input.
  if (CSSStream::Create(st.get(), &plain, 0) != 0 || CSSStream::Create(st.get(), &mapped, 3) != 0) return 0;
  std::vector<uint8_t> buffer;
  for (uint32_t i = 0; i < st->EntryCount(); ++i) {
    const uint8_t* raw = st->Entry(i)->raw;
    if (EntryTypeOf(raw) == kTypeStream) {
      for (CSSStream* s : {plain.get(), mapped.get()}) {
        s->Bind(i, raw);
        // The size comes from the fuzzed entry, so it is capped at 1 MiB to keep a forged one from
        // asking for a huge buffer.
        uint32_t n = s->GetSize() < (1u << 20) ? s->GetSize() : (1u << 20);
        buffer.resize(n);
        s->ReadAt(0, buffer.data(), n, &n);
        uint8_t small[16];
        // n now holds the count ReadAt reported, so this read starts in the middle of what was
        // delivered.
        s->ReadBuffered(n / 2, small, sizeof small, &n);
      }
    } else if (EntryTypeOf(raw) == kTypeStorage || EntryTypeOf(raw) == kTypeRoot) {
      CSSEntryStack stack;
      stack.Start(EntryChild(raw));
      st->WalkTree([](const uint8_t*, uint32_t) { return 0; }, &stack);
      uint32_t parent = 0;
      st->FindParent(i, &parent, nullptr);
    }
  }
  return 0;
}
