// Arbitrary bytes as a tar archive rebuilt through the product's
// decomposer, its members kept, replaced or deleted as the first byte says
// (decfuzz::RebuildBytes): every rebuilt copy the engine offers must pass
// the rebuild check, so no member that was not acted on is lost, cut,
// renamed or joined to another's extension entries.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::RebuildBytes(data, size, "mem://fuzz-rebuild.tar");
  return 0;
}
