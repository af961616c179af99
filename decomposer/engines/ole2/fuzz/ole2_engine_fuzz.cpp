// Arbitrary bytes as a compound file through Process with the product's
// options (every stream taken out, embedded objects searched), a depth-3
// sink and a 1 MiB extraction limit. Every child that may be changed is
// deleted or replaced in turn (by a compound file, a ZIP header, a text);
// a rebuilt container must open again as a compound file. No crash, no
// hang, and no memory or temporary file left behind.
#include <memory>
#include <vector>

#include "decomposer/engines/common/fuzz/enginefuzz.h"
#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/cfbwriter.h"

namespace {

void Configure(decfuzz::Setup& setup) {
  setup.host.decomposer()->SetOption(1003, 0);
  setup.host.decomposer()->SetOption(1038, 1);
}

// A tiny compound file written by the library's own writer: one stream
// "A" of three bytes.
std::vector<uint8_t> TinyCompoundFile() {
  KorCfb::CSSDirectoryEntry root, stream;
  const char16_t name[] = u"Root Entry";
  for (int i = 0; i < 10; ++i) KorCfb::StoreU16(root.raw + 2 * i, name[i]);
  KorCfb::StoreU16(root.raw + 64, 22);
  root.raw[66] = KorCfb::kTypeRoot;
  KorCfb::StoreU32(root.raw + 68, KorCfb::kNoId);
  KorCfb::StoreU32(root.raw + 72, KorCfb::kNoId);
  KorCfb::StoreU32(root.raw + 76, 1);
  stream.index = 1;
  KorCfb::StoreU16(stream.raw, 'A');
  KorCfb::StoreU16(stream.raw + 64, 4);
  stream.raw[66] = KorCfb::kTypeStream;
  for (int at : {68, 72, 76}) KorCfb::StoreU32(stream.raw + at, KorCfb::kNoId);
  KorCfb::StoreU32(stream.raw + 120, 3);
  stream.state = 4;
  stream.replacementOffset = 0;
  KorCfb::SSMemHost data(std::vector<uint8_t>{'a', 'b', 'c'});
  KorCfb::EmbeddedOLEObject object;
  object.Add(&root);
  object.Add(&stream);
  object.replacementFile = &data;
  KorCfb::SSMemHost out;
  if (object.WriteRebuilt(&out) != 0) abort();
  return out.Bytes();
}

// Deletes or replaces every child it may change, in turn.
class ChangingSink : public ScriptedSink {
 public:
  ChangingSink() : ScriptedSink(decfuzz::DefaultSettings()) {}
  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    DECRESULT rc = ScriptedSink::OnObjectBegin(object, action, name, process);
    uint8_t canReplace = 0;
    if (rc < 0 || object->GetCanReplace(&canReplace) < 0 || !canReplace) return rc;
    static const char kZip[] = "PK\x03\x04 not really a zip";
    static const char kText[] = "replacement text";
    static const std::vector<uint8_t> tiny = TinyCompoundFile();
    switch (turn_++ % 4) {
      case 0:
        *action = kDecActionDelete;
        return rc;
      case 1: return Replace(tiny.data(), tiny.size(), action, name, rc);
      case 2:
        object->SetRenameName("x.docx", 1);
        return Replace(kZip, sizeof kZip - 1, action, name, rc);
      default: return Replace(kText, sizeof kText - 1, action, name, rc);
    }
  }

 private:
  DECRESULT Replace(const void* data, size_t size, uint16_t* action, char* name, DECRESULT rc) {
    snprintf(name, kDecNameSize, "mem://change-%u", turn_);
    DecFile f = dec_fopen(name, "wb");
    if (!f) abort();
    dec_fwrite(data, 1, size, f);
    dec_fclose(f);
    *action = kDecActionReplaced;
    return rc;
  }
  uint32_t turn_ = 0;
};

// A rebuilt container must be a compound file this library reads whole.
void CheckRebuilt(const char* path) {
  DecFile f = dec_fopen(path, "rb");
  if (!f) abort();
  std::vector<uint8_t> bytes;
  uint8_t block[65536];
  size_t n;
  while ((n = dec_fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  dec_fclose(f);
  KorCfb::SSMemHost host(std::move(bytes));
  std::unique_ptr<KorCfb::CSSStorage> storage;
  if (KorCfb::CSSStorage::Open(&storage, &host, 0) != 0 || storage->LoadDirectory() != KorCfb::kDirEnd) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::Setup& setup = decfuzz::SharedSetup(Configure);
  const char* name = "mem://fuzz-input.doc";
  decfuzz::WriteHostFile(setup, name, data, size);
  ChangingSink sink;
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  setup.host.ProcessFile(name, &sink, &action, replacement);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  if (action == kDecActionReplaced && replacement[0]) CheckRebuilt(replacement);
  if (replacement[0]) dec_remove(replacement);
  dec_remove(name);
  manager->PopIO(setup.shared.io());
  if (setup.shared.MemoryFilesLeft() != 0 || setup.shared.TempFilesLeft() != 0) abort();
  return 0;
}
