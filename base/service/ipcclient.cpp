/*
 * Runs request and reply exchanges over one connected local socket. SimpleIPCManager owns the
 * descriptor and closes it; SocketTransport only borrows it and is told of a change through
 * SetSocket. Connect or Adopt must succeed before RegisterService or SendMessage, which return -1
 * without a connection. SendMessage queues through the processor, and ProcessIO then flushes that
 * output and feeds the received bytes back to the processor.
 */
#include "base/service/ipcclient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/platform/waitclock.h"
#include "base/service/servicesocket.h"
#include "base/service/socket.h"

namespace {

constexpr size_t kReadChunk = 1024;

// Splits the scaled wait so that tv_usec stays below one million: 1500 ms after scaling becomes 1
// s and 500000 us.
timeval ScaledTimeval(uint32_t documentedMilliseconds) {
  const uint32_t ms = kor::ScaledMilliseconds(documentedMilliseconds);
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

}  // namespace

SocketTransport::~SocketTransport() {
  if (processor_) processor_->Reset();
}

void SocketTransport::SetSocket(int fd) {
  if (processor_) processor_->Reset();
  writeFailures_ = 0;
  fd_ = fd;
}

int32_t SocketTransport::Read(uint8_t* buffer, int32_t length, int32_t* error) {
  *error = kTransportFailure;
  // After a handler has disconnected, fd_ is -1 here, so the next read reports an end and
  // ProcessIO returns true.
  if (fd_ < 0) {
    *error = kTransportEnd;
    return 0;
  }
  const timeval timeout = ScaledTimeval(kIoTimeoutMilliseconds);
  const int count = SocketReceiveAll(fd_, buffer, length, &timeout, MSG_NOSIGNAL);
  if (count < 0) {
    // The same close counts as an orderly end once bytes have arrived, but as a lost connection
    // before that.
    if (count == kSocketClosed) *error = dataSeen_ ? kTransportEnd : kTransportLost;
    else if (count == kSocketTimeout) *error = kTransportTimeout;
    return -1;
  }
  *error = kTransportOk;
  if (count > 0) dataSeen_ = true;
  return count;
}

int32_t SocketTransport::Write(const uint8_t* buffer, int32_t length, int32_t* error) {
  *error = kTransportFailure;
  if (fd_ < 0) return 0;
  const timeval timeout = ScaledTimeval(kIoTimeoutMilliseconds);
  const int count = SocketSendAll(fd_, buffer, length, &timeout, MSG_NOSIGNAL);
  if (count < 0) {
    if (count == kSocketClosed && !dataSeen_) *error = kTransportLost;
    // Counts failures in a row for the flush loop in ProcessIO; a successful write sets the count
    // back to 0.
    ++writeFailures_;
    return -1;
  }
  *error = kTransportOk;
  writeFailures_ = 0;
  return count;
}

bool SocketTransport::ProcessIO() {
  if (!processor_) return true;
  while (processor_->FlushOutput()) {
    // A write that keeps failing ends the exchange rather than spinning.
    if (writeFailures_ >= kMaxWriteFailures) return false;
  }
  uint8_t buffer[kReadChunk];
  for (;;) {
    const int32_t wanted = processor_->GetBytesWanted();
    // Asks for at least one byte and at most the buffer's size: 0 wanted asks for 1, 300 for 300,
    // 3000 for 1024 with the rest left to later rounds.
    const int32_t ask = wanted <= 0 ? 1 : (wanted < int32_t(kReadChunk) ? wanted : int32_t(kReadChunk));
    int32_t error = kTransportOk;
    const int32_t count = Read(buffer, ask, &error);
    if (count > 0) {
      // A refused header (too large, or no memory) leaves the stream
      // unreadable: end the exchange now.
      if (!processor_->OnDataReceived(buffer, count)) return false;
      continue;
    }
    // A time-out and an orderly end return without telling the processor; the other errors are
    // passed to it first.
    if (error == kTransportTimeout) return false;
    if (error == kTransportEnd) return true;
    processor_->NotifyConnectionClosed(error);
    return false;
  }
}

// The first four payload bytes are a big-endian op code: 00 00 00 02 calls OnStatus. A payload of
// exactly four bytes reaches its handler with length 0; a shorter one, or another version, is
// dropped.
void StatusListenerMessageService::OnMessage(const Message& message) {
  if (message.version != GetVersion() || message.payloadLength < 4) return;
  const uint8_t* payload = message.payload();
  const uint32_t opcode = ReadBe32(payload);
  const uint8_t* rest = payload + 4;
  const int32_t length = message.payloadLength - 4;
  const uint32_t tag = message.requestId;
  switch (opcode) {
    case 1: OnStatusRequest(tag, rest, length); break;
    case 2: OnStatus(tag, rest, length); break;
    case 3: OnNotification(tag, rest, length); break;
    case 4: OnVersionRequest(tag, rest, length); break;
    case 5: OnVersion(tag, rest, length); break;
    case 6: OnScanStatusRequest(tag, rest, length); break;
    case 7: OnScanStatus(tag, rest, length); break;
    case 8: OnUpdateRequest(tag, rest, length); break;
    default: OnOtherMessage(opcode, tag, rest, length); break;
  }
}

SimpleIPCManager::SimpleIPCManager() : processor_(&transport_) {
  transport_.SetProcessor(&processor_);
  processor_.SetPayloadLimit(kClientPayloadLimit);
}

SimpleIPCManager::~SimpleIPCManager() {
  Disconnect();
  // Members are destroyed in reverse order, processor_ before transport_. Without this the
  // transport's destructor would call Reset on a processor that is already gone.
  transport_.SetProcessor(nullptr);
}

bool SimpleIPCManager::Connect(const char* name) {
  if (fd_ >= 0) return true;
  if (!name) return false;
  if (name[0] == '\0') ++name;
  const timeval timeout = ScaledTimeval(SocketTransport::kConnectTimeoutMilliseconds);
  const int fd = kor::ServiceConnect(name, &timeout);
  if (fd < 0) return false;
  return Adopt(fd);
}

bool SimpleIPCManager::Adopt(int fd) {
  if (fd < 0) return false;
  if (fd_ >= 0) {
    close(fd);
    return false;
  }
  // Starts as an id other than root's. From here on a refusal closes fd, so the caller must not
  // use or close it after false.
  uid_t uid = static_cast<uid_t>(-1);
  if (SocketPeerCredentials(fd, nullptr, &uid, nullptr) != 0 || uid != 0) {
    close(fd);
    return false;
  }
  // The waits of the transport expect a non-blocking socket.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  // Request ids start from the descriptor number: descriptor 5 gives 501, then 502, and so on.
  sequence_ = fd * 100 + 1;
  transport_.SetSocket(fd);
  return true;
}

void SimpleIPCManager::Disconnect() {
  if (fd_ < 0) return;
  SocketClose(fd_, true);
  fd_ = -1;
  sequence_ = -1;
  transport_.SetSocket(-1);
}

int32_t SimpleIPCManager::RegisterService(MessageService* service) {
  if (fd_ < 0) return -1;
  return processor_.RegisterService(service);
}

int32_t SimpleIPCManager::SendMessage(int32_t serviceId, int32_t length, const void* payload) {
  if (fd_ < 0) return -1;
  // The id advances only when the message was queued, so the next send reuses the id of a failed
  // one.
  if (processor_.SendMessage(serviceId, 0, static_cast<uint32_t>(sequence_), length, payload) != 0) return -1;
  return sequence_++;
}

bool SimpleIPCManager::ProcessIO() {
  if (fd_ < 0) return false;
  return transport_.ProcessIO();
}
