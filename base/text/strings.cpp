/*
 * Narrow text is handled here in three ways: byte by byte, character by character through
 * CharLength and CharNext, or as a whole through wide copies from MbsToWcsDup and WcsToMbsDup.
 * Case conversion and comparison of multibyte text take the wide route, while the _mbs search
 * functions step through the original bytes so that they can return positions in it. The
 * formatting functions share BoundedFormat, and the number functions share FormatDigits. Whatever
 * reads multibyte characters follows the current locale, so a position or length found under one
 * locale may not hold under another.
 */
#include "base/text/strings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

namespace {

// The wide and narrow copies come from malloc or strndup, so the smart pointers must release them
// with free() and not with delete.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using WidePtr = std::unique_ptr<wchar_t, FreeDeleter>;
using NarrowPtr = std::unique_ptr<char, FreeDeleter>;

constexpr size_t kInvalid = static_cast<size_t>(-1);

// Length of the multibyte character at `p` as the single-character
// conversion reports it: 0 at the terminator, kInvalid for an invalid or
// incomplete sequence. Never looks past the terminator.
size_t CharLength(const char* p) {
  // Limits mbrtowc to the bytes before the terminator, at most one character's worth. A sequence
  // cut short by the end of the text is then reported as incomplete, not read further.
  size_t available = strnlen(p, MB_CUR_MAX);
  if (available == 0) return 0;
  // A fresh state for each call keeps a failed or partial character from affecting the next one.
  mbstate_t state{};
  size_t n = mbrtowc(nullptr, p, available, &state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) return kInvalid;
  return n;
}

// The return value is the formatter's count and not the stored length: "12345" into a buffer of 4
// stores "123" and returns 5. A caller detects a cut by comparing the result with the size.
int BoundedFormat(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  if (!format) {
    buffer[0] = '\0';
    return 0;
  }
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) buffer[0] = '\0';
  buffer[size - 1] = '\0';
  return n;
}

// Digits are produced lowest first behind the optional sign and then reversed in place. For 26 in
// radix 16 the loop writes "a1", which becomes "1a". The do-while form makes zero come out as "0".
// No size is passed, so the caller must provide enough room.
char* FormatDigits(unsigned long magnitude, bool negative, char* buffer, int radix) {
  if (!buffer) return buffer;
  if (radix < 2 || radix > 36) {
    buffer[0] = '\0';
    return buffer;
  }
  char* p = buffer;
  if (negative) *p++ = '-';
  char* digits = p;
  unsigned long base = static_cast<unsigned long>(radix);
  do {
    unsigned long d = magnitude % base;
    *p++ = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    magnitude /= base;
  } while (magnitude != 0);
  *p = '\0';
  // Starts at `digits` and not at `buffer`, so the minus sign stays in front.
  std::reverse(digits, p);
  return buffer;
}

char* SignedDigits(long value, char* buffer, int radix) {
  // Negating in unsigned arithmetic also works for the smallest long, whose magnitude does not fit
  // in a long.
  unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  return FormatDigits(magnitude, value < 0 && radix == 10, buffer, radix);
}

// Case conversion through wide characters, written back without ever
// growing the text.
char* MbsConvertCase(char* text, bool upper) {
  if (!text) return nullptr;
  WidePtr wide(MbsToWcsDup(text));
  if (!wide) return nullptr;
  for (wchar_t* w = wide.get(); *w; ++w) {
    *w = static_cast<wchar_t>(upper ? towupper(static_cast<wint_t>(*w)) : towlower(static_cast<wint_t>(*w)));
  }
  NarrowPtr converted(WcsToMbsDup(wide.get()));
  if (!converted) return nullptr;
  // Measured before the text is overwritten, because the converted form can need more bytes than
  // the original. Writing stays within these bytes plus the existing terminator.
  size_t limit = strlen(text);
  size_t out = 0;
  for (const char* p = converted.get(); *p;) {
    size_t len = CharLength(p);
    if (len == kInvalid) len = 1;
    // A character is copied whole or not at all, so the cut never leaves part of a sequence at the
    // end.
    if (out + len > limit) break;
    memcpy(text + out, p, len);
    out += len;
    p += len;
  }
  text[out] = '\0';
  return text;
}

// Null sorts before any text, and two nulls are equal.
int CompareNull(const char* a, const char* b) {
  if (a == b) return 0;
  return a ? 1 : -1;
}

int CompareText(const char* a, const char* b, bool ignoreCase) {
  if (!a || !b) return CompareNull(a, b);
  // Text the locale cannot read has no characters to compare: its bytes are.
  if (MbsCharCount(a) == kInvalid || MbsCharCount(b) == kInvalid) {
    return ignoreCase ? strcasecmp(a, b) : strcmp(a, b);
  }
  WidePtr wa(MbsToWcsDup(a));
  WidePtr wb(MbsToWcsDup(b));
  // Both texts have passed the validity check above, so a null copy here means the allocation
  // failed.
  if (!wa || !wb) return 0;
  // The order follows wide character values, not the locale's collation rules.
  return ignoreCase ? wcscasecmp(wa.get(), wb.get()) : wcscmp(wa.get(), wb.get());
}

// The limit counts bytes, so the cut can split a character. With n = 1 in a UTF-8 locale, a
// two-byte character leaves only its lead byte, and CompareText then falls back to comparing
// bytes.
int CompareTextN(const char* a, const char* b, size_t n, bool ignoreCase) {
  if (!a || !b) return CompareNull(a, b);
  NarrowPtr ca(strndup(a, n));
  NarrowPtr cb(strndup(b, n));
  if (!ca || !cb) return 0;
  return CompareText(ca.get(), cb.get(), ignoreCase);
}

// The multibyte form of a wide character; 0 when the locale has none.
size_t MultibyteForm(unsigned int character, char (&form)[MB_LEN_MAX + 1]) {
  mbstate_t state{};
  size_t n = wcrtomb(form, static_cast<wchar_t>(character), &state);
  if (n == static_cast<size_t>(-1) || n == 0) return 0;
  form[n] = '\0';
  return n;
}

}  // namespace

// ---- Stepping ---------------------------------------------------------------

const char* CharNext(const char* position) {
  if (!position || !*position) return position;
  size_t len = CharLength(position);
  // Moving on by one byte over an invalid sequence keeps the loops built on this function
  // advancing until the terminator.
  return position + (len == kInvalid ? 1 : len);
}

// Walks forward from `start` because a byte alone does not show, in every encoding, whether it
// begins a character. A position inside a character yields that character's own start: in UTF-8 61
// C3 A9, offsets 2 and 3 both give offset 1. The cost grows with the distance from `start`.
const char* CharPrev(const char* start, const char* position) {
  if (!start || !position || position <= start) return nullptr;
  const char* p = start;
  for (;;) {
    size_t len = CharLength(p);
    if (len == 0 || len == kInvalid) return nullptr;
    if (p + len >= position) return p;
    p += len;
  }
}

const char* CharNextA(const char* position) {
  if (!position || !*position) return position;
  return position + 1;
}

const char* CharPrevA(const char* start, const char* position) {
  if (!start || !position || position <= start) return nullptr;
  if (position > start + strlen(start)) return nullptr;
  return position - 1;
}

const wchar_t* CharNextW(const wchar_t* position) {
  if (!position || !*position) return position;
  return position + 1;
}

const wchar_t* CharPrevW(const wchar_t* start, const wchar_t* position) {
  if (!start || !position || position <= start) return nullptr;
  if (position > start + wcslen(start)) return nullptr;
  return position - 1;
}

// ---- Search, length and conversion ------------------------------------------

const char* MbcsStrChr(const char* text, unsigned int character) {
  if (!text || character == 0) return nullptr;
  if (character <= 127) return strchr(text, static_cast<int>(character));
  // The whole multibyte form is searched: a shortened form would also match
  // other characters that merely share their first bytes.
  char form[MB_LEN_MAX + 1];
  if (MultibyteForm(character, form) == 0) return nullptr;
  return strstr(text, form);
}

const char* MbcsStrRChr(const char* text, unsigned int character) {
  if (!text || character == 0) return nullptr;
  if (character <= 127) return strrchr(text, static_cast<int>(character));
  char form[MB_LEN_MAX + 1];
  size_t n = MultibyteForm(character, form);
  if (n == 0) return nullptr;
  size_t length = strlen(text);
  if (length < n) return nullptr;
  // Compares backwards from the last place the form fits. The start of the text is tested after
  // its comparison, so it is still tried and the pointer never moves before it.
  for (const char* p = text + (length - n);; --p) {
    if (memcmp(p, form, n) == 0) return p;
    if (p == text) return nullptr;
  }
}

size_t MbsCharCount(const char* text) {
  if (!text) return 0;
  return mbstowcs(nullptr, text, 0);
}

wchar_t* MbsToWcsDup(const char* text) {
  if (!text) return nullptr;
  // This first call only measures, without the terminator; the allocation below adds room for it.
  size_t count = mbstowcs(nullptr, text, 0);
  if (count == kInvalid) return nullptr;
  auto* wide = static_cast<wchar_t*>(malloc((count + 1) * sizeof(wchar_t)));
  if (!wide) return nullptr;
  mbstowcs(wide, text, count + 1);
  wide[count] = L'\0';
  return wide;
}

char* WcsToMbsDup(const wchar_t* text) {
  if (!text) return nullptr;
  size_t bytes = wcstombs(nullptr, text, 0);
  if (bytes == kInvalid) return nullptr;
  auto* narrow = static_cast<char*>(malloc(bytes + 1));
  if (!narrow) return nullptr;
  wcstombs(narrow, text, bytes + 1);
  narrow[bytes] = '\0';
  return narrow;
}

// ---- Case and comparison ----------------------------------------------------

char* _strlwr(char* text) {
  if (!text) return text;
  // tolower is defined only for unsigned char values and EOF, and a plain char above 0x7F can be
  // negative.
  for (char* p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* _strupr(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

wchar_t* _wcslwr(wchar_t* text) {
  if (!text) return text;
  for (wchar_t* p = text; *p; ++p) *p = static_cast<wchar_t>(towlower(static_cast<wint_t>(*p)));
  return text;
}

wchar_t* _wcsupr(wchar_t* text) {
  if (!text) return text;
  for (wchar_t* p = text; *p; ++p) *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
  return text;
}

char* _mbslwr(char* text) { return MbsConvertCase(text, false); }

char* _mbsupr(char* text) { return MbsConvertCase(text, true); }

int _mbscmp(const char* a, const char* b) { return CompareText(a, b, false); }

int _mbsicmp(const char* a, const char* b) { return CompareText(a, b, true); }

int _mbsncmp(const char* a, const char* b, size_t n) { return CompareTextN(a, b, n, false); }

int _mbsnicmp(const char* a, const char* b, size_t n) { return CompareTextN(a, b, n, true); }

// ---- Copying, formatting and numbers ---------------------------------------

BOOL StrEqual(const char* a, const char* b) {
  if (!a || !b) return a == b ? TRUE : FALSE;
  return strcmp(a, b) == 0 ? TRUE : FALSE;
}

char* lstrcpyn(char* destination, const char* source, size_t n) {
  if (!destination || n == 0) return destination;
  // Reserves the last byte for the terminator; a null source is treated as empty text.
  size_t length = source ? strnlen(source, n - 1) : 0;
  if (length) memcpy(destination, source, length);
  destination[length] = '\0';
  return destination;
}

int SafeStrncpy(char* destination, const char* source, size_t n) {
  if (!destination || !source) return 0;
  // The bounded copy of the C library: zero-filled, unterminated when cut.
  size_t length = strnlen(source, n);
  // With n = 4, "ab" is stored as a, b, 0, 0, while "abcd" fills all four bytes and leaves no
  // terminator.
  memcpy(destination, source, length);
  if (length < n) memset(destination + length, 0, n - length);
  return 1;
}

int _snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = BoundedFormat(buffer, size, format, args);
  va_end(args);
  return n;
}

char* _itoa(int value, char* buffer, int radix) { return SignedDigits(value, buffer, radix); }

char* _ltoa(long value, char* buffer, int radix) { return SignedDigits(value, buffer, radix); }

char* _ultoa(unsigned long value, char* buffer, int radix) { return FormatDigits(value, false, buffer, radix); }

unsigned int _rotl(unsigned int value, int count) {
  // The mask also gives negative counts a meaning: -1 becomes 31, which equals rotating by one the
  // other way.
  unsigned int c = static_cast<unsigned int>(count) & 31u;
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
  return c == 0 ? value : (value << c) | (value >> (32u - c));
}

unsigned int _rotr(unsigned int value, int count) {
  unsigned int c = static_cast<unsigned int>(count) & 31u;
  return c == 0 ? value : (value >> c) | (value << (32u - c));
}

// ---- Bounded strings and multibyte search ----------------------------------

int SafeSnprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = BoundedFormat(buffer, size, format, args);
  va_end(args);
  return n;
}

// The target is emptied before the source is read, so the two must not overlap.
char* SafeStrCopy(char* target, const char* source, size_t size) {
  if (!target || size == 0) return target;
  target[0] = '\0';
  if (!source) return target;
  size_t length = strnlen(source, size - 1);
  memcpy(target, source, length);
  target[length] = '\0';
  return target;
}

const char* _mbsinc(const char* text) { return CharNext(text); }

const char* _mbsdec(const char* start, const char* position) { return CharPrev(start, position); }

// Only the first byte of each character is compared. In UTF-8 C3 A9, searching for 0xC3 finds the
// character and searching for 0xA9 finds nothing. The loop ends at the terminator, so a search for
// 0 gives null, unlike strchr.
const char* _mbschr(const char* text, unsigned int byte) {
  if (!text) return nullptr;
  for (const char* p = text; *p; p = CharNext(p)) {
    if (static_cast<unsigned char>(*p) == byte) return p;
  }
  return nullptr;
}

// Scans forward over the whole text and remembers the latest match, since character boundaries are
// only known from the front.
const char* _mbsrchr(const char* text, unsigned int byte) {
  if (!text) return nullptr;
  const char* last = nullptr;
  for (const char* p = text; *p; p = CharNext(p)) {
    if (static_cast<unsigned char>(*p) == byte) last = p;
  }
  return last;
}

// Each byte that starts no valid character counts as one, where MbsCharCount would report failure
// for the whole text.
size_t _mbslen(const char* text) {
  if (!text) return 0;
  size_t count = 0;
  for (const char* p = text; *p; p = CharNext(p)) ++count;
  return count;
}

// Candidates are character starts only, so a match cannot begin inside a character. The count of
// remaining characters bounds the search: five characters and a pattern of two give at most four
// attempts. An empty pattern matches at the start of any text that is not empty.
const char* _mbsstr(const char* text, const char* pattern) {
  if (!text || !pattern || !*text) return nullptr;
  size_t patternChars = _mbslen(pattern);
  size_t patternBytes = strlen(pattern);
  size_t remaining = _mbslen(text);
  const char* p = text;
  while (remaining >= patternChars) {
    if (strncmp(p, pattern, patternBytes) == 0) return p;
    if (remaining == 0) break;
    p = CharNext(p);
    --remaining;
  }
  return nullptr;
}
