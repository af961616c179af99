// The first byte picks the decoder (even: compress, odd: LZH); the rest is
// the data behind the signature. Output goes to a memory file under a
// 4 MiB limit: every decoding ends within it.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/gzip/gzdecoders.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1) return 0;
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://decoder-input";
  const char* output = "mem://decoder-output";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data + 1, 1, size - 1, f);
  dec_fclose(f);
  DecFile in = dec_fopen(input, "rb");
  DecFile out = dec_fopen(output, "wb");
  if (!in || !out) abort();
  static std::atomic<uint8_t> abortFlag{0};
  decomposer::GzLimits limits;
  limits.abort = &abortFlag;
  limits.sizeLimit = 4 << 20;
  limits.containerPath = input;
  decomposer::GzBlockWriter writer(out, limits);
  if (data[0] & 1) {
    decomposer::DecodeLzh(in, writer);
  } else {
    decomposer::DecodeCompress(in, writer);
  }
  dec_fclose(in);
  dec_fclose(out);
  dec_remove(input);
  dec_remove(output);
  manager->PopIO(shared->io());
  if (shared->MemoryFilesLeft() != 0) abort();
  return 0;
}
