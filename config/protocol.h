// The configuration request protocol spoken on "kor_config_ipc": the request
// and answer payloads, the operation codes, the service's refusal codes and
// the checks a request passes before it is served. Pure functions over byte
// buffers; nothing here touches a socket or the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace regproto {

inline constexpr const char* kSocketName = "kor_config_ipc";
inline constexpr uint32_t kServiceId = 1;
inline constexpr uint32_t kServiceVersion = 0;

inline constexpr uint32_t kHeadSize = 8;        // operation code and data length
inline constexpr uint32_t kMaxData = 10240;     // data bytes of a request or answer
inline constexpr uint32_t kMaxPayload = kHeadSize + kMaxData;

inline constexpr uint32_t kRootHandle = 0x80000002;  // HKEY_LOCAL_MACHINE
inline constexpr uint32_t kNoHandle = 0xFFFFFFFF;

enum Op : uint32_t {
  kOpGetSubscriberCookie = 0,
  kOpRegOpenKey = 10,
  kOpRegCreateKey = 11,
  kOpUnused12 = 12,
  kOpRegDeleteKey = 13,
  kOpRegDeleteValue = 14,
  kOpRegCloseKey = 15,
  kOpRegSetValueEx = 16,
  kOpRegQueryValueEx = 17,
  kOpRegEnumValue = 18,
  kOpIpcRegEnumKeyEx = 19,
  kOpRegEnumKey = 20,
  kOpRegisterDevice = 21,
  kOpIpcRegNotifyChangeKeyValue = 22,
  kOpUnused23 = 23,
  kOpRegOpenKeyEx = 24,
};

// Refusal codes: put in the reply's operation field with no data.
enum ServiceCode : uint32_t {
  kServiceNotAvailable = 1001,
  kVersionNotSupported = 1002,
  kIllegalPayloadSize = 1003,
  kIllegalOpcode = 1004,
  kMalformedPayload = 1005,
  kNotImplemented = 1006,
  kOutOfMemory = 1007,
};

// The log text of a refusal code ("unknown error" outside 1001 to 1007).
const char* ServiceCodeText(uint32_t code);

// Big-endian 32-bit words inside payloads.
inline uint32_t GetWord(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void PutWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Outcome of the frame-level checks (steps 1 to 6 of the request checks).
struct FrameCheck {
  uint32_t refusal = 0;      // 0 when the request may be served, else 1001..1004
  uint32_t op = 0;           // the operation code once it was read, else 0
  uint32_t dataLength = 0;   // valid when refusal is 0
  const char* detail = nullptr;  // the line logged before the refusal, a format with one %d or none
  uint32_t detailArg = 0;
};

// Checks a request frame: service id, version, payload size, data length
// and operation code, in that order. A null payload counts as absent.
FrameCheck CheckFrame(uint32_t serviceId, uint32_t version, const uint8_t* payload,
                      uint32_t payloadLength);

// One request's data, decoded. Names point into the request data and are
// NUL-terminated there (the decoder makes sure of it).
struct Request {
  uint32_t op = 0;
  uint32_t pid = 0;         // op 0
  uint32_t cookie = 0;      // ops 10, 11, 24
  uint32_t hkey = 0;
  uint32_t options = 0;     // op 24
  uint32_t sam = 0;         // op 24
  uint32_t reserved = 0;    // op 16
  uint32_t type = 0;        // op 16
  uint32_t length = 0;      // op 16: data length L
  uint32_t dataGiven = 0;   // op 16
  uint32_t dataWanted = 0;  // ops 17, 18
  uint32_t lengthGiven = 0; // ops 17, 18
  uint32_t bufferSize = 0;  // op 17: data buffer; op 18: data buffer; op 20: name buffer
  uint32_t nameSize = 0;    // op 18: name buffer
  uint32_t index = 0;       // ops 18, 20
  uint32_t watchSubtree = 0;  // op 22
  uint32_t notifyFilter = 0;  // op 22
  const char* name = nullptr;     // ops 10, 11, 13, 14, 16, 17, 24
  const uint8_t* data = nullptr;  // op 16 with data given: L bytes
};

// Decodes the data of an operation that passed CheckFrame: 0, or 1005 when
// the data is shorter than the fixed part or than the names and bytes it
// announces, or a name's announced NUL is missing; 1006 for the operations
// the service does not implement (12, 19, 21, 23).
uint32_t DecodeRequest(uint32_t op, const uint8_t* data, uint32_t length, Request* out);

// Builds payloads: operation code, data length, data. The data never grows
// beyond kMaxData; Fits() says whether the next bytes can be added.
class AnswerWriter {
 public:
  explicit AnswerWriter(uint32_t op) : op_(op) {}
  bool Fits(size_t bytes) const { return data_.size() + bytes <= kMaxData; }
  void Word(uint32_t v);
  void Bytes(const void* p, size_t n);
  void Zeros(size_t n);
  size_t size() const { return data_.size(); }
  // The complete payload.
  std::vector<uint8_t> Payload() const;

 private:
  uint32_t op_;
  std::vector<uint8_t> data_;
};

// Payload of a refusal: the service code and data length 0.
std::vector<uint8_t> RefusalPayload(uint32_t code);

// Request encoding, the client's side: used by tests and tools that speak
// the protocol directly. A name is its length, its bytes and a NUL.
class RequestWriter {
 public:
  RequestWriter& Word(uint32_t v);
  RequestWriter& Name(const std::string& name);
  RequestWriter& Bytes(const void* p, size_t n);
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t> Payload(uint32_t op) const;

 private:
  std::vector<uint8_t> data_;
};

}  // namespace regproto
