// Walks the headers of a fuzzed archive and extracts every member.
#include <cstring>

#include "decomposer/engines/lha/fuzz/fuzzio.h"
#include "decomposer/engines/lha/lhaarchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzIO();
  if (!WriteMemFile("mem://archive", data, size)) return 0;
  KorLHA::ProcessLimits().sizeLimit.store(1 << 20);
  {
    // The inner block ends the archive's lifetime before its memory file is removed below.
    KorLHA::CLHAArchive archive;
    if (archive.Open("mem://archive", 0) == KorLHA::E_LHA_OK) {
      KorLHA::CLHAHeader h;
      // Bounds the work per input: the walk stops after 64 headers, or at the first one that does
      // not give E_LHA_OK.
      for (int i = 0; i < 64 && archive.ReadHeader(&h) == KorLHA::E_LHA_OK; ++i) {
        archive.ExtractMember(&h, "mem://member");
        dec_remove("mem://member");
      }
    }
  }
  dec_remove("mem://archive");
  return 0;
}
