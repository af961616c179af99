/*
 * Moves bytes between a non-blocking socket and the framed message layer of one client. Received
 * bytes go from OnReadable through Feed into the processor; replies come back through SendPayload,
 * which only queues them and marks the transport as wanting to write, and OnWritable drains the
 * queue. The transport's flags tell the owner when to poll for writing and when to drop the
 * connection. InitService must succeed before bytes are fed in.
 */
#include "orbd/ipc/ipcconnection.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "orbd/core/orblog.h"
#include "orbd/ipc/ipcservice.h"

namespace orb {

namespace {
const char kIpcConnectionCategory[] = "orb.IPCConnection";
}

SocketMessageTransport::~SocketMessageTransport() {
  if (fd_ >= 0) close(fd_);
}

// Three outcomes: a byte count, 0 with error 0 when nothing can be read yet, or -1 with the error
// set. An orderly close by the peer counts as a lost connection.
int32_t SocketMessageTransport::Read(uint8_t* buffer, int32_t length, int32_t* error) {
  const ssize_t n = recv(fd_, buffer, size_t(length), MSG_DONTWAIT);
  if (n < 0) {
    *error = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return *error == 0 ? 0 : -1;
  }
  if (n == 0) {
    *error = kConnectionLost;
    return -1;
  }
  return int32_t(n);
}

// blocked_ describes the latest call only, while broken_ stays set once a send has failed for
// good.
int32_t SocketMessageTransport::Write(const uint8_t* buffer, int32_t length, int32_t* error) {
  blocked_ = false;
  // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by default
  // ends the process.
  const ssize_t n = send(fd_, buffer, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      blocked_ = true;
      return 0;
    }
    broken_ = true;
    *error = kConnectionLost;
    return -1;
  }
  if (n > 0) wantWrite_ = false;
  return int32_t(n);
}

IPCConnection::IPCConnection(int fd, uid_t peerUid) : transport_(fd), processor_(&transport_), peerUid_(peerUid) {
  processor_.SetPayloadLimit(kMaxRequestPayload);
}

IPCConnection::~IPCConnection() {
  // The service first, then the message layer, then the transport.
  service_.reset();
}

// The processor receives a bare pointer while ownership stays here. The index it assigns must
// equal kServiceId, the id requests are addressed to; on false the connection is not to be used.
bool IPCConnection::InitService() {
  std::unique_ptr<OrbIPCService> service(new (std::nothrow) OrbIPCService());
  if (!service) {
    log::Error(kIpcConnectionCategory, "failed to create ipc service.");
    return false;
  }
  const int32_t index = service->Init(this) == 0 ? processor_.RegisterService(service.get()) : -1;
  if (index != OrbIPCService::kServiceId) {
    log::Error(kIpcConnectionCategory, "failed to add service to processor, ret: " + std::to_string(index));
    return false;
  }
  service_ = std::move(service);
  return true;
}

bool IPCConnection::OnReadable() {
  uint8_t buffer[4096];
  const ssize_t n = recv(transport_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0) {
    log::Debug(kIpcConnectionCategory, "Zero read, close this connection.");
    return false;
  }
  // A read that would block or was interrupted keeps the connection; other errors drop it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return Feed(buffer, int32_t(n));
}

bool IPCConnection::Feed(const uint8_t* bytes, int32_t count) {
  if (processor_.OnDataReceived(bytes, count)) return true;
  // AdmitPeerLine decides only whether the refusal is logged; the connection is given up either
  // way.
  if (AdmitPeerLine(peerUid_))
    log::Error(kIpcConnectionCategory, "refused a request frame (too large or no memory), closing the connection");
  return false;
}

// The flag is cleared first, then raised again only if output is left on a working socket, so the
// owner does not poll for writing with nothing to send.
void IPCConnection::OnWritable() {
  transport_.clearWantWrite();
  while (processor_.FlushOutput()) {
    if (transport_.blocked() || transport_.broken()) break;
  }
  if (processor_.HasPendingOutput() && !transport_.broken()) transport_.WakeUp();
}

bool IPCConnection::SendPayload(int serviceId, uint32_t requestId, int32_t length, const uint8_t* payload) {
  if (processor_.SendMessage(serviceId, 0, requestId, length, payload) != 0) {
    log::Error(kIpcConnectionCategory,
               "failed to send payload, tag: " + std::to_string(requestId) + " payloadLen: " + std::to_string(length));
    return false;
  }
  transport_.WakeUp();
  return true;
}

}  // namespace orb
