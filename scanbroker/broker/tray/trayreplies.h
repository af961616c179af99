// The reply handlers the scan broker registers on the scanning daemon's
// tray socket (service 2, version 0): one for the command scan exchanges
// (replies 11, 13, 15: result, scan id, scan status, scanned files) and one
// for the status exchange (kind 2: the protection state). Each lives for one
// exchange and ends it by disconnecting its manager once its reply came.
#pragma once

#include <cstdint>

#include "base/service/ipcclient.h"

namespace sb {
inline constexpr uint32_t kTrayUnreachable = 0x20000000u;
}

class CCommandScanListenerMessageService : public MessageServiceAdapter {
 public:
  explicit CCommandScanListenerMessageService(SimpleIPCManager* manager)
      : MessageServiceAdapter(2, 0), manager_(manager) {}
  void OnMessage(const Message& message) override;

  uint32_t result = sb::kTrayUnreachable;
  uint32_t scanId = 0;
  uint32_t scanStatus = 0;
  uint32_t scannedFiles = 0;
  bool replied = false;

 private:
  SimpleIPCManager* manager_;
};

class EverGuardStatusListenerMessageService : public StatusListenerMessageService {
 public:
  explicit EverGuardStatusListenerMessageService(SimpleIPCManager* manager) : manager_(manager) {}
  void OnStatus(uint32_t requestId, const uint8_t* data, int32_t length) override;

  uint32_t protectionState = 0;
  bool replied = false;

 private:
  SimpleIPCManager* manager_;
};
