// Arbitrary bytes as an MMS message through the product's decomposer.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.mms", decfuzz::DefaultSettings());
  return 0;
}
