/*
 * Converts text in two ways: through the C library's current locale, and between UTF-32 and UTF-8
 * with coding of its own that ignores the locale. Both work in two passes, a measuring call with a
 * null buffer and then a filling call with storage of that size. The string wrappers at the end
 * drive the pointer converters this way and replace the caller's string just after both passes
 * succeed, so a failure leaves it as it was. The locale pair logs its failures and shows wide text
 * through the UTF-8 path.
 */
#include "src/cx_util/stringconvert.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "src/cx_util/debuglog.h"

namespace cx::Util {

namespace {
constexpr const char* kSource = "src/cx_util/cxutil_stringconvert";

// How a wide text that cannot be converted is shown in the failure line.
std::string Printable(const std::wstring& in) {
  // Goes through UTF-8 and not the locale, since the locale has just failed on this text.
  // WideToUTF8 does not log, so a second failure cannot loop back here.
  std::string out;
  if (WideToUTF8(in, out) != 0) return "(unprintable)";
  return out;
}
}  // namespace

bool WideToNarrow(const std::wstring& in, std::string& out) {
  size_t n = wcstombs(nullptr, in.c_str(), 0);
  if (n == static_cast<size_t>(-1)) {
    CX_LOG_AT(kSource, 40, 2, "Failed unicode conversion of %s", Printable(in).c_str());
    return false;
  }
  if (n == 0) {
    out.clear();
    return true;
  }
  // n leaves out the terminator, so the buffer has no room for one and the text is taken by
  // length. A second result other than n counts as failure.
  std::vector<char> buffer(n);
  if (wcstombs(buffer.data(), in.c_str(), n) != n) {
    CX_LOG_AT(kSource, 59, 2, "Failed unicode conversion of %s", Printable(in).c_str());
    return false;
  }
  out.assign(buffer.data(), n);
  return true;
}

bool NarrowToWide(const std::string& in, std::wstring& out) {
  size_t n = mbstowcs(nullptr, in.c_str(), 0);
  if (n == static_cast<size_t>(-1)) {
    CX_LOG_AT(kSource, 86, 2, "Failed unicode conversion of %s", in.c_str());
    return false;
  }
  if (n == 0) {
    out.clear();
    return true;
  }
  std::vector<wchar_t> buffer(n);
  if (mbstowcs(buffer.data(), in.c_str(), n) != n) {
    CX_LOG_AT(kSource, 101, 2, "Failed unicode conversion of %s", in.c_str());
    return false;
  }
  out.assign(buffer.data(), n);
  return true;
}

namespace {
size_t Utf8Length(uint32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c <= 0xFFFF) return 3;
  if (c <= 0x1FFFFF) return 4;
  if (c <= 0x3FFFFFF) return 5;
  return 6;
}
}  // namespace

int ConvertUTF32ToUTF8(char* buffer, const wchar_t* source, size_t* size) {
  if (!source || !size) return kConvertNullArgument;
  if (!buffer) {
    // Starts at 1 for the NUL: "abc" measures 4. An out-of-range character adds nothing, but the
    // walk goes on, so *size still covers the rest while the code reports the error.
    size_t total = 1;
    int code = kConvertOk;
    for (const wchar_t* p = source; *p; ++p) {
      uint32_t c = static_cast<uint32_t>(*p);
      if (c > 0x7FFFFFFE) {
        code = kConvertOutOfRange;
        continue;
      }
      total += Utf8Length(c);
    }
    *size = total;
    return code;
  }
  // Lead-byte marks indexed by sequence length, 1 to 6; entry 0 is a filler.
  static const uint8_t kLead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  size_t capacity = *size;
  if (capacity == 0) return kConvertTooSmall;
  size_t used = 0;
  for (const wchar_t* p = source; *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c > 0x7FFFFFFE) continue;  // callers measure first
    size_t len = Utf8Length(c);
    // Keeps one byte free for the NUL. With capacity 3, "abc" stores a and b, then 2 + 1 + 1
    // exceeds 3, so the result is "ab" with *size 3.
    if (used + len + 1 > capacity) {
      buffer[used] = '\0';
      *size = used + 1;
      return kConvertTooSmall;
    }
    // Fills from the last byte back, six bits at a time, until c holds just the lead byte's bits.
    // 0xE9 has length 2: the last byte is 0x80 | 0x29 = 0xA9, and the remaining 3 gives 0xC0 | 3 =
    // 0xC3.
    for (size_t i = len - 1; i > 0; --i) {
      buffer[used + i] = static_cast<char>(0x80 | (c & 0x3F));
      c >>= 6;
    }
    buffer[used] = static_cast<char>(kLead[len] | c);
    used += len;
  }
  buffer[used] = '\0';
  *size = used + 1;
  return kConvertOk;
}

namespace {
// Continuation bytes that follow a lead byte.
size_t Trailing(uint8_t b) {
  if (b >= 0xC0 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF7) return 3;
  if (b >= 0xF8 && b <= 0xFB) return 4;
  if (b >= 0xFC) return 5;
  return 0;
}
}  // namespace

int ConvertUTF8ToUTF32(wchar_t* buffer, const char* source, size_t* size) {
  if (!source || !size) return kConvertNullArgument;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source);
  size_t count = 0;
  // Checks the whole source before a character is written, so the filling loop below can read
  // continuation bytes without testing them again.
  for (size_t i = 0; s[i];) {
    size_t t = Trailing(s[i]);
    for (size_t k = 1; k <= t; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {  // the NUL ends the walk here too
        *size = 0;
        return kConvertMalformed;
      }
    }
    i += t + 1;
    ++count;
  }
  ++count;
  if (!buffer) {
    *size = count;
    return kConvertOk;
  }
  if (*size < count) return kConvertTooSmall;
  // Payload bits of the lead byte, indexed by the number of trailing bytes, not by length as kLead
  // is. For C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  static const uint8_t kMask[6] = {0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  size_t out = 0;
  for (size_t i = 0; s[i];) {
    size_t t = Trailing(s[i]);
    uint32_t c = t == 0 ? s[i] : (s[i] & kMask[t]);
    for (size_t k = 1; k <= t; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    buffer[out++] = static_cast<wchar_t>(c);
    i += t + 1;
  }
  buffer[out] = 0;
  *size = count;
  return kConvertOk;
}

int WideToUTF8(const std::wstring& in, std::string& out) {
  try {
    size_t n = 0;
    int code = ConvertUTF32ToUTF8(nullptr, in.c_str(), &n);
    if (code != kConvertOk) return code;
    std::string result(n, '\0');
    code = ConvertUTF32ToUTF8(result.data(), in.c_str(), &n);
    if (code != kConvertOk) return code;
    // n counts the NUL the converter wrote; the string keeps its own, so that one is cut off.
    result.resize(n - 1);
    out.swap(result);
    return kConvertOk;
  } catch (const std::bad_alloc&) {
    return kConvertNoMemory;
  }
}

int UTF8ToWide(const std::string& in, std::wstring& out) {
  try {
    size_t n = 0;
    int code = ConvertUTF8ToUTF32(nullptr, in.c_str(), &n);
    if (code != kConvertOk) return code;
    std::wstring result(n, L'\0');
    code = ConvertUTF8ToUTF32(result.data(), in.c_str(), &n);
    if (code != kConvertOk) return code;
    result.resize(n - 1);
    out.swap(result);
    return kConvertOk;
  } catch (const std::bad_alloc&) {
    return kConvertNoMemory;
  }
}

}  // namespace cx::Util
