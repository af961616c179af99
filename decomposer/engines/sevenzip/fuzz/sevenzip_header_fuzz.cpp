// Arbitrary bytes as a 7z archive through the product's decomposer: the
// signature header, plain and encoded headers, and whatever folders they
// describe.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.7z", decfuzz::DefaultSettings());
  return 0;
}
