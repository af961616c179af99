// Client sessions of the configuration service: one per accepted root
// connection, tying the socket to its statistics, its subscriber state and
// its message stream. The stream turns received bytes into complete request
// frames and holds the replies until the socket has taken them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <memory>

#include "base/service/ipcmessage.h"

class MessageStream {
 public:
  MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // Assembles frames from `count` received bytes; the number of requests
  // these bytes completed. A header that cannot be parsed (payload above
  // 65516 bytes, no memory) resets the assembler and drops the rest of
  // these bytes.
  int Feed(const uint8_t* bytes, size_t count);
  // The oldest complete request, or null. The stream keeps owning it as the
  // message last taken until it is pushed back as a reply.
  IpcMessage* PopRequest();
  // Queues a reply (the stream owns it from now on); the queue length.
  size_t PushReply(IpcMessage* message);
  // The unsent part of the front reply's frame, or null when none is queued.
  const uint8_t* NextBytes(size_t* count);
  // Marks `count` bytes of the front reply as sent; true when that finished
  // the front reply.
  bool Consume(size_t count);

  bool HasReplies() const { return !outgoing_.empty(); }
  size_t QueuedRequests() const { return incoming_.size(); }

 private:
  enum class State { kHeader, kPayload };
  void ResetAssembler();
  void Complete();

  uint8_t header_[IpcMessage::kHeaderSize];
  IpcMessage assembling_;
  State state_ = State::kHeader;
  size_t expected_ = IpcMessage::kHeaderSize;
  size_t received_ = 0;

  std::deque<std::unique_ptr<IpcMessage>> incoming_;
  std::unique_ptr<IpcMessage> lastTaken_;
  std::deque<std::unique_ptr<IpcMessage>> outgoing_;
  const uint8_t* unsent_ = nullptr;  // into the front reply's frame
  size_t unsentCount_ = 0;
  std::unique_ptr<IpcMessage> spare_;
};

struct ClientSession {
  static constexpr uint32_t kSubscriber = 2;

  time_t created = 0;
  time_t lastActivity = 0;
  int socket = -1;         // also the subscriber cookie handed out on it
  pid_t peerPid = 0;       // from the peer's credentials at accept
  uint32_t flags = 0;
  uint32_t sessionId = 0;
  uint32_t subscriberId = 0;
  uint32_t bytesIn = 0;
  uint32_t bytesOut = 0;
  uint32_t messagesIn = 0;
  uint32_t messagesOut = 0;
  MessageStream stream;

  bool IsSubscriber() const { return (flags & kSubscriber) != 0; }
};

// Sessions in most-recently-used order (the one picked last is first).
class SessionList {
 public:
  ClientSession* Create(int socket, pid_t peerPid);
  // The session of a socket, stamped as active and moved to the front; null
  // when none.
  ClientSession* Find(int socket);
  void Destroy(ClientSession* session);
  ClientSession* Front();
  size_t size() const { return sessions_.size(); }
  uint32_t total() const { return counter_; }

  // The session table of the status report.
  void WriteReport(FILE* out) const;

 private:
  std::list<ClientSession> sessions_;
  uint32_t counter_ = 0;
};
