// Work areas that every member of an archive needs for as long as it is
// processed (names and paths of kDecNameSize bytes, a few at a time) are
// too large for the allocator's fast lists and too large to put on the
// stack at every nesting level: each thread keeps the ones it gave back and
// hands them out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/platform/sanitizer.h"

namespace decomposer {

// Under AddressSanitizer nothing is kept for the next user: a block used
// after it was given back, or never given back, is then reported with the
// place that made it, not with the place of its first user long before.
inline constexpr bool kKeepGivenBack = !kor::kUnderAddressSanitizer;

template <typename T>
class DecScratch {
 public:
  // Empty (get() is null) when a new area cannot be had; its contents are
  // whatever the last user left.
  DecScratch() : item_(Take()) {}
  ~DecScratch() { Give(std::move(item_)); }
  DecScratch(const DecScratch&) = delete;
  DecScratch& operator=(const DecScratch&) = delete;

  T* get() const { return item_.get(); }
  T* operator->() const { return item_.get(); }
  explicit operator bool() const { return item_ != nullptr; }

 private:
  // Enough for the usual nesting; deeper levels use the heap as before.
  static constexpr uint32_t kKeep = 8;
  struct FreeList {
    std::unique_ptr<T> items[kKeep];
    uint32_t count = 0;
  };
  static FreeList& List() {
    thread_local FreeList list;
    return list;
  }
  static std::unique_ptr<T> Take() {
    FreeList& list = List();
    if (list.count) return std::move(list.items[--list.count]);
    return std::unique_ptr<T>(new (std::nothrow) T);
  }
  static void Give(std::unique_ptr<T> item) {
    if (!item || !kKeepGivenBack) return;
    FreeList& list = List();
    if (list.count < kKeep) list.items[list.count++] = std::move(item);
  }

  std::unique_ptr<T> item_;
};

// The memory of objects made and dropped once per member (a reader, a
// tokenizer: some kilobytes each, past the allocator's fast lists) is kept
// by the thread for the next one. A class takes it by deriving from
// DecRecycled<itself>; only blocks of exactly its size are kept, so a
// derived class of another size allocates as usual. The memory is
// uninitialized as from the allocator: the constructor sets what it needs.
template <typename T>
class DecRecycled {
 public:
  static void* operator new(size_t size) {
    void* block = Take(size);
    if (!block) throw std::bad_alloc();
    return block;
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Take(size); }
  static void operator delete(void* block, size_t size) noexcept { Give(block, size); }
  // A constructor that throws under new (std::nothrow): the size is not
  // passed, the block goes back to the allocator.
  static void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }

 private:
  static constexpr uint32_t kKeep = 4;
  struct FreeList {
    void* blocks[kKeep] = {};
    uint32_t count = 0;
    ~FreeList() {
      while (count) free(blocks[--count]);
    }
  };
  static FreeList& List() {
    thread_local FreeList list;
    return list;
  }
  static void* Take(size_t size) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks come from malloc");
    if (size == sizeof(T)) {
      FreeList& list = List();
      if (list.count) return list.blocks[--list.count];
    }
    return malloc(size);
  }
  static void Give(void* block, size_t size) {
    if (!block) return;
    if (size == sizeof(T) && kKeepGivenBack) {
      FreeList& list = List();
      if (list.count < kKeep) {
        list.blocks[list.count++] = block;
        return;
      }
    }
    free(block);
  }
};

}  // namespace decomposer
