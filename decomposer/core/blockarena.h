// Byte runs kept for the arena's life in fixed blocks that are never moved
// or copied as it grows: a table of a hundred thousand member names holds
// them with no heap block (header and rounding) per name, and its peak is
// what it holds. A run longer than a quarter block gets a block of its own,
// so that it leaves the shared one as it is.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class DecBlockArena {
 public:
  DecBlockArena() = default;
  DecBlockArena(DecBlockArena&& other) noexcept { *this = std::move(other); }
  DecBlockArena& operator=(DecBlockArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    block_ = other.block_;
    used_ = other.used_;
    other.blocks_.clear();
    other.block_ = nullptr;
    other.used_ = kBlockBytes;
    return *this;
  }
  DecBlockArena(const DecBlockArena&) = delete;
  DecBlockArena& operator=(const DecBlockArena&) = delete;

  // `size` bytes that stay where they are until the arena ends, not
  // cleared: every caller writes what it takes (clearing a 64 KiB block
  // for each container's first name cost more than its walk).
  char* Take(size_t size) {
    if (size > kBlockBytes / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      return blocks_.back().get();
    }
    if (kBlockBytes - used_ < size) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      block_ = blocks_.back().get();
      used_ = 0;
    }
    char* run = block_ + used_;
    used_ += size;
    return run;
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_ = nullptr;      // the shared block runs are taken from now
  size_t used_ = kBlockBytes;  // its bytes taken
};
