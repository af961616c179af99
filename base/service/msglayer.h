// The framed message layer of the local sockets (the scanning daemon's tray
// socket, the management-link daemon's socket and their clients). Every
// message is a 20-byte big-endian header followed by its payload:
//
//   offset 0  u16 reserved (0)
//   offset 2  u16 version of the sending service
//   offset 4  u32 service id (1 configuration, 2 tray status, 3 management link)
//   offset 8  u32 reserved (0)
//   offset 12 u32 request id (copied into the reply; 0 in broadcasts)
//   offset 16 u32 payload length (0 to 2147483646)
//
// A MessageProcessor reassembles incoming messages from whatever byte runs
// arrive, hands each to the service its header addresses and queues
// outgoing messages until the transport takes them. It has no locks: the
// connection's owner serialises every call on one processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class Message {
 public:
  static constexpr int32_t kHeaderSize = 20;
  static constexpr int32_t kMaxPayload = 2147483646;

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message() = default;

  // Parses the first 20 of *length available bytes into a new message with
  // a payload buffer of the announced size. *length is set to 0 at once and
  // to 20 on success. Null for fewer than 20 bytes, for a length above
  // `limit` (checked before anything is allocated) or when memory runs out.
  static std::unique_ptr<Message> FromHeader(const uint8_t* bytes, int32_t* length,
                                             int32_t limit = kMaxPayload);

  // A fresh payload buffer of `length` bytes (none for 0); false when the
  // length is negative or above kMaxPayload or memory runs out (the old
  // buffer remains then).
  bool AllocatePayload(int32_t length);
  // Copies `length` bytes in, reusing the buffer when it is large enough.
  bool SetPayload(const void* source, int32_t length);

  // The 20 header bytes of this message.
  void WriteHeader(uint8_t out[kHeaderSize]) const;

  uint16_t reserved1 = 0;
  uint16_t version = 0;
  int32_t serviceId = 0;
  uint32_t reserved2 = 0;
  uint32_t requestId = 0;
  int32_t payloadLength = 0;
  uint8_t* payload() { return payload_.get(); }
  const uint8_t* payload() const { return payload_.get(); }

 private:
  std::unique_ptr<uint8_t[]> payload_;
  int32_t capacity_ = 0;
};

// One service on a connection; the connection's owner keeps it alive.
class MessageService {
 public:
  virtual ~MessageService() = default;
  // A negative id cannot be registered.
  virtual int32_t GetServiceId() const = 0;
  // Written into every message the service sends; each service compares it
  // with the messages it receives.
  virtual int32_t GetVersion() const = 0;
  // A complete incoming message for this service; the processor keeps it.
  virtual void OnMessage(const Message& message) = 0;
  // The last byte of an outgoing message of this service has been written.
  virtual void OnMessageSent(const Message& message) = 0;
  // An outgoing message of this service cannot be written.
  virtual void OnSendError(const Message& message, int32_t error) = 0;
  // The transport reported the connection lost (error -4).
  virtual void OnDisconnect() = 0;
};

// The byte transport of one connection.
class MessageTransport {
 public:
  static constexpr int32_t kConnectionLost = -4;

  virtual ~MessageTransport() = default;
  // Bytes read, 0 when nothing is available, negative on failure with the
  // reason in *error.
  virtual int32_t Read(uint8_t* buffer, int32_t length, int32_t* error) = 0;
  // Bytes written (possibly fewer than asked), 0 when nothing could be
  // written now, negative on failure with the reason in *error (-4: the
  // connection is lost).
  virtual int32_t Write(const uint8_t* buffer, int32_t length, int32_t* error) = 0;
  // Output is waiting: the owner's loop should call FlushOutput when the
  // socket can take data.
  virtual void WakeUp() = 0;
};

class MessageProcessor {
 public:
  explicit MessageProcessor(MessageTransport* transport);
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;
  virtual ~MessageProcessor();

  // Largest payload an incoming header may announce; a header above it is
  // refused without allocating. Message::kMaxPayload unless set.
  void SetPayloadLimit(int32_t limit) { payloadLimit_ = limit; }

  // Files the service under its own id (growing the table to id + 1
  // entries, replacing an entry already there): the id, or -1 for a null
  // service or a negative id.
  int32_t RegisterService(MessageService* service);
  // Queues a message of the service filed at `serviceIndex` with a copy of
  // the payload: 0, or -1 when the payload cannot be copied or no service
  // is filed there (nothing is queued then). Wakes the transport when the
  // processor was idle.
  int32_t SendMessage(int32_t serviceIndex, uint32_t reserved, uint32_t requestId, int32_t length,
                      const void* bytes);
  // Feeds received bytes; false when a header was refused (too large or no
  // memory), now and on every later call.
  bool OnDataReceived(const uint8_t* bytes, int32_t count);
  // One write attempt: true while output remains.
  bool FlushOutput();
  bool HasPendingOutput() const { return output_ != nullptr || !queue_.empty(); }
  // Bytes of the queued messages (headers and payloads) not yet written
  // whole: what a peer that does not read makes this side hold.
  size_t QueuedBytes() const { return queuedBytes_; }
  // Bytes still missing from the current header or payload.
  int32_t GetBytesWanted() const { return wanted_; }
  // Expect a new 20-byte header (stored bytes discarded).
  void ResetReader();
  // ResetReader, and the message being written restarts from its header;
  // the queue remains.
  void Reset();
  void NotifyMessageSent(const Message& message);
  void NotifySendError(const Message& message, int32_t error);
  // Error -4 calls OnDisconnect of every registered service in index
  // order; any other error does nothing.
  void NotifyConnectionClosed(int32_t error);

 private:
  MessageService* ServiceAt(int32_t id) const;

  // Reader.
  bool readingHeader_ = true;
  bool refused_ = false;
  int32_t wanted_ = Message::kHeaderSize;
  int32_t stored_ = 0;
  uint8_t* destination_;
  uint8_t header_[Message::kHeaderSize] = {};
  std::unique_ptr<Message> incoming_;
  int32_t payloadLimit_ = Message::kMaxPayload;
  // Services, indexed by id; not owned.
  std::vector<MessageService*> services_;
  MessageTransport* transport_;
  // Writer.
  std::deque<std::unique_ptr<Message>> queue_;
  size_t queuedBytes_ = 0;
  uint8_t outHeader_[Message::kHeaderSize] = {};
  bool sendingHeader_ = false;
  const uint8_t* output_ = nullptr;
  int32_t outputLength_ = 0;
  int32_t outputOffset_ = 0;
};

// Big-endian words of payloads.
inline uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
