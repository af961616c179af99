// Arbitrary bytes through one ZIP method decoder, chosen by the first byte
// (deflate, deflate64, bzip2, LZMA, shrink), into a file limited to 4 MiB:
// every decoder ends, and a broken stream never loops.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/zip/pkdecompressor.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1) return 0;
  static const int32_t kTypes[] = {108, 209, 112, 114, 101};
  int32_t type = kTypes[data[0] % 5];
  al::ALLimits().maxExtractSize.store(4 << 20);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://fuzz-method.in";
  const char* output = "mem://fuzz-method.out";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data + 1, 1, size - 1, f);
  dec_fclose(f);
  {
    al::ALPkDecompressor prototype;
    auto decoder = prototype.Clone(type);
    al::ALFile in(input, 4096, 0), out(output, 65536, uint32_t(size));
    if (decoder && in.Open() == 0 && out.Create(-1) == 0) {
      decoder->Decompress(&in, &out, int64_t(size - 1), data[0] & 0x80 ? -1 : int64_t(size) * 4);
    }
    out.Close();
    in.Close();
  }
  dec_remove(input);
  dec_remove(output);
  manager->PopIO(shared->io());
  return 0;
}
