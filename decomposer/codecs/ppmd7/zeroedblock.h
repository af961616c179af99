// Zeroed working blocks of the decoders that build on this library (PPMd
// model pools, and the RAR engine's windows, filter memory and input
// buffers). Large blocks are mapped straight from the system: they come
// zeroed without a pass of our own, only the pages a decoder reaches are
// ever touched, and no allocator hands back a recycled block that would
// need clearing. A page fault is dear (a virtual machine traps each one),
// so blocks from kHugeFrom on are laid on 2 MiB boundaries with the
// transparent huge page advice: one fault then stands for 512, where an
// unaligned block gets the huge pages only in its aligned middle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/sanitizer.h"

namespace DecPpmd7 {

// True in builds under AddressSanitizer: there blocks come from calloc and
// are never carved up, so that reads and writes past one block's end are
// caught (a mapping is checked only at its pages).
inline constexpr bool kUnderAddressSanitizer = kor::kUnderAddressSanitizer;

class ZeroedBlock {
 public:
  static constexpr size_t kMapFrom = size_t(64) << 10;
  static constexpr size_t kHugeFrom = size_t(256) << 10;
  static constexpr size_t kHugePage = size_t(2) << 20;

  ZeroedBlock() = default;
  ~ZeroedBlock() { Free(); }
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;
  ZeroedBlock(ZeroedBlock&& other) noexcept { *this = static_cast<ZeroedBlock&&>(other); }
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;

  // A zeroed block of `bytes` (at least 1) in place of the old one; false,
  // holding nothing, when the system refuses it.
  bool Allocate(size_t bytes);
  void Free();
  uint8_t* get() const { return data_; }
  size_t size() const { return bytes_; }
  uint8_t& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
  size_t mapped_ = 0;  // bytes mapped at data_; 0: from calloc
};

}  // namespace DecPpmd7
