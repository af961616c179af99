// Arbitrary bytes as an ARJ archive through the product's decomposer.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.arj", decfuzz::DefaultSettings());
  return 0;
}
