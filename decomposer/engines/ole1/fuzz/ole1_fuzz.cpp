// Arbitrary bytes as an OLE1 package object through Process with the
// product's options, a depth-3 sink and a 1 MiB extraction limit: no crash,
// no hang, and no memory or temporary file left behind.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.bin", decfuzz::DefaultSettings());
  return 0;
}
