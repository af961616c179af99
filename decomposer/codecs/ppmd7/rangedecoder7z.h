// The range decoder of 7z's PPMd streams (a leading zero byte, then 32-bit
// code and range with normalisation below 2^24), over packed bytes held in
// memory or handed in piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decomposer/codecs/ppmd7/ppmd7.h"

namespace DecPpmd7 {

class RangeDecoder7z : public RangeSource {
 public:
  RangeDecoder7z(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // False when the stream does not start as one of these streams.
  bool Init();
  uint32_t GetCount(uint32_t scale) override;
  void Decode(uint32_t start, uint32_t size) override;
  bool DecodeBinary(uint32_t p) override;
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
  void Normalize();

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
