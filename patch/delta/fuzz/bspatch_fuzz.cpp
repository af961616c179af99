// The bsdiff decoder on arbitrary deltas: the first two bytes give the
// length of a source taken from the rest of the input, the delta follows.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "patch/delta/bsdiff/bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sourceSize = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  const uint8_t* delta = data + 2 + sourceSize;
  size_t deltaSize = size - 2 - sourceSize;
  if (deltaSize < KorDelta::kBsHeaderSize) return 0;
  KorDelta::BsHeader header;
  std::string message;
  if (KorDelta::BsParseHeader(delta, deltaSize, header, message) != 0) return 0;
  // Targets past what a small input can describe only cost time here.
  if (header.newSize > (1 << 24)) return 0;
  std::vector<uint8_t> target;
  KorDelta::BsApply(header, delta + KorDelta::kBsHeaderSize, data + 2, sourceSize, target, message);
  return 0;
}
