// The element encoding of the aggregated state (records, maps, the state
// file): a type byte, then a length byte (flags and numbers) or a length in
// the long form (texts and blocks), then the payload. Numbers are big-endian.
// Every byte of a text is written: its length delimits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kor::logpipe {

inline constexpr uint8_t kElementFlag = 1;
inline constexpr uint8_t kElementU32 = 3;
inline constexpr uint8_t kElementU64 = 4;
inline constexpr uint8_t kElementText = 5;
inline constexpr uint8_t kElementBlock = 6;

// Bytes of the long form of n: 7-bit groups, most significant first, bit 7
// set on every byte but the last.
size_t LongLengthSize(uint64_t n);

class ElementWriter {
 public:
  void Flag(bool value);
  void U32(uint32_t value);
  void U64(uint64_t value);
  void Text(std::string_view text);
  void Block(const void* data, size_t size);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Length(uint64_t n);
  std::vector<uint8_t> bytes_;
};

// Reads elements from a byte range and never past it; a failed read leaves
// the reader where it was.
class ElementReader {
 public:
  ElementReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  bool Flag(bool* value);
  bool U32(uint32_t* value);
  bool U64(uint64_t* value);
  bool Text(std::string* text);
  bool Block(const uint8_t** data, size_t* size);
  // True when the next element has this type byte.
  bool At(uint8_t type) const { return offset_ < size_ && data_[offset_] == type; }
  size_t offset() const { return offset_; }
  size_t left() const { return size_ - offset_; }

 private:
  bool Fixed(uint8_t type, uint8_t length, const uint8_t** payload);
  bool Variable(uint8_t type, const uint8_t** payload, size_t* length);
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// The size-query protocol of every writer: null length -> 0x80010203; a null
// buffer or a length of 0 stores the form's size; a shorter buffer gives
// `tooSmall` and leaves the length; else the form is copied and its size
// stored.
int CopyFormOut(const std::vector<uint8_t>& form, void* buffer, uint32_t* length, int tooSmall);

}  // namespace kor::logpipe
