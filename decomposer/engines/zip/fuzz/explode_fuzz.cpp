// Arbitrary bytes through the implode decoder: the first byte's low bits
// give the flags (dictionary size, literal tree) and the rest the member;
// output limited to 4 MiB. Every run ends with a result, never a hang or a
// read outside the member.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/zip/pkdecompressor.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1) return 0;
  al::ALLimits().maxExtractSize.store(4 << 20);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://fuzz-explode.in";
  const char* output = "mem://fuzz-explode.out";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data + 1, 1, size - 1, f);
  dec_fclose(f);
  {
    al::ALPkDecompressor prototype;
    auto decoder = prototype.Clone(106);
    if (!decoder) abort();
    decoder->SetZipFlags(uint16_t(data[0] & 0x06));
    al::ALFile in(input, 4096, 0), out(output, 65536, uint32_t(size));
    if (in.Open() == 0 && out.Create(-1) == 0) {
      decoder->Decompress(&in, &out, int64_t(size - 1), int64_t(data[0] >> 3) * 4096 + int64_t(size) * 8);
    }
    out.Close();
    in.Close();
  }
  dec_remove(input);
  dec_remove(output);
  manager->PopIO(shared->io());
  return 0;
}
