// Arbitrary bytes as a ZIP archive through Process with the product's
// options, a depth-3 sink that gives the password "fuzz" and a 1 MiB
// extraction limit: no crash, no hang, and no memory or temporary file left
// behind.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkSettings settings = decfuzz::DefaultSettings();
  for (int i = 0; i < 8; ++i) settings.passwords.push_back("fuzz");
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.zip", settings);
  return 0;
}
