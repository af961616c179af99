// The payloads of the tray socket as one line of text each, for trayctl:
// each code with its meaning beside it.
#pragma once

#include <cstdint>
#include <string>

// "" when the payload is not one of the replies or broadcasts (2, 3, 5, 7,
// 9, 11, 13, 15) or is too short for its fields.
std::string DescribeTrayPayload(const uint8_t* payload, int32_t length);

// The meanings of the codes the replies carry.
const char* ProtectionStateText(uint32_t state);
const char* ScanStatusText(uint32_t status);
// A result code of wardend (or the registry error it passed on) in words.
std::string DaemonResultText(uint32_t code);
// The result of a definitions check in words.
const char* CheckResultText(int32_t result);

// Whether the reply in this payload reports a failure (a command-scan reply
// with a non-zero result, a failed definitions check).
bool TrayReplyFailed(const uint8_t* payload, int32_t length);
