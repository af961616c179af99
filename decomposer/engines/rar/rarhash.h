// Checksums of RAR data: the RAR 1.4 16-bit sum, CRC-32 and BLAKE2sp, and
// the running checksum of an entry's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace DecRarEngine {

enum HashType : uint8_t { kHashNone = 0, kHashRar14 = 1, kHashCrc32 = 2, kHashBlake2 = 3 };

// CRC-32 update without the final inversion: the standard CRC-32 of a
// buffer is ~Crc32Update(0xFFFFFFFF, ...).
uint32_t Crc32Update(uint32_t start, const void* data, size_t size);
uint32_t Crc32(const void* data, size_t size);
uint16_t Rar14Checksum(uint16_t start, const void* data, size_t size);

struct HashValue {
  HashType type = kHashNone;
  uint32_t crc = 0;
  uint8_t digest[32] = {};
};

// Equal when either side has no checksum, else type and value must match.
bool HashEqual(const HashValue& a, const HashValue& b);

class DataChecksum {
 public:
  DataChecksum();
  ~DataChecksum();
  DataChecksum(const DataChecksum&) = delete;
  DataChecksum& operator=(const DataChecksum&) = delete;
  void Start(HashType type);
  void Update(const void* data, size_t size);
  HashValue Result();

 private:
  struct Blake;
  HashType type_ = kHashNone;
  uint32_t value_ = 0;
  std::unique_ptr<Blake> blake_;
};

}  // namespace DecRarEngine
