// The payloads of the tray socket as one line of text each, for trayctl.
#pragma once

#include <cstdint>
#include <string>

// "" when the payload is not one of the replies or broadcasts (2, 3, 5, 7,
// 9, 11, 13, 15) or is too short for its fields.
std::string DescribeTrayPayload(const uint8_t* payload, int32_t length);
