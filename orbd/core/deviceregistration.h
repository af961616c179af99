// Keeps orbd registered with the real-time protection device (exempt from
// interception) while it runs: made after daemonising, destroyed on the way
// out. A failed registration is silent.
#pragma once

namespace orb {

class DeviceRegistration {
 public:
  DeviceRegistration();
  ~DeviceRegistration();
  DeviceRegistration(const DeviceRegistration&) = delete;
  DeviceRegistration& operator=(const DeviceRegistration&) = delete;
  int handle() const { return handle_; }

 private:
  int handle_ = -1;
};

}  // namespace orb
