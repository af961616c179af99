// Member names of ACE archives: stored bytes of a DOS code page with '\'
// as the separator, turned into the UTF-8 name the host sees. Bytes 0x01
// to 0x1F are the code page's graphic characters, 0x20 to 0x7F themselves
// and 0x80 to 0xFF code page 850.
//
// The names are wanted in Normalization Form C; every character of this
// table is a starter that neither decomposes nor composes with another of
// the table, so the normalization leaves them as they are and no Unicode
// data is carried (the tests check it against Python's unicodedata).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KorACE {

// Stored names are taken up to this many bytes...
inline constexpr size_t kStoredNameLimit = 320;
// ...and converted up to this many.
inline constexpr size_t kConvertedBytesLimit = 319;
// No character is added once the UTF-8 name is longer than this.
inline constexpr size_t kUtf8Stop = 313;

// The Unicode value of a stored byte.
uint32_t AceCodePoint(uint8_t byte);

// The UTF-8 name of a stored name of `length` bytes: '\' and '/' become
// '/', a byte 0 ends it.
std::string AceConvertName(const uint8_t* stored, size_t length);

}  // namespace KorACE
