// The in-process fake device, able to report a forged path length on the
// next fetch (the fake itself always reports a sane one).
#pragma once

#include <atomic>
#include <climits>

#include "base/devtransport_fake.h"

class ForgingFakeDevice : public kor::dev::FakeDeviceTransport {
 public:
  // The next successful GETACT reports `length` as its path length.
  void ForgeNextLength(int32_t length) { forged_ = length; }

  ssize_t Write(int handle, kor::dev::DeviceCommand* command) override {
    ssize_t n = FakeDeviceTransport::Write(handle, command);
    if (n >= 0 && command->command == kor::dev::kGetAct) {
      int64_t length = forged_.exchange(kNone);
      if (length != kNone) static_cast<kor::dev::GetActRequest*>(command->argument)->pathLength = static_cast<int32_t>(length);
    }
    return n;
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<int64_t> forged_{kNone};
};
