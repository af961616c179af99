// The locale's character set and the conversions between text in the
// locale's multibyte encoding and UTF-8, the encoding the configuration
// service stores.
#pragma once

#include <cstddef>
#include <vector>

// True when the locale's character set (CODESET) is "UTF-8", compared
// without regard to case; asked again at every call.
bool IsUtf8Locale();

// Converts `length` bytes of `text` (-1: up to its zero byte) into `out`,
// which then ends with one zero byte counted in its size. Conversion stops at
// the first zero byte of the text. When a step fails, the non-strict form
// copies the input bytes unchanged (plus the zero byte) and succeeds; the
// strict form returns false.
//
// Locale multibyte text to UTF-8, through wide characters.
bool ConvertLocaleToUtf8(const char* text, ptrdiff_t length, std::vector<char>& out, bool strict);
// UTF-8 (well-formed by RFC 3629) to locale multibyte text.
bool ConvertUtf8ToLocale(const char* text, ptrdiff_t length, std::vector<char>& out, bool strict);

namespace kor::charset_detail {

// Well-formed UTF-8 to code points (stops at a zero byte); false for a
// truncated, overlong or surrogate sequence, a value above U+10FFFF or a byte
// no sequence starts with.
bool DecodeUtf8(const char* text, size_t length, std::vector<wchar_t>& out);
// Code points to UTF-8; false for a surrogate or a value above U+10FFFF.
bool EncodeUtf8(const wchar_t* text, size_t count, std::vector<char>& out);

}  // namespace kor::charset_detail
