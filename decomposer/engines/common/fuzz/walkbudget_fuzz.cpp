// Nested containers through the product's engines under a small walk
// budget: the first three bytes set it (bytes: 1 + 256 x the first two as a
// little-endian number; members: 1 + the third), the rest is the top-level
// file. No crash; the budget never lets more bytes or members through than
// it allows; a walk that ran out of it ends with its code; no memory or
// temporary file is left behind.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const DecBudgetLimits limits{1 + 256 * (uint64_t(data[0]) | uint64_t(data[1]) << 8), 1 + uint64_t(data[2]), 0};
  SinkSettings settings;
  settings.maxDepth = 16;
  const DECRESULT result =
      decfuzz::ProcessBytes(data + 3, size - 3, "mem://fuzz-input", settings, nullptr, 0, &limits);
  const Host& host = decfuzz::SharedSetup(nullptr).host;
  if (host.LastBytes() > limits.bytes || host.LastMembers() > limits.members) abort();
  if (host.LastLimit() != DecLimit::kNone && result != CDecWalkBudget::DecLimitCode(host.LastLimit())) abort();
  return 0;
}
