// Request and reply data of the configuration service protocol as the
// registry client writes and reads them: big-endian 32-bit words and names
// sent as their length, their bytes and one zero byte. Nothing here touches a
// socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kor::reg {

inline constexpr const char* kServiceSocketName = "kor_config_ipc";
inline constexpr uint32_t kServiceId = 1;
inline constexpr uint32_t kServiceVersion = 0;

// Data bytes of one request or reply; the payload adds the operation code and
// the data length in front.
inline constexpr uint32_t kMaxData = 10240;
inline constexpr uint32_t kPayloadHead = 8;
// Longest reply payload the client accepts.
inline constexpr uint32_t kMaxReplyPayload = 10239;

enum Op : uint32_t {
  kOpGetSubscriberCookie = 0,
  kOpOpenKey = 10,
  kOpCreateKey = 11,
  kOpDeleteKey = 13,
  kOpDeleteValue = 14,
  kOpCloseKey = 15,
  kOpSetValueEx = 16,
  kOpQueryValueEx = 17,
  kOpEnumValue = 18,
  kOpEnumKey = 20,
  kOpNotifyChangeKeyValue = 22,
  kOpOpenKeyEx = 24,
};

inline uint32_t GetBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bytes a name takes in request data: length word, bytes, zero byte.
inline size_t EncodedNameSize(size_t nameLength) { return 4 + nameLength + 1; }

// The data of one request. Once something does not fit in kMaxData bytes the
// request is marked too large and nothing more is added.
class RequestData {
 public:
  explicit RequestData(uint32_t op) : op_(op) {}
  RequestData(const RequestData&) = delete;
  RequestData& operator=(const RequestData&) = delete;

  RequestData& Word(uint32_t v);
  // A null name is sent as the empty name.
  RequestData& Name(const char* name);
  RequestData& Bytes(const void* bytes, size_t count);

  uint32_t op() const { return op_; }
  bool tooLarge() const { return tooLarge_; }
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  bool Room(size_t count);

  uint32_t op_;
  uint32_t size_ = 0;
  bool tooLarge_ = false;
  uint8_t data_[kMaxData];
};

// The data of one reply, read front to back; every read checks what is left.
struct ReplyData {
  uint32_t op = 0;
  uint32_t size = 0;
  uint8_t data[kMaxData];
};

class ReplyReader {
 public:
  explicit ReplyReader(const ReplyData& reply) : p_(reply.data), left_(reply.size) {}
  // False when fewer than 4 bytes are left.
  bool Word(uint32_t* v);
  // The next `count` bytes, or null when fewer are left.
  const uint8_t* Bytes(uint32_t count);
  uint32_t left() const { return left_; }

 private:
  const uint8_t* p_;
  uint32_t left_;
};

// The request tag of the calling thread: its identifier times 100, modulo
// 2^32, so a reply is accepted only by the thread whose request it answers.
uint32_t ThreadRequestTag();

// Checks the payload of a complete reply frame and copies its data into
// `reply`: 0, or 13 when the payload is shorter than its two leading words
// or announces more data than it holds or than kMaxData.
uint32_t DecodeReplyPayload(const uint8_t* payload, uint32_t length, ReplyData* reply);

}  // namespace kor::reg
