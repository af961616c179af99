/*
 * Builds request data in a fixed buffer and reads reply data back through an advancing pointer.
 * Appends claim space through Room, whose refusal is permanent, so callers can chain them and test
 * tooLarge() once at the end. DecodeReplyPayload fills the ReplyData that a ReplyReader then
 * walks.
 */
#include "base/registry/regcodec.h"

#include <pthread.h>

#include <cstring>

#include "base/platform/wintypes.h"

namespace kor::reg {

bool RequestData::Room(size_t count) {
  // size_ never exceeds kMaxData, so the subtraction cannot wrap; at 10236 bytes one more word
  // still fits.
  if (tooLarge_ || count > kMaxData - size_) {
    tooLarge_ = true;
    return false;
  }
  return true;
}

RequestData& RequestData::Word(uint32_t v) {
  if (Room(4)) {
    PutBigEndian32(data_ + size_, v);
    size_ += 4;
  }
  return *this;
}

RequestData& RequestData::Name(const char* name) {
  size_t length = name ? strlen(name) : 0;
  // Testing length first keeps EncodedNameSize from overflowing; "abc" takes 4 + 3 + 1 = 8 bytes.
  if (length > kMaxData || !Room(EncodedNameSize(length))) {
    tooLarge_ = true;
    return *this;
  }
  PutBigEndian32(data_ + size_, static_cast<uint32_t>(length));
  if (length) memcpy(data_ + size_ + 4, name, length);
  data_[size_ + 4 + length] = 0;
  size_ += static_cast<uint32_t>(EncodedNameSize(length));
  return *this;
}

RequestData& RequestData::Bytes(const void* bytes, size_t count) {
  if (count && Room(count)) {
    memcpy(data_ + size_, bytes, count);
    size_ += static_cast<uint32_t>(count);
  }
  return *this;
}

bool ReplyReader::Word(uint32_t* v) {
  if (left_ < 4) return false;
  *v = GetBigEndian32(p_);
  p_ += 4;
  left_ -= 4;
  return true;
}

// The result points into the ReplyData, which must outlive it.
const uint8_t* ReplyReader::Bytes(uint32_t count) {
  if (count > left_) return nullptr;
  const uint8_t* at = p_;
  p_ += count;
  left_ -= count;
  return at;
}

uint32_t ThreadRequestTag() {
  // pthread_t is an address here; the documented tag keeps its low 32 bits
  // after the multiplication.
  return static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self()) * 100u);
}

uint32_t DecodeReplyPayload(const uint8_t* payload, uint32_t length, ReplyData* reply) {
  if (!payload || length < kPayloadHead) return ERROR_INVALID_DATA;
  uint32_t op = GetBigEndian32(payload);
  uint32_t size = GetBigEndian32(payload + 4);
  // length is at least 8 here, so the subtraction cannot wrap.
  if (size > kMaxData || size > length - kPayloadHead) return ERROR_INVALID_DATA;
  reply->op = op;
  reply->size = size;
  if (size) memcpy(reply->data, payload + kPayloadHead, size);
  return ERROR_SUCCESS;
}

}  // namespace kor::reg
