// Arbitrary bytes as a marks file applied to a fixed source: the rebuild
// ends, reads nothing outside its records, opens no file it did not
// record, and leaves no file behind when it fails.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  DecFile f = dec_fopen("mem://marks-source", "wb");
  if (!f) abort();
  dec_fwrite("0123456789abcdef", 1, 16, f);
  dec_fclose(f);
  f = dec_fopen("mem://marks-file", "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  {
    TextContainerReader reader;
    reader.input = dec_fopen("mem://marks-source", "rb");
    if (reader.AdoptMarks("mem://marks-out", "mem://marks-file") != 0) abort();
    bool ok = reader.Rebuild();
    dec_fclose(reader.input);
    reader.input = nullptr;
    if (ok) dec_remove("mem://marks-out");
  }
  dec_remove("mem://marks-source");
  manager->PopIO(shared->io());
  if (shared->MemoryFilesLeft() != 0) abort();
  return 0;
}
