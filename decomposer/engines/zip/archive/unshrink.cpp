// ZIP method 1: dynamic LZW, 9 to 13 bit codes, with code 256 followed by
// a subcode (1: one bit more, 2: partial clearing).
#include <cstring>
#include <new>
#include <vector>

#include "decomposer/engines/zip/archive/alengine.h"

namespace al {

namespace {

constexpr uint32_t kTableSize = 8192;
constexpr uint16_t kRoot = 256;
constexpr uint16_t kFree = 8192;
constexpr size_t kWindow = 32768;
// Past the end of the input the bit source gives 1 bits; a stream that
// keeps on decoding well past its end is damaged.
constexpr uint32_t kMaxBytesPastEnd = 8;

class BitSource {
 public:
  explicit BitSource(ALStorage* input) : input_(input) {}
  uint32_t Read(uint32_t bits) {
    while (count_ < bits) {
      int32_t b = input_->ReadByte();
      if (b < 0) {
        ++pastEnd_;
        b = 0xff;
      }
      buffer_ |= uint64_t(uint8_t(b)) << count_;
      count_ += 8;
    }
    uint32_t v = uint32_t(buffer_ & ((1u << bits) - 1));
    buffer_ >>= bits;
    count_ -= bits;
    return v;
  }
  bool Exhausted() const { return pastEnd_ > kMaxBytesPastEnd; }

 private:
  ALStorage* input_;
  uint64_t buffer_ = 0;
  uint32_t count_ = 0;
  uint32_t pastEnd_ = 0;
};

class Window {
 public:
  explicit Window(ALStorage* output) : output_(output) {}
  bool Ok() const { return data_ != nullptr; }
  int32_t Put(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      data_[used_++] = bytes[i];
      if (used_ == kWindow && Flush() < 0) return AL_READ_DECODE;
    }
    count_ += n;
    return 0;
  }
  int32_t Flush() {
    size_t n = used_;
    used_ = 0;
    return output_->WriteBuffer(data_.get(), n) == n ? 0 : AL_READ_DECODE;
  }
  uint64_t Count() const { return count_; }

 private:
  ALStorage* output_;
  std::unique_ptr<uint8_t[]> data_{new (std::nothrow) uint8_t[kWindow]()};
  size_t used_ = 0;
  uint64_t count_ = 0;
};

}  // namespace

int32_t Unshrink(ALStorage* input, ALStorage* output, int64_t uncompressedSize) {
  Window window(output);
  std::unique_ptr<uint16_t[]> prefix(new (std::nothrow) uint16_t[kTableSize]);
  std::unique_ptr<uint8_t[]> suffix(new (std::nothrow) uint8_t[kTableSize]);
  std::unique_ptr<uint8_t[]> stack(new (std::nothrow) uint8_t[kTableSize]);
  std::unique_ptr<uint8_t[]> isPrefix(new (std::nothrow) uint8_t[kTableSize]);
  if (!window.Ok() || !prefix || !suffix || !stack || !isPrefix) return -1;
  for (uint32_t c = 0; c < kTableSize; ++c) {
    prefix[c] = c <= 256 ? kRoot : kFree;  // 256 is the control code, never assigned
    suffix[c] = uint8_t(c);
  }
  const uint64_t total = uncompressedSize < 0 ? UINT64_MAX : uint64_t(uncompressedSize);
  BitSource bits(input);
  uint32_t codeSize = 9;
  uint32_t nextFree = 256;
  if (total == 0) return 0;

  uint32_t previous = bits.Read(codeSize);
  if (previous >= kTableSize) return AL_CORRUPT;
  uint8_t literal = uint8_t(previous);
  if (window.Put(&literal, 1) < 0) return AL_READ_DECODE;
  // A first code above the literals has no string of its own yet: it
  // stands for its low byte.
  if (prefix[previous] == kFree) previous = literal;

  while (window.Count() < total) {
    if (bits.Exhausted()) return AL_CORRUPT;
    if (output->Status() < 0) break;
    uint32_t code = bits.Read(codeSize);
    if (code >= kTableSize) return AL_CORRUPT;
    if (code == 256) {
      uint32_t sub = bits.Read(codeSize);
      if (sub == 1) {
        if (codeSize < 13) ++codeSize;
      } else if (sub == 2) {
        memset(isPrefix.get(), 0, kTableSize);
        for (uint32_t c = 257; c < kTableSize; ++c) {
          if (prefix[c] != kFree) isPrefix[prefix[c]] = 1;
        }
        for (uint32_t c = 257; c < kTableSize; ++c) {
          if (!isPrefix[c]) prefix[c] = kFree;
        }
        nextFree = 256;
      }
      continue;
    }
    // Build the string backwards from the end of the stack.
    size_t top = kTableSize;
    uint32_t walk = code;
    bool kwkwk = prefix[code] == kFree;
    if (kwkwk) {
      top--;  // its last byte is the string's first, filled in below
      walk = previous;
    }
    while (walk != kRoot) {
      if (top == 0 || walk >= kTableSize || prefix[walk] == kFree) return AL_CORRUPT;
      stack[--top] = suffix[walk];
      walk = prefix[walk];
    }
    if (kwkwk) stack[kTableSize - 1] = stack[top];
    uint8_t first = stack[top];
    // The next free code takes previous + first byte; a full table adds
    // nothing until the encoder clears it.
    uint32_t slot = nextFree + 1;
    while (slot < kTableSize && prefix[slot] != kFree) ++slot;
    if (slot < kTableSize) {
      prefix[slot] = uint16_t(previous);
      suffix[slot] = first;
      nextFree = slot;
    }
    size_t n = kTableSize - top;
    if (window.Count() + n > total) n = size_t(total - window.Count());
    if (window.Put(stack.get() + top, n) < 0) return AL_READ_DECODE;
    previous = code;
  }
  return window.Flush();
}

}  // namespace al
