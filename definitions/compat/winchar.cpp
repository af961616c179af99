// Character functions of the Windows-style emulation over the current
// locale's multibyte encoding.
#include <ctype.h>
#include <limits.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "definitions/compat/winemul.h"

namespace defcompat {

namespace {

// Steps through, converts and compares text with the C library, so results depend on the process
// locale. Stepping rests on CharLength, which gives the bytes of one character and falls back to 1
// for a terminator or a bad or cut-off sequence, so a walk keeps moving; CharNext adds the
// end-of-text check and CharPrev repeats CharNext. Case conversion goes byte by byte instead.
size_t CharLength(const char* text) {
  mbstate_t state{};
  size_t n = mbrlen(text, MB_CUR_MAX, &state);
  if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 1;
  return n;
}

// CharUpper and CharLower: a small pointer value is a character.
char* ConvertText(char* text, int (*convert)(int)) {
  auto value = reinterpret_cast<uintptr_t>(text);
  // A null pointer also takes this branch and comes back as null, so it is not dereferenced.
  if (value <= 255) return reinterpret_cast<char*>(static_cast<uintptr_t>(convert(static_cast<int>(value))));
  // The cast is needed because toupper and tolower are undefined for negative values other than
  // EOF, and char may be signed.
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(convert(static_cast<unsigned char>(*p)));
  return text;
}

// Converts exactly length bytes and does not stop at a terminator, so the whole range must be
// writable.
DWORD ConvertBuffer(char* text, DWORD length, int (*convert)(int)) {
  if (text == nullptr) return 0;
  for (DWORD i = 0; i < length; ++i) text[i] = static_cast<char>(convert(static_cast<unsigned char>(text[i])));
  return length;
}

}  // namespace

const char* CharNext(const char* text) {
  if (text == nullptr || *text == '\0') return text;
  return text + CharLength(text);
}

// Walks forward from start, since a byte alone does not tell where its character begins. In UTF-8
// "a\xc3\xa9z", position 3 gives offset 1, and so does position 2 inside the character. The cost
// grows with the distance.
const char* CharPrev(const char* start, const char* position) {
  if (start == nullptr || position == nullptr) return nullptr;
  if (position <= start) return position;
  const char* p = start;
  for (;;) {
    const char* next = CharNext(p);
    // CharNext stands still at the terminator; without the second test a position beyond it would
    // loop forever.
    if (next >= position || next == p) return p;
    p = next;
  }
}

DWORD CharUpperBuff(char* text, DWORD length) { return ConvertBuffer(text, length, toupper); }
DWORD CharLowerBuff(char* text, DWORD length) { return ConvertBuffer(text, length, tolower); }
char* CharUpper(char* text) { return ConvertText(text, toupper); }
char* CharLower(char* text) { return ConvertText(text, tolower); }
// The C library may return any nonzero value for true; these four reduce it to 1.
BOOL IsCharLower(char c) { return islower(static_cast<unsigned char>(c)) ? 1 : 0; }
BOOL IsCharUpper(char c) { return isupper(static_cast<unsigned char>(c)) ? 1 : 0; }
BOOL IsCharAlpha(char c) { return isalpha(static_cast<unsigned char>(c)) ? 1 : 0; }
BOOL IsCharAlphaNumeric(char c) { return isalnum(static_cast<unsigned char>(c)) ? 1 : 0; }

int CompareString(DWORD locale, DWORD flags, const char* text1, int length1, const char* text2, int length2) {
  if ((locale != 1 && locale != 2) || flags > 1 || text1 == nullptr || text2 == nullptr || length1 < -1 ||
      length2 < -1)
    return 0;
  // The copies give strcoll the terminators it needs and keep the lower-casing away from the
  // caller's text.
  std::string a(text1, length1 == -1 ? strlen(text1) : static_cast<size_t>(length1));
  std::string b(text2, length2 == -1 ? strlen(text2) : static_cast<size_t>(length2));
  if (flags == 1) {
    CharLower(a.data());
    CharLower(b.data());
  }
  // strcoll has no error result, so errno must be cleared first to show a failure.
  errno = 0;
  int r = strcoll(a.c_str(), b.c_str());
  if (errno != 0) return 0;
  return r < 0 ? CSTR_LESS_THAN : (r == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN);
}

int WideCharToMultiByte(unsigned int codePage, DWORD flags, const wchar_t* wide, int count, char* buffer, int size,
                        const char* defaultChar, BOOL* defaultUsed) {
  if (codePage != 1 || flags != 0 || wide == nullptr || count < -1 || size < 0) return 0;
  if (defaultUsed != nullptr) *defaultUsed = 0;
  size_t length = count == -1 ? wcslen(wide) : static_cast<size_t>(count);
  const char* fallback = defaultChar != nullptr ? defaultChar : "?";
  mbstate_t probe{};
  // Just the first character of the default is used. It is checked before converting, so an empty
  // or invalid one fails the call even if it would not be needed.
  size_t fallbackLength = mbrlen(fallback, MB_CUR_MAX, &probe);
  if (fallbackLength == 0 || fallbackLength == static_cast<size_t>(-1) ||
      fallbackLength == static_cast<size_t>(-2))
    return 0;

  // One pass to learn the size and whether every character converts.
  std::vector<char> converted;
  bool allConverted = true;
  mbstate_t state{};
  for (size_t i = 0; i < length; ++i) {
    char bytes[MB_LEN_MAX];
    size_t n = wcrtomb(bytes, wide[i], &state);
    if (n == static_cast<size_t>(-1)) {
      // After a failed conversion the state is unspecified, so it starts afresh for the next
      // character.
      state = mbstate_t{};
      allConverted = false;
      converted.insert(converted.end(), fallback, fallback + fallbackLength);
    } else {
      converted.insert(converted.end(), bytes, bytes + n);
    }
  }
  // The terminator is counted even when the caller gave an explicit count: L"abc" needs 4.
  size_t needed = converted.size() + 1;
  if (!allConverted && defaultUsed != nullptr) *defaultUsed = 1;
  if (size == 0) return static_cast<int>(needed);
  // A buffer that is too small is left untouched.
  if (needed > static_cast<size_t>(size)) return 0;
  if (allConverted) {
    // wcstombs reads up to a terminator, which text given by count may lack.
    std::wstring terminated(wide, length);
    size_t n = wcstombs(buffer, terminated.c_str(), static_cast<size_t>(size));
    // A null character inside the counted text stops wcstombs early: L"a\0b" with count 3 gives 1
    // instead of 3, and the call returns 0.
    if (n != needed - 1) return 0;
    buffer[n] = '\0';
    return static_cast<int>(needed);
  }
  // wcstombs would stop at the first character it cannot convert, so the bytes collected with the
  // defaults are used.
  memcpy(buffer, converted.data(), converted.size());
  buffer[converted.size()] = '\0';
  return static_cast<int>(needed);
}

char* _ultoa(unsigned long value, char* buffer, int radix) {
  if (buffer == nullptr) return nullptr;
  // Any radix other than 8 or 16 gives decimal. A 64-bit value takes at most 22 octal digits, so
  // the limit of 32 cuts nothing off.
  if (radix == 8)
    snprintf(buffer, 32, "%lo", value);
  else if (radix == 16)
    snprintf(buffer, 32, "%lx", value);
  else
    snprintf(buffer, 32, "%lu", value);
  return buffer;
}

}  // namespace defcompat
