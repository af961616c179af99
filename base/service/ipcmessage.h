// One frame of the configuration service socket: a fixed 20-byte header,
// every field big-endian, followed by at most 65516 payload bytes.
//
//   offset 0  u16 reserved (0)
//   offset 2  u16 service version
//   offset 4  u32 service id
//   offset 8  u32 reserved (0)
//   offset 12 u32 request tag (a reply carries the tag of its request)
//   offset 16 u32 payload length
//
// The message keeps 20 bytes of room in front of its payload, so the header
// is written in place and the frame goes out from one contiguous block.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct IpcHeader {
  // The two 16-bit fields are held widened; only their low 16 bits are written.
  uint32_t reserved1 = 0;
  uint32_t version = 0;
  uint32_t serviceId = 0;
  uint32_t reserved2 = 0;
  uint32_t requestTag = 0;
  uint32_t payloadLength = 0;
};

class IpcMessage {
 public:
  static constexpr int32_t kHeaderSize = 20;
  static constexpr int32_t kMaxPayload = 65516;  // header and payload fit in 65536 bytes

  IpcMessage() = default;
  IpcMessage(const IpcMessage& other);
  IpcMessage& operator=(const IpcMessage& other);
  virtual ~IpcMessage();

  // Room for `length` payload bytes; the payload address, or null (length
  // negative or above kMaxPayload, or no memory: the buffer is then gone).
  // The contents are not kept across a reallocation.
  uint8_t* AllocatePayload(int32_t length);
  void ReleasePayload();
  // Copies `length` bytes in: the length, or -1 when no room could be
  // reserved. A null address or a length of 0 releases the payload (0).
  int32_t SetPayload(const void* data, int32_t length);
  // The same with another message's payload; onto itself: 0.
  int32_t CopyPayload(const IpcMessage& other);
  // Writes the header in front of the payload; the frame's address (null
  // when an empty message cannot get its buffer), its length through
  // `frameLength` when given.
  uint8_t* Serialize(int32_t* frameLength = nullptr);
  // Reads a header from the first 20 of `count` bytes and reserves the
  // announced payload, which the caller then receives into Payload().
  // The payload length, or -1 (short header: message unchanged; too long
  // or no memory: message left without payload).
  int32_t ParseHeader(const void* bytes, int32_t count);

  uint8_t* Payload() { return buffer_ ? buffer_.get() + kHeaderSize : nullptr; }
  const uint8_t* Payload() const { return buffer_ ? buffer_.get() + kHeaderSize : nullptr; }
  int32_t PayloadLength() const { return payloadLength_; }
  int32_t Capacity() const { return capacity_; }

  IpcHeader header;

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
  };

  int32_t payloadLength_ = 0;
  int32_t capacity_ = 0;
  std::unique_ptr<uint8_t, FreeDeleter> buffer_;
};
