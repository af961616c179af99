// Arbitrary bytes as a tar archive through the product's decomposer, once
// read and once rebuilt with its first members deleted and replaced; and
// the engine's placing of every entry against the second, independent
// reading of the headers: wherever that reading places an entry (it gives
// no answer for an archive the standard readers read apart), the engine
// places it at the same first block, header and end.
#include "decomposer/engines/common/fuzz/enginefuzz.h"
#include "decomposer/engines/tar/tarcheck.h"
#include "decomposer/engines/tar/tarfile.h"

namespace {

void CompareReadings(const uint8_t* data, size_t size) {
  decfuzz::Setup& setup = decfuzz::SharedSetup(nullptr);
  const char* name = "mem://fuzz-layout.tar";
  decfuzz::WriteHostFile(setup, name, data, size);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  DecFile in = dec_fopen(name, "rb");
  if (!in) abort();
  {
    CTARFile engine(in, 0);
    TarLayoutReader second(in, false);
    for (bool first = true;; first = false) {
      bool valid = false;
      const DECRESULT rc = first ? engine.ReadFirstHeader(&valid) : engine.ReadNextHeader(&valid);
      TarLayoutEntry e;
      const TarLayoutReader::Step step = second.Next(&e);
      if (step == TarLayoutReader::kDamaged) break;
      if (step == TarLayoutReader::kEnd) {
        if (rc == CTARFile::kMember) abort();
        break;
      }
      if (rc != CTARFile::kMember || engine.GroupStart() != e.start || engine.HeaderPosition() != e.header ||
          engine.NextPosition() != e.end || valid != e.isHeader)
        abort();
    }
    engine.Close();
  }
  dec_fclose(in);
  dec_remove(name);
  manager->PopIO(setup.shared.io());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.tar", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{3, ""}};
  rebuild.script["b"] = {ScriptStep{1, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.tar", rebuild);
  CompareReadings(data, size);
  return 0;
}
