// The PPMd model over arbitrary packed bytes: the first byte picks the
// order, the rest is a 7z range-coder stream decoded in a 1 MiB pool.
#include <cstddef>
#include <cstdint>

#include "decomposer/codecs/ppmd7/ppmd7.h"
#include "decomposer/codecs/ppmd7/rangedecoder7z.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static DecPpmd7::Model model;
  if (!model.Allocate(1u << 20)) return 0;
  model.Init(2 + data[0] % 63);
  DecPpmd7::RangeDecoder7z rc(data + 1, size - 1);
  if (!rc.Init()) return 0;
  for (size_t i = 0; i < (1u << 20) && !rc.Overrun(); ++i) {
    if (model.DecodeSymbol(rc) < 0) break;
  }
  return 0;
}
