// The service's registration with the real-time protection device, which
// exempts the service's own file writes (the database saves) from
// interception. The registration command is 0xc0015904 with a 32-bit
// argument of 0; once accepted, the device descriptor stays open.
//
// The device transport that carries device commands is not part of this
// build yet, so the service runs unregistered, as it does on a machine
// without the device; a transport plugs in by implementing DeviceLink.
#pragma once

#include <memory>

class DeviceLink {
 public:
  static constexpr unsigned kRegisterCommand = 0xc0015904u;

  virtual ~DeviceLink() = default;
  // Sends the registration command; true when the device accepted it and
  // the link is now held open.
  virtual bool Register() = 0;
  // Gives up the registration (closes the device).
  virtual void Close() = 0;
};

// The link the service uses in production.
std::unique_ptr<DeviceLink> MakeDeviceLink();
