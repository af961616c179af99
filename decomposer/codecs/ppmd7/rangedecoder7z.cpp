/*
 * Primes the decoder: a nonzero first byte fails, the next four load code_ big-endian.
 */
#include "decomposer/codecs/ppmd7/rangedecoder7z.h"

namespace DecPpmd7 {

bool RangeDecoder7z::Init() {
  code_ = 0;
  range_ = 0xFFFFFFFF;
  if (NextByte() != 0) return false;
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | NextByte();
  return code_ < 0xFFFFFFFF && !overrun_;
}

}  // namespace DecPpmd7
