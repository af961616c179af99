/*
 * Decodes the fields of one block header from a byte buffer, moving a read position forward. Reads
 * past the end yield 0 instead of failing, so a caller that must tell a missing field from a
 * stored zero has to check Left.
 */
#include "decomposer/engines/rar/rarheaders.h"

#include <cstring>

#include "decomposer/engines/rar/rarbase.h"

namespace DecRarEngine {

uint8_t BlockBuffer::Get1() { return pos_ < data_.size() ? data_[pos_++] : 0; }

uint16_t BlockBuffer::Get2() {
  if (Left() < 2) return 0;
  uint16_t v = Get16(&data_[pos_]);
  pos_ += 2;
  return v;
}

uint32_t BlockBuffer::Get4() {
  if (Left() < 4) return 0;
  uint32_t v = DecRarEngine::Get32(&data_[pos_]);
  pos_ += 4;
  return v;
}

uint64_t BlockBuffer::Get8() {
  uint64_t low = Get4();
  uint64_t high = Get4();
  return high << 32 | low;
}

// Seven bits per byte, lowest group first, with the high bit meaning that more follow: 0x96 0x01
// gives 0x16 + (1 << 7) = 150. An unfinished value uses up the whole buffer.
uint64_t BlockBuffer::GetVint() {
  uint64_t v = 0;
  for (size_t i = pos_, shift = 0; i < data_.size() && shift < 64; ++i, shift += 7) {
    v |= uint64_t(data_[i] & 0x7F) << shift;
    if (!(data_[i] & 0x80)) {
      pos_ = i + 1;
      return v;
    }
  }
  pos_ = data_.size();
  return 0;
}

size_t BlockBuffer::VintLength(size_t at) const {
  for (size_t i = at; i < data_.size() && i - at < 10; ++i) {
    if (!(data_[i] & 0x80)) return i - at + 1;
  }
  return 0;
}

void BlockBuffer::GetBytes(void* out, size_t n) {
  size_t copy = Left() < n ? Left() : n;
  if (copy) memcpy(out, &data_[pos_], copy);
  if (copy < n) memset(static_cast<uint8_t*>(out) + copy, 0, n - copy);
  pos_ += copy;
}

uint16_t BlockBuffer::Crc16(bool processedOnly) const {
  if (data_.size() < 3) return 0;
  // With processedOnly the sum stops at the read position, so it depends on how much was parsed
  // before the call.
  size_t end = processedOnly && pos_ < data_.size() ? pos_ : data_.size();
  if (end < 2) end = 2;
  return uint16_t(DecRarEngine::Crc32(&data_[2], end - 2));
}

uint32_t BlockBuffer::Crc32() const {
  if (data_.size() < 5) return 0xFFFFFFFF;
  return DecRarEngine::Crc32(&data_[4], data_.size() - 4);
}

}  // namespace DecRarEngine
