/*
 * Gives a forked child its exemption in two phases around the fork. PrepareForkExempt runs in the
 * parent and does the work that may allocate: it builds both socket addresses, the time-out, the
 * two service requests and the device record inside the plan. ForkExemptInChild then works from
 * that plan alone, trying the device path first and going to the service only when the path does
 * not exist. Either way the descriptor returned is what carries the exemption.
 */
#include "base/device/devforkexempt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/platform/waitclock.h"
#include "base/service/servicesocket.h"

namespace kor::dev {
namespace {

// Exchanges with the device service answer at once; a silent service is gone.
constexpr uint32_t kForkExemptMs = 15000;

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a closed peer
// into a failed send; without it SIGPIPE could kill the child. An expired time-out also ends here
// as false.
bool SendAllInChild(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A return of 0 means the peer closed, so a reply cut short is a failure, never a partial success.
bool ReceiveAllInChild(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One request and its reply header (and block); true when the service
// carried the command out with result 0.
bool ServiceExchangeInChild(int fd, const uint8_t* request, size_t size, uint32_t blockSize) {
  uint8_t reply[kWireReplyHeader + kWordBlockSize];
  if (!SendAllInChild(fd, request, size) || !ReceiveAllInChild(fd, reply, kWireReplyHeader)) return false;
  const uint32_t result = GetU32(reply), error = GetU32(reply + 4), block = GetU32(reply + 8),
                 data = GetU32(reply + 12);
  // The block length must match exactly before it is used as a receive size. Callers pass 0 or 4,
  // so at most 16 + 4 = 20 bytes land in the reply buffer.
  if (error != 0 || block != blockSize || data != 0) return false;
  if (block && !ReceiveAllInChild(fd, reply + kWireReplyHeader, block)) return false;
  return result == 0;
}

// A connection to the service's socket file, else (nobody listens there)
// to its abstract name; -1 when neither answers.
int ConnectServiceInChild(ForkExemptPlan* plan) {
  const struct {
    const sockaddr_un* address;
    socklen_t length;
  } tries[2] = {{&plan->serviceFile, plan->serviceFileLength}, {&plan->service, plan->serviceLength}};
  for (const auto& t : tries) {
    // Length 0 marks a socket path that did not fit into the address; only the abstract name is
    // then tried.
    if (t.length == 0) continue;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, since on Linux the send time-out also bounds a connect that waits on a
    // full backlog.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &plan->timeout, sizeof plan->timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &plan->timeout, sizeof plan->timeout);
    if (connect(fd, reinterpret_cast<const sockaddr*>(t.address), t.length) == 0) return fd;
    close(fd);
  }
  return -1;
}

int ServiceExemptInChild(ForkExemptPlan* plan) {
  int fd = ConnectServiceInChild(plan);
  if (fd < 0) return -1;
  // Zeroed credentials read as uid 0, so the getsockopt result has to be tested before the uid is.
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  // The abstract name has no owner: only root's service exempts.
  bool ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.uid == 0 &&
            ServiceExchangeInChild(fd, plan->openRequest, sizeof plan->openRequest, 0) &&
            ServiceExchangeInChild(fd, plan->exemptRequest, sizeof plan->exemptRequest, kWordBlockSize);
  if (!ok) {
    close(fd);
    return -1;
  }
  // The exemption lasts while the connection does: no time-outs from here on.
  timeval none{};
  // A zero timeval means no time-out at all, not an immediate one.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

}  // namespace

void PrepareForkExempt(ForkExemptPlan* plan, const char* devicePath, const char* serviceName) {
  *plan = ForkExemptPlan{};
  // Copies at most 63 bytes; the zeroed plan supplies the terminator.
  std::strncpy(plan->devicePath, devicePath, sizeof plan->devicePath - 1);
  const std::string path = ServiceSocketPath(kRuntimeDirectory, serviceName);
  // The strict comparison leaves room for a terminating zero. A longer path leaves
  // serviceFileLength at 0.
  if (path.size() < sizeof plan->serviceFile.sun_path) {
    plan->serviceFile.sun_family = AF_UNIX;
    std::memcpy(plan->serviceFile.sun_path, path.data(), path.size());
    plan->serviceFileLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  plan->service.sun_family = AF_UNIX;
  // The first byte of sun_path stays 0, which marks an abstract name on Linux; the text starts at
  // index 1.
  const size_t n = std::min(std::strlen(serviceName), sizeof plan->service.sun_path - 1);
  std::memcpy(plan->service.sun_path + 1, serviceName, n);
  // In an abstract name the trailing zeros count too, so the server must have bound the same
  // full-length address.
  plan->serviceLength = sizeof(sockaddr_un);
  const uint32_t ms = ScaledMilliseconds(kForkExemptMs);
  // For example, 2500 ms becomes 2 s and 500000 microseconds.
  plan->timeout = timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  PutU32(plan->openRequest, kWireOpen);
  PutU32(plan->openRequest + 4, 0);
  PutU32(plan->exemptRequest, kExemptProc);
  PutU32(plan->exemptRequest + 4, kWordBlockSize);
  PutU32(plan->exemptRequest + kWireRequestHeader, 0);
  plan->argument = 0;
  // The record holds the address of a field in the plan itself. The child sees it at the same
  // address after the fork, so the plan must not be moved or copied once prepared.
  EncodeRecord(kExemptProc, 0, reinterpret_cast<uintptr_t>(&plan->argument),
               sizeof(uintptr_t) > 4 ? kRecordSize64 : kRecordSize32, plan->record);
}

int ForkExemptInChild(ForkExemptPlan* plan) {
  int fd = open(plan->devicePath, O_RDWR | O_CLOEXEC);
  // Other errors, such as EACCES, mean the device is there but unusable, and the service is not
  // asked.
  if (fd < 0) return errno == ENOENT ? ServiceExemptInChild(plan) : -1;
  const size_t size = sizeof(uintptr_t) > 4 ? kRecordSize64 : kRecordSize32;
  ssize_t n;
  do {
    n = write(fd, plan->record, size);
  } while (n < 0 && errno == EINTR);
  // The device has written its result over bytes 4 to 7 of the record just sent; a short write
  // counts as a refusal.
  if (n != static_cast<ssize_t>(size) || static_cast<int32_t>(GetU32(plan->record + 4)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kor::dev
