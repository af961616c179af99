/*
 * Computes the checksums used for headers and entry data. DataChecksum runs one of them over a
 * stream: Start picks the type and resets the state, Update feeds bytes in order, and Result gives
 * the value to compare through HashEqual. Before Start the type is none and Update ignores its
 * data.
 */
#include "decomposer/engines/rar/rarhash.h"

#include <blake2.h>

#include <cstring>

#include "decomposer/core/decutil.h"

namespace DecRarEngine {

uint32_t Crc32Update(uint32_t start, const void* data, size_t size) {
  // zlib's value is the register inverted on entry and exit; the RAR form
  // carries the raw register.
  return ~DecCRC32Update(~start, data, size);
}

uint32_t Crc32(const void* data, size_t size) { return ~Crc32Update(0xFFFFFFFF, data, size); }

uint16_t Rar14Checksum(uint16_t start, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t s = start;
  for (size_t i = 0; i < size; ++i) {
    // Adds the byte, then rotates the 16-bit sum left by one: 0x8000 plus byte 1 is 0x8001, which
    // becomes 0x0003.
    s = (s + p[i]) & 0xFFFF;
    s = ((s << 1) | (s >> 15)) & 0xFFFF;
  }
  return uint16_t(s);
}

bool HashEqual(const HashValue& a, const HashValue& b) {
  // An entry without a stored checksum therefore passes any comparison.
  if (a.type == kHashNone || b.type == kHashNone) return true;
  if (a.type != b.type) return false;
  if (a.type == kHashBlake2) return memcmp(a.digest, b.digest, 32) == 0;
  return a.crc == b.crc;
}

struct DataChecksum::Blake {
  blake2sp_state state;
};

DataChecksum::DataChecksum() = default;

DataChecksum::~DataChecksum() {
  if (blake_) memset(&blake_->state, 0, sizeof blake_->state);
}

void DataChecksum::Start(HashType type) {
  type_ = type;
  value_ = type == kHashCrc32 ? 0xFFFFFFFF : 0;
  if (type == kHashBlake2) {
    if (!blake_) blake_ = std::make_unique<Blake>();
    blake2sp_init(&blake_->state, 32);
  }
}

void DataChecksum::Update(const void* data, size_t size) {
  switch (type_) {
    case kHashRar14:
      value_ = Rar14Checksum(uint16_t(value_), data, size);
      break;
    case kHashCrc32:
      value_ = Crc32Update(value_, data, size);
      break;
    case kHashBlake2:
      blake2sp_update(&blake_->state, static_cast<const uint8_t*>(data), size);
      break;
    default:
      break;
  }
}

HashValue DataChecksum::Result() {
  HashValue v;
  v.type = type_;
  if (type_ == kHashRar14) v.crc = value_;
  if (type_ == kHashCrc32) v.crc = ~value_;
  // Finalising uses up the BLAKE2sp state, so call Start again before feeding more data. The other
  // types only read value_.
  if (type_ == kHashBlake2) blake2sp_final(&blake_->state, v.digest, 32);
  return v;
}

}  // namespace DecRarEngine
