// The base of every shared implementation object of the decomposer: status
// records, IO filters, data sources. A new object holds no reference; its
// creator takes the first one, and the last Release deletes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace foundation {

class ReferenceCounted {
 public:
  ReferenceCounted() = default;
  ReferenceCounted(const ReferenceCounted&) = delete;
  ReferenceCounted& operator=(const ReferenceCounted&) = delete;
  virtual ~ReferenceCounted() = default;

  void AddRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Does nothing on a count of 0, so an object nobody has taken yet is
  // never deleted by a stray release.
  void Release() {
    if (count_.load(std::memory_order_acquire) == 0) return;
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t GetReferenceCount() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> count_{0};
};

}  // namespace foundation
