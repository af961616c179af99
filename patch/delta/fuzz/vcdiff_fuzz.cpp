// The VCDIFF decoder on arbitrary deltas: the first two bytes give the
// length of a source taken from the rest of the input, the delta follows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "patch/delta/vcdiff/vcdiffdecoder.h"

namespace {

class FuzzIo : public KorDelta::VcdiffIo {
 public:
  FuzzIo(const uint8_t* source, size_t sourceSize, const uint8_t* delta, size_t deltaSize)
      : source_(source), sourceSize_(sourceSize), delta_(delta), deltaSize_(deltaSize) {}
  int64_t ReadDelta(uint8_t* buffer, size_t max) override {
    size_t n = std::min(max, deltaSize_ - at_);
    if (n) std::memcpy(buffer, delta_ + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  uint64_t DeltaLeft() override { return deltaSize_ - at_; }
  uint64_t SourceSize() override { return sourceSize_; }
  bool ReadSource(uint64_t offset, uint8_t* buffer, size_t count) override {
    if (offset > sourceSize_ || count > sourceSize_ - offset) __builtin_trap();
    if (count) std::memcpy(buffer, source_ + offset, count);
    return true;
  }
  bool WriteTarget(const uint8_t* data, size_t count) override {
    // Keeps a bounded prefix, enough for the target segments of small inputs.
    if (target_.size() < (1u << 20)) target_.append(reinterpret_cast<const char*>(data), count);
    written_ += count;
    return true;
  }
  bool ReadTarget(uint64_t offset, uint8_t* buffer, size_t count) override {
    if (offset > written_ || count > written_ - offset) __builtin_trap();
    if (offset > target_.size() || count > target_.size() - offset) return false;
    if (count) std::memcpy(buffer, target_.data() + offset, count);
    return true;
  }

 private:
  const uint8_t* source_;
  size_t sourceSize_;
  const uint8_t* delta_;
  size_t deltaSize_;
  size_t at_ = 0;
  std::string target_;
  uint64_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sourceSize = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  FuzzIo io(data + 2, sourceSize, data + 2 + sourceSize, size - 2 - sourceSize);
  KorDelta::VcdiffDecoder decoder(io);
  decoder.Run();
  return 0;
}
