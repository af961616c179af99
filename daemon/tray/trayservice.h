// The tray status service (service id 2, version 0): the requests of the
// tray socket's clients and the payloads of its replies and broadcasts.
// Every payload integer is a big-endian u32.
//
//   request  1 status        -> 2: state, 1, update allowed, show icon
//   request  4 versions      -> 5: product, engine and definitions texts, date
//   request  6 scan status   -> 7: status
//   request  8 update        (no reply; an event and, when allowed, the update)
//   request  9 check defs    -> 9: the check's result
//   request 10/12/14 start, stop, query the command scan -> 11/13/15:
//                               result, scan id, status, files scanned
//   broadcast 3: time and ten texts (u32 length with NUL, text, NUL)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/service/msglayer.h"

class TrayIPCManager;
class TrayIPCConnection;

namespace tray {

inline constexpr int32_t kServiceId = 2;
inline constexpr int32_t kVersion = 0;

enum Opcode : uint32_t {
  kStatusRequest = 1,
  kStatus = 2,
  kNotification = 3,
  kVersionRequest = 4,
  kVersions = 5,
  kScanStatusRequest = 6,
  kScanStatus = 7,
  kUpdateRequest = 8,
  kDefsCheck = 9,
  kStartCommandScan = 10,
  kStartCommandScanReply = 11,
  kStopCommandScan = 12,
  kStopCommandScanReply = 13,
  kQueryCommandScan = 14,
  kQueryCommandScanReply = 15,
};

// Result of a command-scan request from a peer other than root
// (ERROR_ACCESS_DENIED).
inline constexpr uint32_t kAccessDenied = 5;
// Result of a definitions check whose request could not be recorded
// (ERROR_FUNCTION_FAILED).
inline constexpr uint32_t kCheckNoMemory = 1627;

// The ten texts of a notification, in the order they are sent.
inline constexpr size_t kNotificationTexts = 10;
inline constexpr size_t kNotificationUser = 6;  // index of the User text

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words);
// Payload 3; empty when it cannot be built.
std::vector<uint8_t> NotificationPayload(uint32_t time, const std::vector<std::string>& texts);

}  // namespace tray

class TrayStatusService : public MessageService {
 public:
  TrayStatusService(TrayIPCConnection* connection, TrayIPCManager* manager)
      : connection_(connection), manager_(manager) {}
  int32_t GetServiceId() const override { return tray::kServiceId; }
  int32_t GetVersion() const override { return tray::kVersion; }
  // Runs on the worker thread with the tray mutex held.
  void OnMessage(const Message& message) override;
  void OnMessageSent(const Message&) override {}
  void OnSendError(const Message&, int32_t) override {}
  void OnDisconnect() override {}

 private:
  TrayIPCConnection* connection_;
  TrayIPCManager* manager_;
};
