// A growable, zero-filled byte block with a versioned saved form: storage of
// the memory object, the memory stream and buffer values of collections.
#pragma once

#include <cstdint>
#include <vector>

namespace cx::Util {

class COutputArchive;
class CInputArchive;

class CBuffer {
 public:
  CBuffer() = default;
  CBuffer(const CBuffer& other) = default;
  CBuffer& operator=(const CBuffer& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  virtual ~CBuffer() = default;

  // Discards the old bytes; the new block is all zero. Null for 0 or no memory.
  uint8_t* Alloc(uint32_t size);
  // Keeps the first bytes and zero-fills the rest. Null for 0; null and the
  // old bytes kept when memory runs out.
  uint8_t* ReAlloc(uint32_t size);
  void Free() { std::vector<uint8_t>().swap(bytes_); }
  uint8_t* GetBuffer() { return bytes_.empty() ? nullptr : bytes_.data(); }
  const uint8_t* GetBuffer() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint32_t GetSize() const { return static_cast<uint32_t>(bytes_.size()); }

  // Saved form: u32 size and the bytes (the caller writes the version byte).
  void save(COutputArchive& archive) const;
  void load(CInputArchive& archive, uint8_t version);

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace cx::Util
