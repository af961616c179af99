/*
 * Ties the registration to the object's lifetime; a handle of -1 means none, so nothing is closed.
 */
#include "orbd/core/deviceregistration.h"

#include "base/device/devtransport.h"

namespace orb {

DeviceRegistration::DeviceRegistration() {
  if (kor::dev::ExemptCurrentProcess(&handle_) != 0) handle_ = -1;
}

DeviceRegistration::~DeviceRegistration() {
  if (handle_ >= 0) kor::dev::DeviceTransportClose(handle_);
}

}  // namespace orb
