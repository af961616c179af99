/*
 * Keeps an accepted registration as an open descriptor in handle_, with -1 for none, so a repeated
 * Register sends nothing and a repeated Close does nothing.
 */
#include "config/korcfgd/devicelink.h"

#include "base/device/devtransport.h"

namespace {

class TransportLink : public DeviceLink {
 public:
  bool Register() override {
    if (handle_ >= 0) return true;
    return kor::dev::ExemptCurrentProcess(&handle_) == 0;
  }
  void Close() override {
    if (handle_ >= 0) kor::dev::DeviceTransportClose(handle_);
    handle_ = -1;
  }

 private:
  int handle_ = -1;
};

}  // namespace

std::unique_ptr<DeviceLink> MakeDeviceLink() { return std::make_unique<TransportLink>(); }
