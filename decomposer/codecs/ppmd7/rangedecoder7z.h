// The range decoder of 7z's PPMd streams (a leading zero byte, then 32-bit
// code and range with normalisation below 2^24), over packed bytes held in
// memory.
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
  size_t Consumed() const { return pos_; }

 private:
  uint32_t NextByte() {
    if (pos_ < size_) return data_[pos_++];
    overrun_ = true;
    return 0;
  }
  void Normalize();

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool overrun_ = false;
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
};

}  // namespace DecPpmd7
