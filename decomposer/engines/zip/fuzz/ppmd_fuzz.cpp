// Arbitrary bytes as a ZIP PPMd member (method 98: the parameter word, then
// the range-coded stream) through the ZIP decompressor; output limited to
// 4 MiB, model memory to a 16 MiB budget (larger parameter words take the
// memory error). Every run ends with a result, never a hang or a read
// outside the member or the model's memory.
#include <cstdint>
#include <cstdlib>

#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/engines/zip/pkdecompressor.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  al::ALLimits().maxExtractSize.store(4 << 20);
  DecPpmd7::SetModelBudget(16u << 20);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://fuzz-ppmd.in";
  const char* output = "mem://fuzz-ppmd.out";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  {
    al::ALPkDecompressor prototype;
    auto decoder = prototype.Clone(198);
    if (!decoder) abort();
    al::ALFile in(input, 4096, 0), out(output, 65536, uint32_t(size));
    if (in.Open() == 0 && out.Create(-1) == 0) decoder->Decompress(&in, &out, int64_t(size), -1);
    out.Close();
    in.Close();
  }
  dec_remove(input);
  dec_remove(output);
  manager->PopIO(shared->io());
  return 0;
}
