// Test helpers of the device layer and the event loop: the in-process fake
// device, able to report a forged path length on the next fetch (the fake
// itself always reports a sane one), and a capture of the debug output.
#pragma once

#include <atomic>
#include <climits>
#include <string>

#include "base/device/devtransport_fake.h"
#include "testkit/scratchdir.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/onaccess/device.h"
#include "testkit/process.h"

// The debug log of the test with Print, Logging and the category "EG" on.
class DebugOutput {
 public:
  DebugOutput() {
    SetDebugLogDirectory(dir_.path().c_str());
    SetDebugFlags({kDebugPrint | kDebugLogging, kDebugEgTag});
  }
  ~DebugOutput() {
    SetDebugFlags({});
    DebugLogFile[0] = 0;
  }
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  std::string Text() const {
    std::string log = dir_ / "qvdebug.log";
    return testkit::FileExists(log) ? testkit::ReadFile(log) : "";
  }
  void Clear() { testkit::WriteFile(dir_ / "qvdebug.log", ""); }

 private:
  testkit::ScratchDir dir_;
};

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
