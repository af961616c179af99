/*
 * Keeps a message as one malloc'd block: 20 bytes for the header, then the payload. A sender sets
 * the header fields and payload, and Serialize packs the header in front; a receiver gives the
 * first 20 bytes to ParseHeader, which sizes the block for the payload to come. AllocatePayload
 * does the sizing for all paths, and payloadLength_, not header.payloadLength, says how much is in
 * use.
 */
#include "base/service/ipcmessage.h"

#include <cstring>

namespace {

void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

IpcMessage::IpcMessage(const IpcMessage& other) { *this = other; }

// header.payloadLength is left out because Serialize derives it from payloadLength_. If the
// allocation fails, the other header fields are still copied but the message has no payload.
IpcMessage& IpcMessage::operator=(const IpcMessage& other) {
  if (this == &other) return *this;
  header.reserved1 = other.header.reserved1;
  header.version = other.header.version;
  header.serviceId = other.header.serviceId;
  header.reserved2 = other.header.reserved2;
  header.requestTag = other.header.requestTag;
  if (other.buffer_) {
    if (uint8_t* payload = AllocatePayload(other.payloadLength_)) {
      memcpy(payload, other.Payload(), static_cast<size_t>(other.payloadLength_));
    }
  } else {
    ReleasePayload();
  }
  return *this;
}

IpcMessage::~IpcMessage() = default;

uint8_t* IpcMessage::AllocatePayload(int32_t length) {
  if (length < 0 || length > kMaxPayload) {
    ReleasePayload();
    return nullptr;
  }
  // A block that is large enough is reused with its capacity unchanged. Otherwise a length of 1004
  // needs 1024 bytes and gets 1024, 1005 gets 2048, and the maximum of 65516 gets exactly 65536.
  if (capacity_ < length + kHeaderSize) {
    // Whole kilobytes, with room for the header in front.
    int32_t size = ((length + kHeaderSize - 1) / 1024) * 1024 + 1024;
    buffer_.reset();
    buffer_.reset(static_cast<uint8_t*>(malloc(static_cast<size_t>(size))));
    if (!buffer_) {
      capacity_ = 0;
      payloadLength_ = 0;
      return nullptr;
    }
    capacity_ = size;
  }
  payloadLength_ = length;
  return Payload();
}

void IpcMessage::ReleasePayload() {
  buffer_.reset();
  payloadLength_ = 0;
  capacity_ = 0;
}

int32_t IpcMessage::SetPayload(const void* data, int32_t length) {
  if (!data || length <= 0) {
    ReleasePayload();
    return 0;
  }
  uint8_t* payload = AllocatePayload(length);
  if (!payload) return -1;
  // The source may lie in this message's own buffer.
  memmove(payload, data, static_cast<size_t>(length));
  return length;
}

int32_t IpcMessage::CopyPayload(const IpcMessage& other) {
  if (this == &other) return 0;
  return SetPayload(other.Payload(), other.payloadLength_);
}

uint8_t* IpcMessage::Serialize(int32_t* frameLength) {
  // Even a length of 0 yields a 1024-byte block, so an empty message has room for its header. The
  // returned frame belongs to this message and lasts until the block is released or replaced.
  if (!buffer_ && !AllocatePayload(0)) return nullptr;
  header.payloadLength = static_cast<uint32_t>(payloadLength_);
  uint8_t* frame = buffer_.get();
  PutU16(frame + 0, header.reserved1);
  PutU16(frame + 2, header.version);
  PutU32(frame + 4, header.serviceId);
  PutU32(frame + 8, header.reserved2);
  PutU32(frame + 12, header.requestTag);
  PutU32(frame + 16, header.payloadLength);
  if (frameLength) *frameLength = payloadLength_ + kHeaderSize;
  return frame;
}

int32_t IpcMessage::ParseHeader(const void* bytes, int32_t count) {
  if (!bytes || count < kHeaderSize) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  header.reserved1 = GetU16(p + 0);
  header.version = GetU16(p + 2);
  header.serviceId = GetU32(p + 4);
  header.reserved2 = GetU32(p + 8);
  header.requestTag = GetU32(p + 12);
  header.payloadLength = GetU32(p + 16);
  // Compared unsigned, before the cast below: 0x80000000 would turn negative there.
  if (header.payloadLength > static_cast<uint32_t>(kMaxPayload)) {
    ReleasePayload();
    return -1;
  }
  int32_t length = static_cast<int32_t>(header.payloadLength);
  // Length 0 also gets a block, so null means failure and an empty payload returns 0.
  return AllocatePayload(length) ? length : -1;
}
