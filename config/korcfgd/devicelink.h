// The service's registration with the real-time protection device, which
// exempts the service's own file writes (the database saves) from
// interception: the command EXEMPT_PROC (0xc0015904) with a 32-bit argument
// of 0, sent through the process-wide device transport. Once the device has
// accepted it, the descriptor stays open for as long as the exemption must
// last. Without a device (neither "/dev/koreg" nor the device service) every
// attempt fails silently and the service runs unregistered.
#pragma once

#include <memory>

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // Sends the registration; true when the device accepted it and the
  // descriptor is now held open.
  virtual bool Register() = 0;
  // Gives up the registration (closes the descriptor).
  virtual void Close() = 0;
};

// The link through the process-wide device transport.
std::unique_ptr<DeviceLink> MakeDeviceLink();
