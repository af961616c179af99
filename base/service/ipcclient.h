// The client end of the framed message layer: one SimpleIPCManager owns one
// connection to a daemon's local socket (its file in /run/korvalis, else the
// abstract name: see servicesocket.h), registers the caller's
// services, queues requests and runs one blocking exchange (ProcessIO) that
// writes everything queued, then reads and dispatches frames until a reply
// handler disconnects, the peer closes, or a wait times out.
//
// Only a server run by root is spoken to: the abstract name a client may
// fall back to has no file permissions, so Connect checks the peer's user
// id. An exchange also ends
// at once on a reply that announces more than kClientPayloadLimit bytes or
// cannot be allocated, and on a write that keeps failing.
#pragma once

#include <cstdint>

#include "base/service/msglayer.h"

// Transport error codes (the out error of Read and Write).
inline constexpr int32_t kTransportOk = 0;
inline constexpr int32_t kTransportFailure = -1;
inline constexpr int32_t kTransportEnd = -2;       // no socket, or closed after data was seen
inline constexpr int32_t kTransportTimeout = -3;
inline constexpr int32_t kTransportLost = -4;      // closed before any data was seen

// Largest reply a client accepts; the daemons' replies are far smaller.
inline constexpr int32_t kClientPayloadLimit = 65536;

class SocketTransport : public MessageTransport {
 public:
  // Documented waits: 60 s for each read or write, 1 s to connect (both
  // through the scaled clock).
  static constexpr uint32_t kIoTimeoutMilliseconds = 60000;
  static constexpr uint32_t kConnectTimeoutMilliseconds = 1000;
  // Failed writes in a row after which an exchange gives up.
  static constexpr int kMaxWriteFailures = 3;

  SocketTransport() = default;
  ~SocketTransport() override;

  void SetProcessor(MessageProcessor* processor) { processor_ = processor; }
  // Resets the bound processor's reader and writer, then takes the socket.
  void SetSocket(int fd);
  int32_t Read(uint8_t* buffer, int32_t length, int32_t* error) override;
  int32_t Write(const uint8_t* buffer, int32_t length, int32_t* error) override;
  void WakeUp() override {}
  // One exchange: true when it ended in order (a handler disconnected, or
  // the peer closed after sending something).
  bool ProcessIO();

 private:
  int fd_ = -1;
  bool dataSeen_ = false;
  int writeFailures_ = 0;
  MessageProcessor* processor_ = nullptr;
};

class SimpleIPCManager {
 public:
  SimpleIPCManager();
  SimpleIPCManager(const SimpleIPCManager&) = delete;
  SimpleIPCManager& operator=(const SimpleIPCManager&) = delete;
  virtual ~SimpleIPCManager();

  // Connects to the service `name` (ServiceConnect; a leading NUL of the
  // name is skipped) within the connect time-out; true at once when connected.
  // False when nobody listens or the server is not run by root.
  bool Connect(const char* name);
  // Takes over a connected descriptor (the same user check applies; the
  // descriptor is closed when refused).
  bool Adopt(int fd);
  void Disconnect();
  bool IsConnected() const { return fd_ >= 0; }
  // The service's id, or -1 (not connected, null service, negative id).
  int32_t RegisterService(MessageService* service);
  // Queues a payload for the service filed under `serviceId`: the request
  // id used, or -1.
  int32_t SendMessage(int32_t serviceId, int32_t length, const void* payload);
  bool ProcessIO();

 private:
  SocketTransport transport_;
  MessageProcessor processor_;
  int fd_ = -1;
  int32_t sequence_ = -1;
};

// A service that answers its id and version and ignores everything.
class MessageServiceAdapter : public MessageService {
 public:
  MessageServiceAdapter(int32_t serviceId, int32_t version) : serviceId_(serviceId), version_(version) {}
  int32_t GetServiceId() const override { return serviceId_; }
  int32_t GetVersion() const override { return version_; }
  void OnMessage(const Message&) override {}
  void OnMessageSent(const Message&) override {}
  void OnSendError(const Message&, int32_t) override {}
  void OnDisconnect() override {}

 private:
  int32_t serviceId_;
  int32_t version_;
};

// The client side of the scanning daemon's tray status service (id 2,
// version 0): decodes the op code of each payload and calls its handler
// with the request id and the bytes after the op code.
class StatusListenerMessageService : public MessageServiceAdapter {
 public:
  static constexpr int32_t kServiceId = 2;
  StatusListenerMessageService() : MessageServiceAdapter(kServiceId, 0) {}
  void OnMessage(const Message& message) override;

  virtual void OnStatusRequest(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnStatus(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnNotification(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnVersionRequest(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnVersion(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnScanStatusRequest(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnScanStatus(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnUpdateRequest(uint32_t, const uint8_t*, int32_t) {}
  virtual void OnOtherMessage(uint32_t /*opcode*/, uint32_t, const uint8_t*, int32_t) {}
};
