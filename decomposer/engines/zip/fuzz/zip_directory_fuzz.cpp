// Arbitrary bytes as a ZIP central directory: the reader ends, whatever the
// end record, ZIP64 records and extra fields say.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/zip/archive/alarchive.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://fuzz-directory.zip";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  for (int recover = 0; recover < 2; ++recover) {
    al::ALPkArchive archive(input, recover);
    auto entries = al::NewZipEntryCollection();
    archive.ReadDirectory(entries.get());
    for (al::ALEntry* e = entries->GetFirstEntry(); e; e = e->GetNextEntry()) {
      if (e->localHeaderOffset < 0) continue;
      al::ALOpenGuard guard(archive.Storage());
      if (archive.Storage()->Seek(e->localHeaderOffset) == 0) archive.ReadLocalHeader(e);
    }
  }
  dec_remove(input);
  manager->PopIO(shared->io());
  return 0;
}
