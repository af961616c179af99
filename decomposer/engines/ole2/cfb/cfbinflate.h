// Raw Deflate (RFC 1951) of a range of a stream, as PowerPoint keeps its
// compressed object storages, decoded by zlib: input that ends exactly at
// a block boundary ends the data; damaged data (a stored block whose NLEN
// does not match, a distance beyond the output) is refused.
#pragma once

#include <cstdint>
#include <functional>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

// Hands the decoded bytes to `out` in pieces; out answers 0 to go on or a
// code that ends the decoding and is answered. 0 decoded, 1 damaged data
// or a failed read.
using InflateSink = std::function<int(const uint8_t* data, size_t size)>;
int CSSInflateRange(CSSStream* stream, uint32_t offset, uint32_t length, const InflateSink& out);

}  // namespace KorCfb
