// One client of the "Korvalis-OrbIPC" socket: its non-blocking transport,
// the framed message layer over it, and the request service (id 3). The
// peer's user id, taken from SO_PEERCRED when it connected, decides which
// requests it may make.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/service/msglayer.h"

namespace orb {

class OrbIPCService;

// Largest payload a request may announce; a larger header closes the
// connection before anything is allocated.
inline constexpr int32_t kMaxRequestPayload = 16 * 1024;
// A client that does not read its replies is not read either while this
// much of its output waits, so its requests cannot make orbd hold more and
// more replies.
inline constexpr size_t kReadPauseBytes = 64 * 1024;

class SocketMessageTransport : public MessageTransport {
 public:
  explicit SocketMessageTransport(int fd) : fd_(fd) {}
  ~SocketMessageTransport() override;
  int32_t Read(uint8_t* buffer, int32_t length, int32_t* error) override;
  int32_t Write(const uint8_t* buffer, int32_t length, int32_t* error) override;
  void WakeUp() override { wantWrite_ = true; }

  int fd() const { return fd_; }
  bool wantWrite() const { return wantWrite_; }
  void clearWantWrite() { wantWrite_ = false; }
  bool broken() const { return broken_; }
  bool blocked() const { return blocked_; }

 private:
  int fd_;
  bool wantWrite_ = false;
  bool broken_ = false;
  bool blocked_ = false;
};

class IPCConnection {
 public:
  // Takes ownership of the descriptor.
  IPCConnection(int fd, uid_t peerUid);
  IPCConnection(const IPCConnection&) = delete;
  IPCConnection& operator=(const IPCConnection&) = delete;
  virtual ~IPCConnection();

  bool InitService();
  // Reads what is there (at most 4096 bytes): false when the peer closed or
  // sent a frame that is refused; the connection is then to be dropped.
  bool OnReadable();
  // Hands received bytes to the message layer (requests are handled before
  // it returns): false when a frame was refused.
  bool Feed(const uint8_t* bytes, int32_t count);
  // Writes queued replies as far as the socket takes them.
  void OnWritable();
  // Queues one reply (header op code 0).
  bool SendPayload(int serviceId, uint32_t requestId, int32_t length, const uint8_t* payload);

  int fd() const { return transport_.fd(); }
  uid_t peerUid() const { return peerUid_; }
  bool wantsWrite() const { return transport_.wantWrite(); }
  // Whether the client's requests are read now (its output is below
  // kReadPauseBytes).
  bool Reading() const { return processor_.QueuedBytes() < kReadPauseBytes; }
  bool broken() const { return transport_.broken(); }

 private:
  SocketMessageTransport transport_;
  MessageProcessor processor_;
  std::unique_ptr<OrbIPCService> service_;
  uid_t peerUid_;
};

}  // namespace orb
