/*
 * Gets zeroed memory from calloc for small sizes or under AddressSanitizer, otherwise from an
 * anonymous mmap. mapped_ records which: zero means the heap, anything else is the length to
 * unmap, so Free picks the matching release.
 */
#include "decomposer/codecs/ppmd7/zeroedblock.h"

#include <sys/mman.h>

#include <cstdlib>

namespace DecPpmd7 {

namespace {
constexpr size_t kPage = 4096;

// Needs a power-of-two `to`, as the mask relies on it: 5000 to 4096 gives 8192.
size_t RoundUp(size_t n, size_t to) { return (n + to - 1) & ~(to - 1); }
}  // namespace

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  // Moving onto itself would otherwise free the block being kept.
  if (this != &other) {
    Free();
    data_ = other.data_;
    bytes_ = other.bytes_;
    mapped_ = other.mapped_;
    // Emptied so that the block has one owner and is freed once.
    other.data_ = nullptr;
    other.bytes_ = other.mapped_ = 0;
  }
  return *this;
}

bool ZeroedBlock::Allocate(size_t bytes) {
  Free();
  if (bytes == 0) bytes = 1;
  if (bytes < kMapFrom || kUnderAddressSanitizer) {
    data_ = static_cast<uint8_t*>(calloc(1, bytes));
    if (!data_) return false;
    bytes_ = bytes;
    return true;
  }
  const bool huge = bytes >= kHugeFrom;
  const size_t align = huge ? kHugePage : kPage;
  // Keeps the rounding and the added alignment slack from wrapping around.
  if (bytes > SIZE_MAX - 2 * align) return false;
  const size_t length = RoundUp(bytes, align);
  // Mapped with room to slide to the boundary; the slack on both sides is
  // given back.
  const size_t total = huge ? length + align : length;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  uint8_t* base = static_cast<uint8_t*>(mapping);
  uint8_t* start = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(base), align));
  if (start > base) munmap(base, size_t(start - base));
  uint8_t* end = start + length;
  if (end < base + total) munmap(end, size_t(base + total - end));
  // Advice only: a kernel without huge pages keeps small ones.
  if (huge) madvise(start, length, MADV_HUGEPAGE);
  data_ = start;
  bytes_ = bytes;
  // The rounded length, not bytes_, so that Free unmaps the whole range.
  mapped_ = length;
  return true;
}

void ZeroedBlock::Free() {
  if (data_) {
    if (mapped_) {
      munmap(data_, mapped_);
    } else {
      free(data_);
    }
  }
  data_ = nullptr;
  bytes_ = mapped_ = 0;
}

}  // namespace DecPpmd7
