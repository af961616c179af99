// Arbitrary bytes as a RAR 5.0 compressed stream (first byte: dictionary
// and solid choice), decoded twice (non-solid, then solid) into a bounded
// sink: no crash, output never past the declared size.
#include "decomposer/engines/rar/fuzz/unpackfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint64_t window = uint64_t(0x20000) << (data[0] & 7);
  if (rarfuzz::DecodeTwice(data + 1, size - 1, 50, window) > (16u << 20) + (4u << 20)) abort();
  return 0;
}
