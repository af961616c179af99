// The device registration of a freshly forked child, before it executes a
// program: a multi-threaded parent may have held any lock at the fork, so
// the child makes system calls only. The parent prepares everything (the
// device path, the service address, the request bytes, the record) in a
// ForkExemptPlan; the child's ForkExemptInChild then opens the device (or
// connects to the device service itself, so the service exempts the
// child's own process id) and writes EXEMPT_PROC with the argument 0.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstdint>

#include "base/device/devtransport.h"

namespace kor::dev {

struct ForkExemptPlan {
  char devicePath[64] = {};
  sockaddr_un serviceFile{};  // the service's socket file, tried first
  socklen_t serviceFileLength = 0;
  sockaddr_un service{};  // its abstract name, when no service listens on the file
  socklen_t serviceLength = 0;
  timeval timeout{};
  uint8_t openRequest[kWireRequestHeader] = {};
  uint8_t exemptRequest[kWireRequestHeader + kWordBlockSize] = {};
  uint32_t argument = 0;     // the character device's argument block
  uint8_t record[kRecordSize64] = {};
};

// Fills the plan in the parent (allocates nothing the child needs to free).
void PrepareForkExempt(ForkExemptPlan* plan, const char* devicePath = kDevicePath,
                       const char* serviceName = kServiceSocket);

// In the child: the registered descriptor (keep it open for as long as the
// exemption must last), or -1 when the device is missing or refused it.
// Async-signal-safe: system calls only, no allocation, no locks.
int ForkExemptInChild(ForkExemptPlan* plan);

}  // namespace kor::dev
