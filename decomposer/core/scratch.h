// Work areas that every member of an archive needs for as long as it is
// processed (names and paths of kDecNameSize bytes, a few at a time) are
// too large for the allocator's fast lists and too large to put on the
// stack at every nesting level: each thread keeps the ones it gave back and
// hands them out again.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

namespace decomposer {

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
    if (!item) return;
    FreeList& list = List();
    if (list.count < kKeep) list.items[list.count++] = std::move(item);
  }

  std::unique_ptr<T> item_;
};

}  // namespace decomposer
