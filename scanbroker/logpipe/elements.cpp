#include "scanbroker/logpipe/elements.h"

#include <cstring>

#include "scanbroker/logpipe/results.h"

namespace kor::logpipe {

namespace {
// Longest long form a reader takes.
constexpr size_t kMaxLengthBytes = 8;
}  // namespace

size_t LongLengthSize(uint64_t n) {
  size_t bytes = 1;
  while (n >= 128) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

void ElementWriter::Length(uint64_t n) {
  size_t count = LongLengthSize(n);
  for (size_t i = count; i-- > 0;) {
    uint8_t group = static_cast<uint8_t>((n >> (7 * i)) & 0x7f);
    bytes_.push_back(i ? static_cast<uint8_t>(group | 0x80) : group);
  }
}

void ElementWriter::Flag(bool value) {
  bytes_.insert(bytes_.end(), {kElementFlag, 1, static_cast<uint8_t>(value ? 1 : 0)});
}

void ElementWriter::U32(uint32_t value) {
  bytes_.insert(bytes_.end(), {kElementU32, 4});
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

void ElementWriter::U64(uint64_t value) {
  bytes_.insert(bytes_.end(), {kElementU64, 8});
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

void ElementWriter::Text(std::string_view text) {
  bytes_.push_back(kElementText);
  Length(text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void ElementWriter::Block(const void* data, size_t size) {
  bytes_.push_back(kElementBlock);
  Length(size);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (size) bytes_.insert(bytes_.end(), p, p + size);
}

bool ElementReader::Fixed(uint8_t type, uint8_t length, const uint8_t** payload) {
  if (left() < 2u + length || data_[offset_] != type || data_[offset_ + 1] != length) return false;
  *payload = data_ + offset_ + 2;
  offset_ += 2u + length;
  return true;
}

bool ElementReader::Variable(uint8_t type, const uint8_t** payload, size_t* length) {
  if (left() < 2 || data_[offset_] != type) return false;
  size_t at = offset_ + 1;
  uint64_t n = 0;
  size_t used = 0;
  for (;;) {
    if (at >= size_ || used == kMaxLengthBytes) return false;
    uint8_t b = data_[at++];
    ++used;
    n = (n << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  if (n > size_ - at) return false;
  *payload = data_ + at;
  *length = static_cast<size_t>(n);
  offset_ = at + static_cast<size_t>(n);
  return true;
}

bool ElementReader::Flag(bool* value) {
  const uint8_t* p;
  if (!Fixed(kElementFlag, 1, &p)) return false;
  *value = p[0] != 0;
  return true;
}

bool ElementReader::U32(uint32_t* value) {
  const uint8_t* p;
  if (!Fixed(kElementU32, 4, &p)) return false;
  *value = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  return true;
}

bool ElementReader::U64(uint64_t* value) {
  const uint8_t* p;
  if (!Fixed(kElementU64, 8, &p)) return false;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  *value = v;
  return true;
}

bool ElementReader::Text(std::string* text) {
  const uint8_t* p;
  size_t n;
  if (!Variable(kElementText, &p, &n)) return false;
  text->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool ElementReader::Block(const uint8_t** data, size_t* size) { return Variable(kElementBlock, data, size); }

int CopyFormOut(const std::vector<uint8_t>& form, void* buffer, uint32_t* length, int tooSmall) {
  if (!length) return kSbBadArg;
  if (!buffer || *length == 0) {
    *length = static_cast<uint32_t>(form.size());
    return kSbOk;
  }
  if (*length < form.size()) return tooSmall;
  if (!form.empty()) memcpy(buffer, form.data(), form.size());
  *length = static_cast<uint32_t>(form.size());
  return kSbOk;
}

}  // namespace kor::logpipe
