#include "decomposer/codecs/ppmd7/rangedecoder7z.h"

namespace DecPpmd7 {

namespace {
constexpr uint32_t kTop = 1u << 24;
}

bool RangeDecoder7z::Init() {
  code_ = 0;
  range_ = 0xFFFFFFFF;
  if (NextByte() != 0) return false;
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | NextByte();
  return code_ < 0xFFFFFFFF && !overrun_;
}

void RangeDecoder7z::Normalize() {
  while (range_ < kTop) {
    code_ = (code_ << 8) | NextByte();
    range_ <<= 8;
    if (range_ == 0) {  // only corrupt streams: keep the decoder finite
      overrun_ = true;
      range_ = 0xFFFFFFFF;
    }
  }
}

uint32_t RangeDecoder7z::GetCount(uint32_t scale) {
  if (scale == 0) return 0xFFFFFFFF;
  range_ /= scale;
  if (range_ == 0) return 0xFFFFFFFF;
  return code_ / range_;
}

void RangeDecoder7z::Decode(uint32_t start, uint32_t size) {
  code_ -= start * range_;
  range_ *= size;
  Normalize();
}

bool RangeDecoder7z::DecodeBinary(uint32_t p) {
  uint32_t bound = (range_ >> 14) * p;
  bool first;
  if (code_ < bound) {
    range_ = bound;
    first = true;
  } else {
    code_ -= bound;
    range_ -= bound;
    first = false;
  }
  Normalize();
  return first;
}

}  // namespace DecPpmd7
