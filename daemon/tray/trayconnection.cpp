/*
 * Moves one tray client's bytes between its non-blocking socket and the message processor. Init
 * must succeed before Send will queue anything, because it identifies the peer and registers the
 * status service. The manager calls ReadFromSocket and Flush under its tray mutex, and Send adds
 * output that a later Flush writes. The transport's writeWanted, blocked and closed flags tell the
 * worker when to poll for writing, when to end a pass and when to destroy the connection.
 */
#include "daemon/tray/trayconnection.h"

#include <errno.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/service/socket.h"
#include "daemon/tray/traymanager.h"

namespace {

constexpr size_t kReadSize = 4096;
// Writes tried in one pass before the worker goes back to waiting.
constexpr int kFlushCallsPerPass = 64;

}  // namespace

SocketMessageTransport::~SocketMessageTransport() {
  // The transport owns the descriptor, so destroying a connection, even one whose Init failed,
  // closes its socket.
  if (fd_ >= 0) close(fd_);
}

int32_t SocketMessageTransport::Read(uint8_t* buffer, int32_t length, int32_t* /*error*/) {
  return static_cast<int32_t>(recv(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT));
}

int32_t SocketMessageTransport::Write(const uint8_t* buffer, int32_t length, int32_t* /*error*/) {
  // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE; without it SIGPIPE would by default
  // end the whole daemon.
  const ssize_t sent = send(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) {
    // Flush sets this again if output is left after its pass.
    writeWanted = false;
    blocked = false;
    return static_cast<int32_t>(sent);
  }
  if (sent < 0) {
    // Saved first, because the trace call may change errno.
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      manager_->Trace("TrayIPC: write performed on un-ready socket\n");
      blocked = true;
      // Nothing written now; try again when the socket is writable.
      return 0;
    }
    if (error == EPIPE || error == ECONNRESET) {
      manager_->Trace("TrayIPC: write performed on closed socket\n");
      closed = true;
    } else {
      manager_->Trace("TrayIPC: error writing to socket: %d (%s)\n", error, strerror(error));
    }
    // The output stays queued; a closed connection is destroyed by the worker.
    blocked = true;
    return -1;
  }
  blocked = true;
  return 0;
}

void SocketMessageTransport::WakeUp() {
  // Set before the wake, so the worker finds the flag when the wake ends its poll.
  writeWanted = true;
  manager_->Wake();
}

TrayIPCConnection::TrayIPCConnection(int fd, TrayIPCManager* manager, uint64_t serial)
    : transport_(fd, manager), processor_(&transport_), service_(this, manager), manager_(manager), serial_(serial) {
  processor_.SetPayloadLimit(kPayloadLimit);
}

TrayIPCConnection::~TrayIPCConnection() {
  serviceIndex_ = -1;
  user_[0] = 0;
}

bool TrayIPCConnection::Init(char* userBuffer, size_t userBufferSize) {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (SocketPeerCredentials(fd(), &pid, &uid, &gid) != 0) {
    manager_->Trace("TrayIPC: Failed to get peer credentials from socket: %d (%s)\n", errno, strerror(errno));
    return false;
  }
  struct passwd record {};
  struct passwd* found = nullptr;
  const int rc = getpwuid_r(uid, &record, userBuffer, userBufferSize, &found);
  if (!found) {
    // getpwuid_r returns 0 with a null result when the account has no record, so ENOENT stands in
    // for the missing code.
    const int code = rc ? rc : ENOENT;
    manager_->Trace("TrayIPC: Failed to get user record for user %d: %d (%s)\n", static_cast<int>(uid), code,
                    strerror(code));
    return false;
  }
  uid_ = uid;
  if (record.pw_uid == uid) {
    strncpy(user_, record.pw_name, kUserNameSize - 1);
    // strncpy adds no terminator when the name fills all 47 bytes.
    user_[kUserNameSize - 1] = 0;
    manager_->Trace("TrayIPC: Matched userid %d to user %s\n", static_cast<int>(uid), user_);
  }
  // Registered last: after an earlier failure the index is still -1 and Send refuses to queue.
  serviceIndex_ = processor_.RegisterService(&service_);
  if (serviceIndex_ == -1) {
    user_[0] = 0;
    return false;
  }
  return true;
}

bool TrayIPCConnection::ReadFromSocket() {
  uint8_t buffer[kReadSize];
  // One read per call is enough, since poll reports the socket again while bytes remain.
  const ssize_t n = recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      manager_->Trace("TrayIPC: read performed on un-ready socket\n");
    } else if (errno == ECONNRESET) {
      return false;
    } else {
      manager_->Trace("TrayIPC: failed to read data from transport: %d (%s)\n", errno, strerror(errno));
    }
    return true;
  }
  if (!processor_.OnDataReceived(buffer, static_cast<int32_t>(n))) {
    // A header beyond the limit: the stream cannot be followed any more.
    manager_->Trace("TrayIPC: failed feed data to processor\n");
    return false;
  }
  return true;
}

void TrayIPCConnection::Flush() {
  // Cleared first, or a full socket in an earlier pass would keep the loop from running at all.
  transport_.blocked = false;
  bool more = processor_.HasPendingOutput();
  for (int i = 0; more && i < kFlushCallsPerPass && !transport_.blocked && !transport_.closed; ++i)
    more = processor_.FlushOutput();
  if (more && !transport_.closed) transport_.writeWanted = true;
}

int32_t TrayIPCConnection::Send(uint32_t requestId, const void* payload, int32_t length) {
  if (serviceIndex_ == -1) {
    manager_->Trace("TrayIPC: attempting to SendDataNoLock on uninitialized connection\n");
    return -1;
  }
  // The negative test comes first because size_t(length) would turn -1 into a huge number. Header
  // and payload both count towards the limit.
  if (length < 0 || processor_.QueuedBytes() + size_t(Message::kHeaderSize) + size_t(length) > kOutputLimit) {
    if (!transport_.closed) {
      manager_->Trace("TrayIPC: client %s does not read its messages, closing the connection\n", user_);
      // Only marked here, since callers still hold a pointer to this connection. The flag also
      // keeps later failed sends from tracing and waking again.
      transport_.closed = true;
      transport_.WakeUp();  // the worker closes it
    }
    return -1;
  }
  return processor_.SendMessage(serviceIndex_, 0, requestId, length, payload);
}
