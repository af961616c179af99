// Names of the RAR library: wide strings (32-bit characters) converted at
// the edges: from the UTF-8, 16-bit and local forms archives store, to
// UTF-8 for the names handed to the decomposer; and the safe part of an
// archive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace DecRarEngine {

// Longest name kept, in characters.
inline constexpr size_t kNameChars = 2048;

// Local multibyte encoding to wide. Undecodable bytes 0x80..0xFF become
// 0xE000 + byte after one 0xFFFE marker; an undecodable byte below 0x80
// ends the conversion with false.
bool WideFromLocal(const char* text, size_t length, std::wstring* out);
// UTF-8 to wide; false (output ended) at an invalid sequence; characters
// of 0x110000 or more are skipped and mark failure.
bool WideFromUtf8(const char* text, size_t length, std::wstring* out);
// Wide to UTF-8 into size bytes with the terminator. A character that does
// not fit ends the output, so the output is never cut inside a character.
// Surrogate pairs are combined; characters above 0x1FFFFF are skipped. The
// raw-byte characters of WideFromLocal become their bytes again.
size_t Utf8FromWide(const std::wstring& text, char* out, size_t size);
std::string Utf8FromWide(const std::wstring& text, size_t maxBytes);

// Decodes the encoded wide form of a RAR 1.5 to 4.x name: narrow is the
// name up to its zero byte, encoded the bytes after it.
std::wstring DecodeUnicodeName(const uint8_t* narrow, size_t narrowLength, const uint8_t* encoded,
                               size_t encodedLength);

// The part of an archive path that may be used below a directory of ours.
std::wstring SafePath(const std::wstring& name);

}  // namespace DecRarEngine
