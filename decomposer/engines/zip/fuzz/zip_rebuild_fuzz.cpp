// A hostile archive rebuilt with every member deleted or replaced (by turns,
// starting with the first byte's choice): the rebuild either gives an
// archive our reader opens with the expected member count, or fails and
// leaves no output file behind. Then the same bytes through the product's
// decomposer with members kept, replaced or deleted as the first byte says
// (decfuzz::RebuildBytes): every rebuilt copy must pass the rebuild check.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/common/fuzz/enginefuzz.h"
#include "decomposer/engines/zip/zipfile.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1) return 0;
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://fuzz-rebuild.zip";
  const char* output = "mem://fuzz-rebuild.out";
  const char* replacement = "mem://fuzz-rebuild.new";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data + 1, 1, size - 1, f);
  dec_fclose(f);
  f = dec_fopen(replacement, "wb");
  if (!f) abort();
  dec_fwrite("replacement member\n", 1, 19, f);
  dec_fclose(f);
  f = dec_fopen(output, "wb");
  if (!f) abort();
  dec_fclose(f);
  {
    CZipFile file(false, false);
    bool ooxml = false;
    if (file.Open(input, data[0] & 1, &ooxml) == 0) {
      file.SetOutputPath(output);
      uint64_t kept = 0;
      bool replace = data[0] & 2;
      bool failed = false;
      for (al::ALEntry* e = file.FirstEntry(); e && !failed; e = e->GetNextEntry()) {
        if (replace) {
          failed = file.ReplaceEntry(e, replacement, (data[0] & 4) ? "renamed" : "") < 0;
          ++kept;
        } else {
          failed = file.DeleteEntry(e) < 0;
        }
        replace = !replace;
      }
      if (failed) file.AbandonRebuild();
      DECRESULT closed = file.Close();
      if (closed == 0) {
        CZipFile check(false, false);
        bool o = false;
        if (check.Open(output, false, &o) != 0) abort();
        uint64_t n = 0;
        for (al::ALEntry* e = check.FirstEntry(); e; e = e->GetNextEntry()) ++n;
        if (n != kept) abort();
      } else if (closed < 0 && dec_access(output, 0) == 0) {
        abort();
      }
    }
  }
  dec_remove(output);
  dec_remove(replacement);
  dec_remove(input);
  manager->PopIO(shared->io());
  decfuzz::RebuildBytes(data, size, "mem://fuzz-walk-rebuild.zip");
  return 0;
}
