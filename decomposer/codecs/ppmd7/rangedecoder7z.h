// The range decoder of 7z's PPMd streams (a leading zero byte, then 32-bit
// code and range with normalisation below 2^24), over packed bytes held in
// memory or handed in piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decomposer/codecs/ppmd7/ppmd7.h"

namespace DecPpmd7 {

class RangeDecoder7z final : public RangeSource {
 public:
  RangeDecoder7z(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // False when the stream does not start as one of these streams.
  bool Init();
  // Defined here: the model's 7z path calls them directly, once or more per
  // byte.
  uint32_t GetCount(uint32_t scale) override {
    if (scale == 0) return 0xFFFFFFFF;
    range_ /= scale;
    if (range_ == 0) return 0xFFFFFFFF;
    return code_ / range_;
  }
  void Decode(uint32_t start, uint32_t size) override {
    code_ -= start * range_;
    range_ *= size;
    Normalize();
  }
  bool DecodeBinary(uint32_t p) override {
    const uint32_t bound = (range_ >> 14) * p;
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
  // A finished stream leaves the code at 0 with every byte consumed.
  bool FinishedCleanly() const { return code_ == 0 && !overrun_ && pos_ == size_; }
  bool Overrun() const { return overrun_; }
  size_t Consumed() const { return before_ + pos_; }
  // Packed bytes that arrive in pieces: called when the bytes held run out,
  // it sets the next piece; false (or an empty piece) at the end.
  using Refill = bool (*)(void* context, const uint8_t** data, size_t* size);
  void SetRefill(Refill refill, void* context) {
    refill_ = refill;
    context_ = context;
  }

 private:
  uint32_t NextByte() {
    if (pos_ < size_ || Pull()) return data_[pos_++];
    overrun_ = true;
    return 0;
  }
  bool Pull() {
    if (!refill_) return false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!refill_(context_, &data, &size) || size == 0) return false;
    before_ += size_;
    data_ = data;
    size_ = size;
    pos_ = 0;
    return true;
  }
  void Normalize() {
    while (range_ < (1u << 24)) {
      code_ = (code_ << 8) | NextByte();
      range_ <<= 8;
      if (range_ == 0) {  // only corrupt streams: keep the decoder finite
        overrun_ = true;
        range_ = 0xFFFFFFFF;
      }
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t before_ = 0;
  Refill refill_ = nullptr;
  void* context_ = nullptr;
  bool overrun_ = false;
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
};

}  // namespace DecPpmd7
