#include "config/korcfgd/devicelink.h"

namespace {

// No device transport: every attempt fails silently and the service keeps
// running unregistered, trying again at the next occasion.
class AbsentDevice : public DeviceLink {
 public:
  bool Register() override { return false; }
  void Close() override {}
};

}  // namespace

std::unique_ptr<DeviceLink> MakeDeviceLink() { return std::make_unique<AbsentDevice>(); }
