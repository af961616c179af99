// The device service back-end of the device transport; the wire format is
// described in devtransport.h.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/device/devtransport.h"
#include "base/platform/uniquefd.h"
#include "base/service/servicesocket.h"
#include "base/service/socket.h"
#include "base/platform/waitclock.h"

namespace kor::dev {
namespace {

// Every exchange but a fetch gets an answer at once; a service that does not
// answer in this time is taken as gone. A fetch waits for its event without limit.
constexpr uint32_t kExchangeMs = 15000;

timeval ExchangeTimeout() {
  uint32_t ms = ScaledMilliseconds(kExchangeMs);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
}

// A socket-layer failure as the errno of a failed device write.
int SocketErrno(int code) {
  if (code == kSocketTimeout) return ETIMEDOUT;
  if (code == kSocketClosed) return EPIPE;
  return errno ? errno : EIO;
}

// After a broken exchange the stream is out of step: shut it down so that
// every later command on this descriptor fails too.
int Broken(int fd, int error) {
  shutdown(fd, SHUT_RDWR);
  errno = error;
  return -1;
}

struct Answer {
  int32_t result = 0;
  int error = 0;
  uint8_t block[kMaxWireBlock];
  uint32_t blockSize = 0;
  uint32_t dataSize = 0;
};

// Sends one request and reads the reply header and block. The path bytes of
// a fetch are left on the socket for the caller. With `passed`, a descriptor
// the service passes with the reply goes there (-1 when none came; the
// caller owns it whatever the result). -1 with errno on failure.
int Exchange(int fd, uint32_t command, const uint8_t* block, uint32_t size, bool unlimited, Answer* answer,
             int* passed = nullptr) {
  uint8_t request[kWireRequestHeader + kMaxWireBlock];
  PutU32(request, command);
  PutU32(request + 4, size);
  if (size) memcpy(request + kWireRequestHeader, block, size);
  timeval timeout = ExchangeTimeout();
  int rc = SocketSendAll(fd, request, static_cast<int>(kWireRequestHeader + size), &timeout, MSG_NOSIGNAL);
  if (rc < 0) return Broken(fd, SocketErrno(rc));
  uint8_t head[kWireReplyHeader];
  timeout = ExchangeTimeout();
  // A descriptor comes with the first byte of the reply.
  rc = passed ? SocketReceiveAllWithDescriptor(fd, head, sizeof head, unlimited ? nullptr : &timeout, 0, passed)
              : SocketReceiveAll(fd, head, sizeof head, unlimited ? nullptr : &timeout, 0);
  if (rc < 0) return Broken(fd, SocketErrno(rc));
  answer->result = static_cast<int32_t>(GetU32(head));
  answer->error = static_cast<int>(GetU32(head + 4));
  answer->blockSize = GetU32(head + 8);
  answer->dataSize = GetU32(head + 12);
  // Whatever the service says, nothing larger than asked for is taken.
  if (answer->error == 0 && answer->blockSize != size) return Broken(fd, EPROTO);
  if (answer->error != 0 && (answer->blockSize || answer->dataSize)) return Broken(fd, EPROTO);
  if (answer->dataSize > kMaxWirePath || (answer->dataSize && command != kGetAct)) return Broken(fd, EPROTO);
  if (answer->blockSize) {
    timeout = ExchangeTimeout();
    rc = SocketReceiveAll(fd, answer->block, static_cast<int>(answer->blockSize), &timeout, 0);
    if (rc < 0) return Broken(fd, SocketErrno(rc));
  }
  return 0;
}

}  // namespace

int ServiceTransport::Open() {
  timeval timeout = ExchangeTimeout();
  int fd = kor::ServiceConnect(name_, &timeout);
  if (fd < 0) {
    // Neither the device nor its service: fail as the open of a missing device.
    if (errno == ECONNREFUSED) errno = ENOENT;
    return -1;
  }
  // The abstract name a client may fall back to has no file permissions:
  // only root's service is the device.
  uid_t uid = static_cast<uid_t>(-1);
  if (SocketPeerCredentials(fd, nullptr, &uid, nullptr) != 0 || uid != 0) {
    SocketClose(fd, false);
    errno = EACCES;
    return -1;
  }
  Answer answer;
  if (Exchange(fd, kWireOpen, nullptr, 0, false, &answer) < 0 || answer.error != 0) {
    int error = answer.error ? answer.error : errno;
    SocketClose(fd, false);
    errno = error;
    return -1;
  }
  return fd;
}

int ServiceTransport::Close(int handle) { return SocketClose(handle, false); }

ssize_t ServiceTransport::Write(int handle, DeviceCommand* command) {
  constexpr ssize_t recordSize = sizeof(uintptr_t) > 4 ? kRecordSize64 : kRecordSize32;
  int size = ArgumentBlockSize(command->command);
  if (size > 0 && !command->argument) return errno = EFAULT, -1;
  uint8_t block[kMaxWireBlock] = {};
  GetActRequest* getAct = nullptr;
  uint32_t* word = nullptr;
  uint32_t sent = size > 0 ? static_cast<uint32_t>(size) : 0;
  if (command->command == kGetAct) {
    // Always the long block: the service says which file was opened, and by
    // whom, and hands the opened file itself over when asked.
    getAct = static_cast<GetActRequest*>(command->argument);
    getAct->descriptor = -1;
    EncodeGetAct(*getAct, 0, block);
    if (getAct->wantDescriptor) PutU32(block + kGetActSize, kGetActWantDescriptor);
    sent = static_cast<uint32_t>(kGetActIdentitySize);
  } else if (command->command == kSetRsp) {
    EncodeSetRsp(*static_cast<SetRspRequest*>(command->argument), block);
  } else if (size == static_cast<int>(kWordBlockSize)) {
    word = static_cast<uint32_t*>(command->argument);
    PutU32(block, *word);
  }
  Answer answer;
  // Whatever arrives with a fetch's reply is ours to close until it is handed on.
  kor::UniqueFd passed;
  int received = -1;
  const int rc = Exchange(handle, command->command, block, sent, getAct != nullptr, &answer,
                          getAct ? &received : nullptr);
  passed = kor::UniqueFd(received);
  if (rc < 0) return -1;
  if (answer.error) return errno = answer.error, -1;
  if (getAct) {
    uint32_t capacity = getAct->capacity;
    if (answer.dataSize > capacity || (answer.dataSize && !getAct->path)) return Broken(handle, EPROTO);
    if (answer.dataSize) {
      timeval timeout = ExchangeTimeout();
      int rc = SocketReceiveAll(handle, getAct->path, static_cast<int>(answer.dataSize), &timeout, 0);
      if (rc < 0) return Broken(handle, SocketErrno(rc));
    }
    if (getAct->path && answer.dataSize < capacity) getAct->path[answer.dataSize] = '\0';
    DecodeGetActOutput(answer.block, getAct);
    const bool handed = DecodeGetActIdentity(answer.block, getAct);
    // Only an asked-for descriptor that the reply says it carries is the
    // opened file's; anything else that came is closed.
    if (handed && getAct->wantDescriptor && passed.valid()) getAct->descriptor = passed.Release();
  }
  if (word) *word = GetU32(answer.block);
  command->result = answer.result;
  return recordSize;
}

}  // namespace kor::dev
