// The device service back-end of the device transport (see devtransport.h).
// Pending: written on the socket layer once it is in the base library.
#include <cerrno>

#include "base/devtransport.h"

namespace kor::dev {

int ServiceTransport::Open() {
  errno = ENOENT;
  return -1;
}

ssize_t ServiceTransport::Write(int, DeviceCommand*) {
  errno = EBADF;
  return -1;
}

int ServiceTransport::Close(int) {
  errno = EBADF;
  return -1;
}

}  // namespace kor::dev
