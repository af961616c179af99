// Arbitrary bytes as a gzip file through the stream layer: header, inflate,
// further members and trailers; every read ends, nothing is left open.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decomposer/engines/gzip/gzstream.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://gzip-input";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  if (decomposer::GzStreamState* gz = decomposer::GzStreamOpen(input, "rb", 0, nullptr)) {
    std::vector<uint8_t> buffer(16384);
    uint64_t total = 0;
    // Inflating can multiply the input by about a thousand at most.
    while (total < (uint64_t(size) + 64) * 1100) {
      int32_t n = decomposer::GzStreamRead(gz, buffer.data(), uint32_t(buffer.size()));
      if (n <= 0) break;
      total += uint64_t(n);
    }
    decomposer::GzStreamClose(gz);
  }
  dec_remove(input);
  manager->PopIO(shared->io());
  if (shared->MemoryFilesLeft() != 0) abort();
  return 0;
}
