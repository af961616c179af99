/*
 * Cuts the bytes received on a connection into request messages and hands replies back as bytes.
 * Feed fills the queue that PopRequest empties; PushReply queues answers, and NextBytes and
 * Consume walk through them in order, so a short write resumes where it stopped. The session list
 * ties such a stream to each socket and keeps the session created or found last in front.
 */
#include "config/session.h"

#include <algorithm>
#include <cstring>

MessageStream::MessageStream() { ResetAssembler(); }

void MessageStream::ResetAssembler() {
  state_ = State::kHeader;
  expected_ = IpcMessage::kHeaderSize;
  received_ = 0;
}

void MessageStream::Complete() {
  // Reuses the message of a finished reply when there is one, which saves an allocation. The
  // contents are copied, so assembling_ stays in place to parse the next header.
  std::unique_ptr<IpcMessage> done = std::move(spare_);
  if (done) {
    *done = assembling_;
  } else {
    done = std::make_unique<IpcMessage>(assembling_);
  }
  incoming_.push_back(std::move(done));
  ResetAssembler();
}

// Frames need not match receptions: one and a half frames return 1, and the half waits in header_
// or assembling_ with received_ marking where the next call goes on.
int MessageStream::Feed(const uint8_t* bytes, size_t count) {
  int completed = 0;
  while (count > 0) {
    uint8_t* place = state_ == State::kHeader ? header_ : assembling_.Payload();
    size_t n = std::min(count, expected_ - received_);
    memcpy(place + received_, bytes, n);
    received_ += n;
    bytes += n;
    count -= n;
    if (received_ < expected_) break;
    if (state_ == State::kHeader) {
      int32_t length = assembling_.ParseHeader(header_, IpcMessage::kHeaderSize);
      if (length < 0) {
        // Out of step or too large: drop what is left of this reception.
        ResetAssembler();
        return completed;
      }
      state_ = State::kPayload;
      expected_ = static_cast<size_t>(length);
      received_ = 0;
    }
    if (state_ == State::kPayload && received_ == expected_) {
      // A payload of 0 bytes is complete as soon as its header is.
      Complete();
      ++completed;
    }
  }
  return completed;
}

IpcMessage* MessageStream::PopRequest() {
  if (incoming_.empty()) return nullptr;
  // Frees the message taken before unless PushReply has claimed it, so a pointer from an earlier
  // call must not be used after this.
  lastTaken_ = std::move(incoming_.front());
  incoming_.pop_front();
  return lastTaken_.get();
}

size_t MessageStream::PushReply(IpcMessage* message) {
  if (message == nullptr) return outgoing_.size();
  if (message == lastTaken_.get()) {
    outgoing_.push_back(std::move(lastTaken_));
  } else {
    // Takes ownership of the raw pointer, so it must come from new and have no other owner.
    outgoing_.emplace_back(message);
  }
  return outgoing_.size();
}

// Serializes the front reply once; until Consume finishes it, later calls return the same frame
// from its first unsent byte.
const uint8_t* MessageStream::NextBytes(size_t* count) {
  while (!outgoing_.empty() && unsent_ == nullptr) {
    int32_t length = 0;
    uint8_t* frame = outgoing_.front()->Serialize(&length);
    if (frame != nullptr) {
      unsent_ = frame;
      unsentCount_ = static_cast<size_t>(length);
      break;
    }
    // A reply that cannot even get its header room is dropped.
    outgoing_.pop_front();
  }
  if (unsent_ == nullptr) {
    *count = 0;
    return nullptr;
  }
  *count = unsentCount_;
  return unsent_;
}

// With a frame of 100 bytes, Consume(60) returns false and leaves 40; Consume(40) then retires the
// reply.
bool MessageStream::Consume(size_t count) {
  if (unsent_ == nullptr) return false;
  count = std::min(count, unsentCount_);
  unsentCount_ -= count;
  if (unsentCount_ > 0) {
    unsent_ += count;
    return false;
  }
  // Cleared before the reply leaves the queue, since it points into that reply's frame; null also
  // tells NextBytes to serialize the next one.
  unsent_ = nullptr;
  std::unique_ptr<IpcMessage> done = std::move(outgoing_.front());
  outgoing_.pop_front();
  if (!spare_) spare_ = std::move(done);
  return true;
}

ClientSession* SessionList::Create(int socket, pid_t peerPid) {
  sessions_.emplace_front();
  ClientSession& s = sessions_.front();
  s.created = s.lastActivity = time(nullptr);
  s.socket = socket;
  s.peerPid = peerPid;
  s.sessionId = ++counter_;
  return &s;
}

ClientSession* SessionList::Find(int socket) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->socket != socket) continue;
    it->lastActivity = time(nullptr);
    // Splicing relinks the list node without moving the session, so pointers handed out earlier
    // stay valid.
    sessions_.splice(sessions_.begin(), sessions_, it);
    return &sessions_.front();
  }
  return nullptr;
}

void SessionList::Destroy(ClientSession* session) {
  // Matches by address, so null removes nothing. The socket is not closed here.
  sessions_.remove_if([session](const ClientSession& s) { return &s == session; });
}

ClientSession* SessionList::Front() { return sessions_.empty() ? nullptr : &sessions_.front(); }

void SessionList::WriteReport(FILE* out) const {
  fprintf(out, "current sessions: %d\n", static_cast<int>(sessions_.size()));
  fprintf(out, "total sessions: %d\n\n", static_cast<int>(counter_));
  if (sessions_.empty()) return;
  fputs("Ssn ID  Sock    Bytes In   Bytes Out    Msg In    MsgOut       Age    Idle\n", out);
  fputs("------  ----  ----------  ----------  --------  --------  --------  ------\n", out);
  time_t now = time(nullptr);
  for (const ClientSession& s : sessions_) {
    fprintf(out, "%-8lu%4d%12lu%12lu%10lu%10lu%10lu%8lu\n", static_cast<unsigned long>(s.sessionId),
            s.socket, static_cast<unsigned long>(s.bytesIn), static_cast<unsigned long>(s.bytesOut),
            static_cast<unsigned long>(s.messagesIn), static_cast<unsigned long>(s.messagesOut),
            static_cast<unsigned long>(now - s.created),
            static_cast<unsigned long>(now - s.lastActivity));
  }
  fputs("\n", out);
}
