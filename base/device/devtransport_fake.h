// The in-process fake device for unit tests: a DeviceTransport that keeps the
// device's state in memory (mode, flag word, cache setting and flushes,
// exempt handles), hands out events that the test pushes to blocking GETACT
// calls, checks SETRSP tokens, and logs every command. Faults can be put on
// the open and on any command word. Install it with SetTransport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/device/devtransport.h"

namespace kor::dev {

class FakeDeviceTransport : public DeviceTransport {
 public:
  struct Event {
    std::string path;
    uint32_t access = kAccessRead;
    uint16_t value = 0;
    int32_t pathLength = -1;  // reported length; -1: the length of `path`
    uint32_t waitLeftMs = 0;  // what the device still waits for the verdict (0: not said)
    // The opened file and its opener, as a device that reports them does.
    bool hasIdentity = false;
    uint64_t fileDev = 0;
    uint64_t fileIno = 0;
    uint32_t openerUid = 0;
    // The opened file, as the device service hands it to a fetch that asks
    // (-1: none). PushEvent takes a copy of its own; the caller keeps this one.
    int descriptor = -1;
    bool outsideTrees = false;  // the path read back lies outside the watched trees
  };
  struct Sent {
    int handle = -1;
    uint32_t command = 0;
    uint32_t word = 0;      // the input word of EXEMPT_PROC, SETFL, CACHE_SET, SETEG
    SetRspRequest answer;   // SETRSP
    int error = 0;          // errno of a failed write, else 0
  };

  FakeDeviceTransport() = default;
  ~FakeDeviceTransport() override;
  FakeDeviceTransport(const FakeDeviceTransport&) = delete;
  FakeDeviceTransport& operator=(const FakeDeviceTransport&) = delete;

  int Open() override;
  ssize_t Write(int handle, DeviceCommand* command) override;
  int Close(int handle) override;

  // Opens fail with `error` (0: they succeed again).
  void FailOpen(int error);
  // The next `times` commands with this word (times < 0: all of them) fail:
  // the write with errno `error` when it is not 0, else with the result `result`.
  void Fail(uint32_t command, int error, int32_t result, int times = -1);
  // Queues an event for the next GETACT; false when its descriptor could
  // not be copied.
  bool PushEvent(const Event& event);
  // Descriptors handed to fetches so far.
  size_t DescriptorsHanded() const;

  std::vector<Sent> Log() const;
  uint32_t Mode() const;
  uint32_t Flags() const;
  uint32_t CacheSetting() const;
  uint32_t FlushCount() const;
  bool Exempt(int handle) const;
  size_t OpenHandles() const;
  // Waits until `count` GETACT calls are blocked.
  bool WaitForBlockedReaders(int count, std::chrono::milliseconds timeout);

 private:
  struct Fault {
    int error = 0;
    int32_t result = 0;
    int times = 0;
  };
  struct Delivered {
    uint32_t token2 = 0;
    uint32_t token3 = 0;
  };
  bool TakeFault(uint32_t command, Fault* fault);
  ssize_t GetAct(std::unique_lock<std::mutex>& lock, int handle, GetActRequest* request);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> handles_;
  std::set<int> exempt_;
  std::map<uint32_t, Fault> faults_;
  int openError_ = 0;
  std::deque<Event> events_;
  std::map<uint32_t, Delivered> delivered_;  // by token 1
  std::vector<Sent> log_;
  uint32_t mode_ = kEgDisable;
  uint32_t flags_ = 0;
  uint32_t cache_ = 0;
  uint32_t flushes_ = 0;
  uint32_t serial_ = 0;
  uint64_t unloads_ = 0;
  int blocked_ = 0;
  size_t handedDescriptors_ = 0;
};

}  // namespace kor::dev
