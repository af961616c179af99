/*
 * Builds big-endian payloads and answers the requests of tray clients. A message must pass the
 * version and length checks before its opcode is read and picks the branch. Status, version and
 * scan-status requests are answered at once with Send under the request's own id, while update,
 * definitions-check and command-scan requests are handed to the manager. The tray mutex held by
 * the caller keeps the manager's values steady while a reply is built.
 */
#include "daemon/tray/trayservice.h"

#include <new>

#include "daemon/tray/trayconnection.h"
#include "daemon/tray/traymanager.h"

namespace tray {

// Words({7, 9}) gives the eight bytes 00 00 00 07 00 00 00 09.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t at = 0;
  for (uint32_t w : words) {
    WriteBe32(&out[at], w);
    at += 4;
  }
  return out;
}

// The size is summed first and the second loop relies on it, so both must count alike: 8 bytes of
// opcode and time, then 4 + length + 1 for each text. Texts missing from the list are sent as
// empty ones of five bytes, so an empty list gives 8 + 10 * 5 = 58 bytes; entries past the tenth
// are ignored.
std::vector<uint8_t> NotificationPayload(uint32_t time, const std::vector<std::string>& texts) {
  size_t size = 8;
  for (size_t i = 0; i < kNotificationTexts; ++i) size += 4 + (i < texts.size() ? texts[i].size() : 0) + 1;
  if (size > static_cast<size_t>(TrayIPCConnection::kPayloadLimit)) return {};
  std::vector<uint8_t> out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return {};
  }
  WriteBe32(&out[0], kNotification);
  WriteBe32(&out[4], time);
  size_t at = 8;
  for (size_t i = 0; i < kNotificationTexts; ++i) {
    const std::string empty;
    const std::string& text = i < texts.size() ? texts[i] : empty;
    WriteBe32(&out[at], static_cast<uint32_t>(text.size() + 1));
    at += 4;
    for (char c : text) out[at++] = static_cast<uint8_t>(c);
    out[at++] = 0;
  }
  return out;
}

}  // namespace tray

void TrayStatusService::OnMessage(const Message& message) {
  if (message.version != tray::kVersion) {
    manager_->Trace("TrayIPC: received message with incorrect version: got %d, expected %d\n",
                    static_cast<int>(message.version), tray::kVersion);
    return;
  }
  if (message.payloadLength < 4) {
    manager_->Trace("TrayIPC: received a message too short to contain an opcode\n");
    return;
  }
  const uint32_t opcode = ReadBe32(message.payload());
  const uint32_t id = message.requestId;
  switch (opcode) {
    case tray::kStatusRequest: {
      const std::vector<uint8_t> payload = manager_->StatusPayload();
      if (connection_->Send(id, payload.data(), int32_t(payload.size())) != 0)
        manager_->Trace("TrayIPC: failed to send status response to client\n");
      break;
    }
    case tray::kVersionRequest: {
      uint32_t size = 0;
      // Without a buffer this call only stores the size needed. The second call fits a buffer of
      // exactly that size because the mutex stays held across both.
      manager_->FillVersionPayload(nullptr, &size);
      std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
      if (!buffer) break;
      manager_->FillVersionPayload(buffer.get(), &size);
      if (connection_->Send(id, buffer.get(), int32_t(size)) != 0)
        manager_->Trace("TrayIPC: failed to send version response to client\n");
      break;
    }
    case tray::kScanStatusRequest: {
      const std::vector<uint8_t> payload = tray::Words({tray::kScanStatus, manager_->scanStatus_});
      if (connection_->Send(id, payload.data(), int32_t(payload.size())) != 0)
        manager_->Trace("TrayIPC: failed to send scan status response to client\n");
      break;
    }
    case tray::kUpdateRequest:
      manager_->RequestUpdate(connection_);
      break;
    case tray::kDefsCheck:
      manager_->RequestDefsCheck(connection_, id);
      break;
    case tray::kStartCommandScan:
    case tray::kStopCommandScan:
    case tray::kQueryCommandScan:
      manager_->RequestCommand(connection_, id, opcode);
      break;
    default:
      manager_->Trace("TrayIPC: received message with unexpected opcode: %d\n", static_cast<int>(opcode));
      break;
  }
}
