/*
 * Decodes the daemon's big-endian replies into handler fields, then disconnects to end the
 * caller's exchange.
 */
#include "scanbroker/broker/tray/trayreplies.h"

void CCommandScanListenerMessageService::OnMessage(const Message& message) {
  // A message of another version, length or code is skipped, leaving the exchange open and the
  // preset failure in result.
  if (message.version != GetVersion() || message.payloadLength != 20 || !message.payload()) return;
  const uint8_t* words = message.payload();
  const uint32_t code = ReadBe32(words);
  if (code != 11 && code != 13 && code != 15) return;
  result = ReadBe32(words + 4);
  scanId = ReadBe32(words + 8);
  scanStatus = ReadBe32(words + 12);
  scannedFiles = ReadBe32(words + 16);
  replied = true;
  if (manager_) manager_->Disconnect();
}

void EverGuardStatusListenerMessageService::OnStatus(uint32_t, const uint8_t* data, int32_t length) {
  if (replied || !data || length < 4) return;
  protectionState = ReadBe32(data);
  replied = true;
  if (manager_) manager_->Disconnect();
}
