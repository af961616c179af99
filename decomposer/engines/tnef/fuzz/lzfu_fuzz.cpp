// Arbitrary bytes as compressed RTF, decoded; and as a source compressed
// and decoded again, which must give the source back (and a zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decomposer/engines/tnef/lzfu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LZMSCompressor lz;
  lz.Decompress(data, size, 1 << 20);
  std::vector<uint8_t> packed(LZMSCompressor::Capacity(size));
  const size_t n = lz.Compress(data, size, packed.data(), packed.size());
  if (n == 0) abort();
  LZMSCompressor::Output back = lz.Decompress(packed.data(), n, 0);
  if (!back.hasData || back.data.size() != size + 1 || (size && memcmp(back.data.data(), data, size) != 0) ||
      back.data[size] != 0)
    abort();
  return 0;
}
