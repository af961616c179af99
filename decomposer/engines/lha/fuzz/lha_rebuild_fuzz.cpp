// Rebuilds a fuzzed archive: every member in turn replaced by a small
// file, left out or kept, as the fuzzed bytes of its header decide. Then
// the same bytes through the product's decomposer with members kept,
// replaced or deleted as the first byte says (decfuzz::RebuildBytes):
// every rebuilt copy must pass the rebuild check.
#include "decomposer/engines/common/fuzz/enginefuzz.h"
#include "decomposer/engines/lha/fuzz/fuzzio.h"
#include "decomposer/engines/lha/lhaarchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzIO();
  if (!WriteMemFile("mem://archive", data, size)) return 0;
  static const uint8_t kSource[] = "replacement replacement replacement";
  WriteMemFile("mem://source", kSource, sizeof kSource);
  KorLHA::ProcessLimits().sizeLimit.store(1 << 20);
  {
    KorLHA::CLHAArchive archive;
    if (archive.Open("mem://archive", 0) == KorLHA::E_LHA_OK) {
      KorLHA::CLHAHeader h;
      for (int i = 0; i < 32 && archive.ReadHeader(&h) == KorLHA::E_LHA_OK; ++i) {
        archive.ExtractMember(&h, "mem://member");
        switch (h.dataCrc % 3) {
          case 0:
            archive.CopyAndReplace(&h, "mem://rebuilt", "mem://source", 1);
            break;
          case 1:
            archive.CopyAndReplace(&h, "mem://rebuilt", nullptr, 2);
            break;
          default:
            break;
        }
        dec_remove("mem://member");
      }
      archive.Close();
    }
  }
  dec_remove("mem://archive");
  dec_remove("mem://source");
  dec_remove("mem://rebuilt");
  decfuzz::RebuildBytes(data, size, "mem://fuzz-walk-rebuild.lzh");
  return 0;
}
