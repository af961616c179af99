/*
 * Turns untyped payload bytes into checked requests and builds the payloads that go back.
 * CheckFrame comes first and yields the data length that DecodeRequest may rely on; DecodeRequest
 * then runs a bounded Reader over that data, field by field. Decoded names and value bytes are
 * pointers into the caller's buffer, which must outlive the Request. In the other direction the
 * two writers collect data in a vector, and Payload puts the eight-byte head in front once the
 * length is known.
 */
#include "config/protocol.h"

#include <algorithm>

namespace regproto {
namespace {

// Walks the data of one request, never past its end.
class Reader {
 public:
  Reader(const uint8_t* data, uint32_t length) : p_(data), left_(length) {}

  // With fewer than four bytes left, nothing is consumed and *v keeps its value.
  bool Word(uint32_t* v) {
    if (left_ < 4) return false;
    *v = GetWord(p_);
    Skip(4);
    return true;
  }

  // A name: its length without the NUL, its bytes, the NUL. The announced
  // NUL must be there, so the name can be read as a C string without ever
  // leaving the request data.
  bool Name(const char** name) {
    uint32_t length;
    if (!Word(&length)) return false;
    // The sum is taken in 64 bits: an announced length of 0xFFFFFFFF plus 1 would wrap to 0 in 32
    // bits and pass.
    if (uint64_t{length} + 1 > left_) return false;
    // The check above puts this byte inside the data. NULs within the name are not refused, so the
    // C string can be shorter than the announced length.
    if (p_[length] != 0) return false;
    *name = reinterpret_cast<const char*>(p_);
    Skip(length + 1);
    return true;
  }

  bool Bytes(uint32_t n, const uint8_t** out) {
    if (n > left_) return false;
    *out = p_;
    Skip(n);
    return true;
  }

 private:
  // Callers must have checked n against left_, which is unsigned and would wrap to a huge count.
  void Skip(uint32_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  uint32_t left_;
};

// The order of the reads is the order on the wire, and && stops at the first field that does not
// fit. Fields read before that stay in q, and bytes after the last field are ignored.
bool Decode(uint32_t op, Reader& r, Request* q) {
  switch (op) {
    case kOpGetSubscriberCookie:
      return r.Word(&q->pid);
    case kOpRegOpenKey:
    case kOpRegCreateKey:
      return r.Word(&q->cookie) && r.Word(&q->hkey) && r.Name(&q->name);
    case kOpRegOpenKeyEx:
      return r.Word(&q->cookie) && r.Word(&q->hkey) && r.Word(&q->options) && r.Word(&q->sam) &&
             r.Name(&q->name);
    case kOpRegDeleteKey:
    case kOpRegDeleteValue:
      return r.Word(&q->hkey) && r.Name(&q->name);
    case kOpRegCloseKey:
      return r.Word(&q->hkey);
    case kOpRegSetValueEx:
      if (!(r.Word(&q->hkey) && r.Word(&q->reserved) && r.Word(&q->type) && r.Word(&q->length) &&
            r.Word(&q->dataGiven) && r.Name(&q->name)))
        return false;
      // A client sends the value bytes only when it has data to give.
      if (q->dataGiven && q->length > 0) return r.Bytes(q->length, &q->data);
      // A length above 0 with dataGiven 0 also decodes, leaving data null; RegSetValueEx answers
      // that case with a status.
      return true;
    case kOpRegQueryValueEx:
      return r.Word(&q->hkey) && r.Word(&q->dataWanted) && r.Word(&q->lengthGiven) &&
             r.Word(&q->bufferSize) && r.Name(&q->name);
    case kOpRegEnumValue:
      return r.Word(&q->hkey) && r.Word(&q->index) && r.Word(&q->nameSize) &&
             r.Word(&q->dataWanted) && r.Word(&q->lengthGiven) && r.Word(&q->bufferSize);
    case kOpRegEnumKey:
      return r.Word(&q->hkey) && r.Word(&q->index) && r.Word(&q->bufferSize);
    case kOpIpcRegNotifyChangeKeyValue:
      return r.Word(&q->hkey) && r.Word(&q->watchSubtree) && r.Word(&q->notifyFilter);
    default:
      return false;
  }
}

}  // namespace

const char* ServiceCodeText(uint32_t code) {
  switch (code) {
    case kServiceNotAvailable: return "service not available";
    case kVersionNotSupported: return "service version not supported";
    case kIllegalPayloadSize: return "illegal payload size";
    case kIllegalOpcode: return "illegal opcode";
    case kMalformedPayload: return "malformed payload";
    case kNotImplemented: return "function not implemented";
    case kOutOfMemory: return "out of memory";
    default: return "unknown error";
  }
}

// The first check that fails decides the refusal. c.op stays 0 until the frame's size has been
// accepted.
FrameCheck CheckFrame(uint32_t serviceId, uint32_t version, const uint8_t* payload,
                      uint32_t payloadLength) {
  FrameCheck c;
  if (serviceId != kServiceId) {
    c.refusal = kServiceNotAvailable;
    c.detail = "received message for another service (id: %d)";
    c.detailArg = serviceId;
    return c;
  }
  if (version != kServiceVersion) {
    c.refusal = kVersionNotSupported;
    c.detail = "message uses unsupported service version (ver: %d)";
    c.detailArg = version;
    return c;
  }
  if (payloadLength > kMaxPayload) {
    c.refusal = kIllegalPayloadSize;
    c.detail = "recv msg with illegal payload size";
    return c;
  }
  if (payload == nullptr) {
    c.refusal = kMalformedPayload;
    c.detail = "recv msg with null payload";
    return c;
  }
  // The length word is read only when the whole head is present.
  uint32_t dataLength = payloadLength >= kHeadSize ? GetWord(payload + 4) : 0;
  // Testing for a short payload first keeps the subtraction from wrapping: 4 - 8 would become
  // 4294967292. A payload longer than head and data together is accepted, and the surplus is left
  // unread.
  if (payloadLength < kHeadSize || dataLength > kMaxData || dataLength > payloadLength - kHeadSize) {
    c.refusal = kIllegalPayloadSize;
    c.detail = "recv request with illegal payload size";
    return c;
  }
  c.op = GetWord(payload);
  // Code 0 stands apart from the block 10 to 24, so 1 to 9 are refused. c.op is already set, which
  // lets the caller log the refused code.
  if (c.op != kOpGetSubscriberCookie && (c.op < kOpRegOpenKey || c.op > kOpRegOpenKeyEx)) {
    c.refusal = kIllegalOpcode;
    return c;
  }
  c.dataLength = dataLength;
  return c;
}

// After a refusal *out may be partly filled, but its op is set in each case; Dispatch uses that to
// call the handler of an operation answered with 1006.
uint32_t DecodeRequest(uint32_t op, const uint8_t* data, uint32_t length, Request* out) {
  *out = Request{};
  out->op = op;
  switch (op) {
    case kOpUnused12:
    case kOpIpcRegEnumKeyEx:
    case kOpRegisterDevice:
    case kOpUnused23:
      return kNotImplemented;
    default:
      break;
  }
  // With length 0 the Reader never touches the null pointer.
  if (data == nullptr) length = 0;
  Reader r(data, length);
  return Decode(op, r, out) ? 0u : uint32_t{kMalformedPayload};
}

// Neither this nor the other appending methods enforce kMaxData. Handlers ask Fits before adding
// parts of variable size, and Dispatch checks the final size.
void AnswerWriter::Word(uint32_t v) {
  uint8_t b[4];
  PutWord(b, v);
  data_.insert(data_.end(), b, b + 4);
}

void AnswerWriter::Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
}

void AnswerWriter::Zeros(size_t n) { data_.insert(data_.end(), n, 0); }

// The length word is computed from the collected data at this point, so the head cannot disagree
// with what follows it.
std::vector<uint8_t> AnswerWriter::Payload() const {
  std::vector<uint8_t> out(kHeadSize + data_.size());
  PutWord(out.data(), op_);
  PutWord(out.data() + 4, static_cast<uint32_t>(data_.size()));
  if (!data_.empty()) std::copy(data_.begin(), data_.end(), out.begin() + kHeadSize);
  return out;
}

// Code 1004 gives the bytes 00 00 03 EC 00 00 00 00.
std::vector<uint8_t> RefusalPayload(uint32_t code) {
  std::vector<uint8_t> out(kHeadSize, 0);
  PutWord(out.data(), code);
  return out;
}

RequestWriter& RequestWriter::Word(uint32_t v) {
  uint8_t b[4];
  PutWord(b, v);
  data_.insert(data_.end(), b, b + 4);
  return *this;
}

// The length leaves out the NUL, as Reader::Name expects: "ab" is sent as 00 00 00 02 61 62 00.
RequestWriter& RequestWriter::Name(const std::string& name) {
  Word(static_cast<uint32_t>(name.size()));
  data_.insert(data_.end(), name.begin(), name.end());
  data_.push_back(0);
  return *this;
}

// Adds no length of its own; for a value to set, the length goes out earlier as a word, ahead of
// the name.
RequestWriter& RequestWriter::Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
  return *this;
}

std::vector<uint8_t> RequestWriter::Payload(uint32_t op) const {
  std::vector<uint8_t> out(kHeadSize + data_.size());
  PutWord(out.data(), op);
  PutWord(out.data() + 4, static_cast<uint32_t>(data_.size()));
  std::copy(data_.begin(), data_.end(), out.begin() + kHeadSize);
  return out;
}

}  // namespace regproto
