// Arbitrary bytes as a RAR 2.9 compressed stream (LZ and PPM blocks, filter
// records and programs), decoded non-solid then solid into a bounded sink: no crash.
#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/engines/rar/fuzz/unpackfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small PPM pools keep the runs fast; larger requests fail as memory.
  DecPpmd7::SetModelBudget(16u << 20);
  rarfuzz::DecodeTwice(data, size, 29, 0x400000);
  return 0;
}
