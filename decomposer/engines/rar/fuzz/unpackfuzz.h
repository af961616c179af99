// Arbitrary bytes as one RAR format's compressed stream, decoded non-solid
// then solid into a bounded sink. Shared by the per-format fuzz programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decomposer/engines/rar/rarunpack.h"

namespace rarfuzz {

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

// Decodes the bytes as format `version` (15, 20, 29, 50) in a window of
// `window` bytes, twice; returns how many bytes were written.
inline size_t DecodeTwice(const uint8_t* data, size_t size, int version, uint64_t window) {
  MemoryIO io(data, size);
  DecRarEngine::ExitState exit;
  DecRarEngine::DecompressorBlock block;
  try {
    DecRarEngine::Decompressor* unpack = block.Get(&io, &exit, DecRarEngine::UnpackLimits{4u << 20});
    for (int pass = 0; pass < 2; ++pass) {
      io.Rewind();
      unpack->PrepareWindow(window, pass == 1, 1 << 20);
      unpack->SetDestinationSize(1 << 20);
      unpack->Decompress(version, pass == 1);
    }
  } catch (const DecRarEngine::RAR_EXIT&) {
  }
  return io.written;
}

}  // namespace rarfuzz
