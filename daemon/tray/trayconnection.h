// One client of the tray socket: its non-blocking socket transport, the
// message processor over it and the tray status service, with the peer's
// user as the kernel reported it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/service/msglayer.h"
#include "daemon/tray/trayservice.h"

class TrayIPCManager;

// The tray's transport: one non-blocking send per write. A lost peer shows
// as the closed flag (EPIPE) or as end of file on reading.
class SocketMessageTransport : public MessageTransport {
 public:
  SocketMessageTransport(int fd, TrayIPCManager* manager) : fd_(fd), manager_(manager) {}
  ~SocketMessageTransport() override;
  SocketMessageTransport(const SocketMessageTransport&) = delete;
  SocketMessageTransport& operator=(const SocketMessageTransport&) = delete;

  int32_t Read(uint8_t* buffer, int32_t length, int32_t* error) override;
  int32_t Write(const uint8_t* buffer, int32_t length, int32_t* error) override;
  // Marks the socket for writing and wakes the worker, so output queued by
  // another thread leaves at once.
  void WakeUp() override;

  int fd() const { return fd_; }
  bool writeWanted = false;
  bool closed = false;
  bool blocked = false;  // the last write found the socket full

 private:
  int fd_;
  TrayIPCManager* manager_;
};

class TrayIPCConnection {
 public:
  static constexpr size_t kUserNameSize = 48;
  static constexpr int32_t kPayloadLimit = 65536;
  // A client that does not read its replies is not read either while this
  // much of its output waits, so its requests cannot make the daemon hold
  // more and more replies.
  static constexpr size_t kReadPauseBytes = 64 * 1024;
  // Output that may wait for one client (broadcasts go on while reading is
  // paused); a client past it is closed.
  static constexpr size_t kOutputLimit = 1024 * 1024;

  TrayIPCConnection(int fd, TrayIPCManager* manager, uint64_t serial);
  ~TrayIPCConnection();
  TrayIPCConnection(const TrayIPCConnection&) = delete;
  TrayIPCConnection& operator=(const TrayIPCConnection&) = delete;

  // Identifies the peer (credentials and user record) and registers the
  // service: false when either fails.
  bool Init(char* userBuffer, size_t userBufferSize);
  // One read of at most 4096 bytes fed to the processor: false when the
  // connection must go (end of file, or a refused header).
  bool ReadFromSocket();
  // Writes what the socket takes now; sets write-wanted while output remains.
  void Flush();
  // Queues a payload for the client: the processor's result (0 or -1);
  // -1 with the connection marked closed when the client's waiting output
  // would pass kOutputLimit.
  int32_t Send(uint32_t requestId, const void* payload, int32_t length);
  // Whether the client's requests are read now (its output is below
  // kReadPauseBytes).
  bool Reading() const { return processor_.QueuedBytes() < kReadPauseBytes; }

  int fd() const { return transport_.fd(); }
  uint64_t serial() const { return serial_; }
  uid_t uid() const { return uid_; }
  const char* user() const { return user_; }
  int32_t serviceIndex() const { return serviceIndex_; }
  SocketMessageTransport& transport() { return transport_; }

 private:
  SocketMessageTransport transport_;
  MessageProcessor processor_;
  TrayStatusService service_;
  TrayIPCManager* manager_;
  int32_t serviceIndex_ = -1;
  uint64_t serial_;
  uid_t uid_ = static_cast<uid_t>(-1);
  char user_[kUserNameSize] = {};
};
