// Arbitrary bytes as a RAR 2.9 compressed stream (LZ and PPM blocks, filter
// records and programs), decoded non-solid then solid into a bounded sink: no crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decomposer/codecs/ppmd7/modelbudget.h"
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
  // Small PPM pools keep the runs fast; larger requests fail as memory.
  DecPpmd7::SetModelBudget(16u << 20);
  MemoryIO io(data, size);
  DecRarEngine::ExitState exit;
  DecRarEngine::Decompressor unpack(&io, &exit, DecRarEngine::UnpackLimits{4u << 20});
  try {
    for (int pass = 0; pass < 2; ++pass) {
      io.Rewind();
      unpack.PrepareWindow(0x400000, pass == 1, 1 << 20);
      unpack.SetDestinationSize(1 << 20);
      unpack.Decompress(29, pass == 1);
    }
  } catch (const DecRarEngine::RAR_EXIT&) {
  }
  return 0;
}
