// The header attribute collections a MIME walk attaches to its container,
// over arbitrary bytes: every collection is asked for every key it holds,
// its content type, parameter value and recorded text; then a collection
// built from entries the input chooses over a block the input gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/core/decobj.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/mime/mimeparser.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

void AskEverything(CMIMEAttributeCollection* c) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < c->count() + 1; ++i) {
    const CDecAttributeKey* key = c->GetKeyAt(i);
    if (!key) continue;
    uint32_t count = c->CountByKey(key);
    for (uint32_t k = 0; k <= count; ++k) {
      IDecAttribute* value = c->FindByKey(key, k);
      if (k < count && value) {
        const char* text = value->GetValue(&n);
        if (n && !text) abort();
      }
    }
  }
  c->GetContentType(&n);
  c->GetParameterValue(&n);
  c->GetRecordedText(&n);
  c->GetBlock(&n);
}

uint32_t Word(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  DecFile f = dec_fopen("mem://attr-input", "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  DecFile in = dec_fopen("mem://attr-input", "rb");
  {
    CDecObj container(nullptr);
    uint32_t attached = 0;
    mimeparse::CMIMEParser parser(in, 0, uint32_t(size), &container);
    parser.AttachAttributesTo(&attached);
    mimeparse::Part part;
    for (int i = 0; i < 64 && parser.NextPart(&part) == 1; ++i) {
    }
    for (uint32_t i = 0; i < container.GetAttributeCollectionCount(); ++i) {
      IDecAttributeCollection* c = container.GetAttributeCollection(i);
      if (c && c->GetType() == 1) AskEverything(static_cast<CMIMEAttributeCollection*>(c));
    }
  }
  dec_fclose(in);
  dec_remove("mem://attr-input");
  manager->PopIO(shared->io());
  if (shared->MemoryFilesLeft() != 0) abort();

  // Entries of 8 bytes each (name, value, value length, keyword) over the
  // rest of the input as the block.
  if (size >= 2) {
    size_t entries = std::min<size_t>(data[0] % 16, (size - 1) / 8);
    const uint8_t* p = data + 1;
    CMIMEAttributeCollection c;
    c.SetBlockOrigin(data[1] % 4);
    try {
      for (size_t i = 0; i < entries; ++i, p += 8) {
        uint32_t name = Word(p), value = Word(p + 2);
        if (value <= name) continue;
        c.AddEntry(Word(p + 6) % 200, name, value, Word(p + 4));
      }
    } catch (const char*) {
    }
    size_t rest = size - size_t(p - data);
    char* block = static_cast<char*>(malloc(rest + 1));
    if (!block) return 0;
    memcpy(block, p, rest);
    block[rest] = 0;
    c.RecordContentTypeSlash(uint32_t(rest / 2));
    c.RecordParameterEquals(uint32_t(rest / 3));
    c.SetBlock(block, uint32_t(rest));
    AskEverything(&c);
  }
  return 0;
}
