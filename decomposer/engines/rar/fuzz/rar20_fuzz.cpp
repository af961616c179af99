// Arbitrary bytes as a RAR 2.0 compressed stream
// decoded non-solid then solid into a bounded sink: no crash.
#include "decomposer/engines/rar/fuzz/unpackfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rarfuzz::DecodeTwice(data, size, 20, 0x400000);
  return 0;
}
