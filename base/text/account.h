// The account record: the user on whose behalf a file was accessed or a scan
// runs. It crosses process and file boundaries (event records, quarantine
// headers), so its 256-byte layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

// Marker of a record that holds names as text; any other marker identifies an
// account to be looked up (0 is the daemon's own identity).
inline constexpr int32_t kSidTextForm = -1;

// Bytes of the text: at most 251 characters and a zero byte.
inline constexpr size_t kSidTextSize = 252;
// Size tag of the whole record.
inline constexpr size_t kSidRecordSize = 256;

// In the text: user name, kSidDomainSeparator, domain name, and optionally
// kSidExtraSeparator followed by further text.
inline constexpr char kSidDomainSeparator = '\x01';
inline constexpr char kSidExtraSeparator = '\x02';

// Buffers for names taken from a record: user and domain at most 47
// characters, the further text at most 256.
inline constexpr size_t kSidNameBufferSize = 48;
inline constexpr size_t kSidExtraBufferSize = 257;

#pragma pack(push, 1)
struct Sid {
  int32_t marker;            // offset 0
  char text[kSidTextSize];   // offset 4
};
#pragma pack(pop)

static_assert(sizeof(Sid) == kSidRecordSize, "the account record is 256 bytes");
static_assert(offsetof(Sid, marker) == 0, "marker at offset 0");
static_assert(offsetof(Sid, text) == 4, "text at offset 4");

// The name other subsystems use for the same record.
using UserIdentity = Sid;
