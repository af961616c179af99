/*
 * Text passes between the locale's multibyte encoding and UTF-8 through a vector of wide
 * characters. The C library handles the locale side of each conversion, and the two functions in
 * kor::charset_detail handle the UTF-8 side. A step that fails hands the original input to
 * Unconverted, which turns it into a raw copy or a refusal. Results depend on the locale in force
 * at the time of the call.
 */
#include "base/text/charset.h"

#include <langinfo.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kor::charset_detail {

// The lead byte fixes how many continuation bytes follow and the smallest value that length may
// encode; each continuation byte then adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends
// as 0x20AC. After a failure `out` still holds the characters decoded before the bad sequence.
bool DecodeUtf8(const char* text, size_t length, std::vector<wchar_t>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length && p[i] != 0) {
    unsigned char lead = p[i];
    uint32_t code;
    size_t extra;
    uint32_t minimum;
    if (lead < 0x80) {
      code = lead;
      extra = 0;
      minimum = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code = lead & 0x1Fu;
      extra = 1;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0Fu;
      extra = 2;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code = lead & 0x07u;
      extra = 3;
      minimum = 0x10000;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read; i is below length here, so the subtraction
    // cannot wrap.
    if (extra > length - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char c = p[i + k];
      if ((c & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (c & 0x3Fu);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    out.push_back(static_cast<wchar_t>(code));
    i += extra + 1;
  }
  return true;
}

bool EncodeUtf8(const wchar_t* text, size_t count, std::vector<char>& out) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    // A negative wchar_t becomes a huge unsigned value here, so the upper limit refuses it too.
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace kor::charset_detail

namespace {

size_t InputLength(const char* text, ptrdiff_t length) {
  if (!text) return 0;
  return length < 0 ? strlen(text) : static_cast<size_t>(length);
}

bool Unconverted(const char* text, size_t length, std::vector<char>& out, bool strict) {
  // Drops whatever a failed encoding step left behind, so a strict refusal returns an empty
  // vector.
  out.clear();
  if (strict) return false;
  if (length) out.assign(text, text + length);
  out.push_back('\0');
  return true;
}

}  // namespace

bool IsUtf8Locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && strcasecmp(codeset, "UTF-8") == 0;
}

bool ConvertLocaleToUtf8(const char* text, ptrdiff_t length, std::vector<char>& out, bool strict) {
  size_t n = InputLength(text, length);
  // The copy supplies the terminator mbstowcs needs, since a text given with a length may have
  // none.
  std::string input(text ? text : "", n);
  size_t count = mbstowcs(nullptr, input.c_str(), 0);
  if (count == static_cast<size_t>(-1)) return Unconverted(text, n, out, strict);
  std::vector<wchar_t> wide(count + 1);
  mbstowcs(wide.data(), input.c_str(), count + 1);
  if (!kor::charset_detail::EncodeUtf8(wide.data(), count, out)) return Unconverted(text, n, out, strict);
  out.push_back('\0');
  return true;
}

bool ConvertUtf8ToLocale(const char* text, ptrdiff_t length, std::vector<char>& out, bool strict) {
  size_t n = InputLength(text, length);
  std::vector<wchar_t> wide;
  if (!kor::charset_detail::DecodeUtf8(text ? text : "", n, wide)) return Unconverted(text, n, out, strict);
  // DecodeUtf8 adds no terminator, and wcstombs would read past the vector without one.
  wide.push_back(L'\0');
  size_t bytes = wcstombs(nullptr, wide.data(), 0);
  if (bytes == static_cast<size_t>(-1)) return Unconverted(text, n, out, strict);
  out.assign(bytes + 1, '\0');
  wcstombs(out.data(), wide.data(), bytes + 1);
  return true;
}
