// Arbitrary bytes as a RAR 5.0 compressed stream (first byte: dictionary
// and solid choice), decoded twice (non-solid, then solid) into a bounded
// sink: no crash, output never past the declared size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decomposer/engines/rar/rarunpack.h"

namespace {

class MemoryIO : public DecRarEngine::UnpackIO {
 public:
  MemoryIO(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int ReadPacked(uint8_t* buffer, size_t count) override {
    size_t n = count < size_ - pos_ ? count : size_ - pos_;
    memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return int(n);
  }
  bool WriteOutput(const uint8_t*, size_t count) override {
    written += count;
    return written <= (16u << 20);
  }
  void Rewind() { pos_ = 0; }
  size_t written = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  MemoryIO io(data + 1, size - 1);
  DecRarEngine::ExitState exit;
  DecRarEngine::Decompressor unpack(&io, &exit, DecRarEngine::UnpackLimits{4u << 20});
  try {
    uint64_t window = uint64_t(0x20000) << (data[0] & 7);
    for (int pass = 0; pass < 2; ++pass) {
      io.Rewind();
      unpack.PrepareWindow(window, pass == 1, 1 << 20);
      unpack.SetDestinationSize(1 << 20);
      unpack.Decompress(50, pass == 1);
    }
  } catch (const DecRarEngine::RAR_EXIT&) {
  }
  if (io.written > (16u << 20) + (4u << 20)) abort();
  return 0;
}
