// Arbitrary bytes as a ZIP central directory: the reader ends, whatever the
// end record, ZIP64 records and extra fields say; and where it reads the
// directory whole and consistent, it lists every record the rebuild
// check's own reader finds (each local header offset at least as often).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "decomposer/core/rebuild/ziprecords.h"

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
  std::vector<DecZipRecord> records;
  const bool independent = DecReadZipRecords(input, &records);
  for (int recover = 0; recover < 2; ++recover) {
    al::ALPkArchive archive(input, recover);
    auto entries = al::NewZipEntryCollection();
    const int32_t read = archive.ReadDirectory(entries.get());
    if (read == 0 && independent && !archive.Inconsistent()) {
      std::map<int64_t, int64_t> listed;
      for (al::ALEntry* e = entries->GetFirstEntry(); e; e = e->GetNextEntry()) ++listed[e->LocalHeaderOffset()];
      for (const DecZipRecord& r : records) {
        if (r.localOffset == UINT64_MAX) continue;
        if (--listed[int64_t(r.localOffset)] < 0) abort();
      }
    }
    for (al::ALEntry* e = entries->GetFirstEntry(); e; e = e->GetNextEntry()) {
      if (e->LocalHeaderOffset() < 0) continue;
      al::ALOpenGuard guard(archive.Storage());
      if (archive.Storage()->Seek(e->LocalHeaderOffset()) == 0) archive.ReadLocalHeader(e);
    }
  }
  dec_remove(input);
  manager->PopIO(shared->io());
  return 0;
}
