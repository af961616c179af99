// Arbitrary bytes as a compound file through Process with the product's
// options (every stream taken out), a depth-3 sink and a 1 MiB extraction
// limit: no crash, no hang, and no memory or temporary file left behind.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

namespace {

void EveryStream(decfuzz::Setup& setup) { setup.host.decomposer()->SetOption(1003, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.doc", decfuzz::DefaultSettings(), EveryStream);
  return 0;
}
