// The array template of the decomposer: the first N elements live inside
// the object, more move to the heap. Elements are plain values copied
// bytewise; the array never constructs or destroys them. Growth doubles up
// to 8191 elements and then adds 32768 at a time. Failures are exceptions
// whose value is a constant text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace decomposer {

inline constexpr const char* kArrayIndexOutOfBounds = "Array Index Out Of Bounds";
inline constexpr const char* kCannotAllocateMemory = "Cannot Allocate Memory";

template <typename T>
class KorArray {
 public:
  KorArray() = default;
  KorArray(const KorArray&) = delete;
  KorArray& operator=(const KorArray&) = delete;
  virtual ~KorArray() = default;

  // Makes `index` addressable; 1 on success, 0 when the maximum forbids it.
  virtual uint8_t Reserve(uint32_t index, T** data, uint32_t* first, uint32_t* capacity) = 0;
  virtual void Shrink() {}

  // Element access: grows as needed, throws kArrayIndexOutOfBounds when
  // the maximum forbids the index.
  T& operator[](uint32_t index) {
    if (index < first_ || index - first_ >= capacity_) {
      if (!Reserve(index, &data_, &first_, &capacity_)) throw kArrayIndexOutOfBounds;
    }
    return data_[index - first_];
  }
  void Append(const T& value) {
    (*this)[count_] = value;
    ++count_;
  }

  uint32_t Count() const { return count_; }
  void SetCount(uint32_t count) { count_ = count; }
  uint32_t Capacity() const { return capacity_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }

 protected:
  T* data_ = nullptr;
  uint32_t first_ = 0;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
};

template <typename T, uint32_t N>
class FastArray : public KorArray<T> {
  static_assert(std::is_trivially_copyable_v<T>, "FastArray copies its elements bytewise");
  static_assert(N > 0);

 public:
  explicit FastArray(bool zeroFill = true) : zeroFill_(zeroFill) {
    this->data_ = inline_;
    this->capacity_ = N;
    if (zeroFill_) memset(static_cast<void*>(inline_), 0, sizeof inline_);
  }
  ~FastArray() override {
    if (this->data_ != inline_) free(this->data_);
  }

  void SetMaximum(uint32_t maximum) { maximum_ = maximum; }
  uint32_t Maximum() const { return maximum_; }
  bool OnHeap() const { return this->data_ != inline_; }
  uint32_t InlineSize() const { return inlineSize_; }

  uint8_t Reserve(uint32_t index, T** data, uint32_t* first, uint32_t* capacity) override {
    if (maximum_ != 0 && index >= maximum_) return 0;
    if (index < *capacity) return 1;
    uint64_t grown = *capacity <= 8191 ? 2ull * *capacity : uint64_t(*capacity) + 32768;
    if (grown <= index) grown = uint64_t(index) + 1;
    if (maximum_ != 0 && maximum_ < grown) grown = maximum_;
    if (grown > 0xFFFFFFFFull || grown > SIZE_MAX / sizeof(T)) throw kCannotAllocateMemory;
    uint32_t old = *capacity;
    T* block;
    if (*data == inline_) {
      block = static_cast<T*>(malloc(size_t(grown) * sizeof(T)));
      if (!block) throw kCannotAllocateMemory;
      uint64_t keep = old < N ? old : N;
      if (keep > grown) keep = grown;
      memcpy(static_cast<void*>(block), inline_, size_t(keep) * sizeof(T));
    } else {
      block = static_cast<T*>(realloc(static_cast<void*>(*data), size_t(grown) * sizeof(T)));
      if (!block) throw kCannotAllocateMemory;
    }
    if (zeroFill_ && grown > old) memset(static_cast<void*>(block + old), 0, size_t(grown - old) * sizeof(T));
    *first = 0;
    *data = block;
    *capacity = static_cast<uint32_t>(grown);
    return 1;
  }

  void Shrink() override {
    if (this->capacity_ > N) {
      if (this->data_ != inline_) {
        memcpy(static_cast<void*>(inline_), this->data_, sizeof inline_);
        free(this->data_);
      }
      this->capacity_ = N;
      this->data_ = inline_;
      if (this->count_ > N - 1) this->count_ = N;
    }
    if (zeroFill_) memset(static_cast<void*>(this->data_), 0, size_t(this->capacity_) * sizeof(T));
  }

  // Emptying as the owners do it: back to the inline buffer, count 0.
  void Empty() {
    this->count_ = 0;
    Shrink();
  }

 private:
  T inline_[N];
  uint32_t maximum_ = 0;
  uint32_t inlineSize_ = N;
  bool zeroFill_;
};

}  // namespace decomposer
