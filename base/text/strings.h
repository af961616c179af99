// The multibyte (MBCS) and string functions of the Windows platform on
// Linux. Narrow text is in the current locale's multibyte encoding (the
// programs set the locale from the environment at start); wide text is
// wchar_t (32-bit characters). Character-aware operations go through wide
// characters. Functions that return a position into their argument come in a
// const and a non-const form, like strchr in C++.
#pragma once

#include <cstddef>

#include "base/platform/wintypes.h"

// ---- Stepping through characters -------------------------------------------

// The next multibyte character; the same position for null or at the
// terminator; one byte further when the bytes are not a valid character.
const char* CharNext(const char* position);
// The start of the character before `position`, found by stepping from
// `start`; null when either is null, `position` is not after `start`, or an
// invalid character or the terminator comes first.
const char* CharPrev(const char* start, const char* position);
// One byte further, or the same position at the terminator or for null.
const char* CharNextA(const char* position);
// position - 1 when it lies after `start` and not beyond the terminator.
const char* CharPrevA(const char* start, const char* position);
const wchar_t* CharNextW(const wchar_t* position);
const wchar_t* CharPrevW(const wchar_t* start, const wchar_t* position);

inline char* CharNext(char* p) { return const_cast<char*>(CharNext(static_cast<const char*>(p))); }
inline char* CharPrev(char* s, char* p) {
  return const_cast<char*>(CharPrev(static_cast<const char*>(s), static_cast<const char*>(p)));
}
inline char* CharNextA(char* p) { return const_cast<char*>(CharNextA(static_cast<const char*>(p))); }
inline char* CharPrevA(char* s, char* p) {
  return const_cast<char*>(CharPrevA(static_cast<const char*>(s), static_cast<const char*>(p)));
}
inline wchar_t* CharNextW(wchar_t* p) {
  return const_cast<wchar_t*>(CharNextW(static_cast<const wchar_t*>(p)));
}
inline wchar_t* CharPrevW(wchar_t* s, wchar_t* p) {
  return const_cast<wchar_t*>(CharPrevW(static_cast<const wchar_t*>(s), static_cast<const wchar_t*>(p)));
}

// ---- Search, length and conversion ------------------------------------------

// First occurrence of a character given as its wide value: null for 0; a
// byte search for values up to 127; otherwise a search for the character's
// multibyte form (null when the locale cannot encode it).
const char* MbcsStrChr(const char* text, unsigned int character);
// Last occurrence by the same rules.
const char* MbcsStrRChr(const char* text, unsigned int character);
inline char* MbcsStrChr(char* t, unsigned int c) {
  return const_cast<char*>(MbcsStrChr(static_cast<const char*>(t), c));
}
inline char* MbcsStrRChr(char* t, unsigned int c) {
  return const_cast<char*>(MbcsStrRChr(static_cast<const char*>(t), c));
}

// Number of characters, or (size_t)-1 for an invalid sequence.
size_t MbsCharCount(const char* text);

// Newly allocated converted copies, released with free(); null when memory
// runs out or the text cannot be converted.
wchar_t* MbsToWcsDup(const char* text);
char* WcsToMbsDup(const wchar_t* text);

// ---- Case and comparison ----------------------------------------------------

// Byte by byte with the single-byte locale functions, in place.
char* _strlwr(char* text);
char* _strupr(char* text);
wchar_t* _wcslwr(wchar_t* text);
wchar_t* _wcsupr(wchar_t* text);
// Through wide characters, in place; the result is never longer than the
// input (a character that would not fit ends it). Null when a conversion
// fails (the text is then unchanged).
char* _mbslwr(char* text);
char* _mbsupr(char* text);

// Compare as wide strings (exactly, or ignoring case): negative, 0 or
// positive; 0 when memory runs out. Text that is not valid in the locale is
// compared byte by byte.
int _mbscmp(const char* a, const char* b);
int _mbsicmp(const char* a, const char* b);
// The same over the first n bytes of each string.
int _mbsncmp(const char* a, const char* b, size_t n);
int _mbsnicmp(const char* a, const char* b, size_t n);

// ---- Copying, formatting and numbers ---------------------------------------

// TRUE when both have the same length and bytes.
BOOL StrEqual(const char* a, const char* b);
// Copies at most n - 1 characters and always terminates; returns destination.
char* lstrcpyn(char* destination, const char* source, size_t n);
// strncpy (no terminator when the source has n or more bytes); 0 and nothing
// copied when either pointer is null, else 1.
int SafeStrncpy(char* destination, const char* source, size_t n);
// vsnprintf into a buffer that always ends in a zero byte; the formatter's
// count; 0 for a null buffer or size 0; an empty buffer for a null format.
int _snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Digits in the radix (2 to 36; anything else gives an empty text), lower
// case; a minus sign only for a negative value in radix 10 (other radices
// show the magnitude). The longest text (radix 2, sign, terminator) takes
// 66 bytes.
char* _itoa(int value, char* buffer, int radix);
char* _ltoa(long value, char* buffer, int radix);
char* _ultoa(unsigned long value, char* buffer, int radix);

// 32-bit rotations by the count modulo 32.
unsigned int _rotl(unsigned int value, int count);
unsigned int _rotr(unsigned int value, int count);

// ---- Bounded strings and multibyte search ----------------------------------

// vsnprintf into a buffer that always ends in a zero byte; what vsnprintf
// returns (the whole length, also when cut); 0 without effect for a null
// buffer or size 0; a null format stores an empty string and returns 0.
int SafeSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Nothing for a null target or size 0; else the target is emptied and, unless
// the source is null, at most size - 1 bytes copied and terminated.
char* SafeStrCopy(char* target, const char* source, size_t size);

// Character by character in the locale's encoding (stepped with CharNext and
// CharPrev); a character matches a byte value when its first byte equals it.
const char* _mbsinc(const char* text);
const char* _mbsdec(const char* start, const char* position);
const char* _mbschr(const char* text, unsigned int byte);
const char* _mbsrchr(const char* text, unsigned int byte);
size_t _mbslen(const char* text);
// First character position where all bytes of the pattern begin; null for an
// empty text or one with fewer characters than the pattern.
const char* _mbsstr(const char* text, const char* pattern);

inline char* _mbsinc(char* t) { return const_cast<char*>(_mbsinc(static_cast<const char*>(t))); }
inline char* _mbsdec(char* s, char* p) {
  return const_cast<char*>(_mbsdec(static_cast<const char*>(s), static_cast<const char*>(p)));
}
inline char* _mbschr(char* t, unsigned int b) { return const_cast<char*>(_mbschr(static_cast<const char*>(t), b)); }
inline char* _mbsrchr(char* t, unsigned int b) {
  return const_cast<char*>(_mbsrchr(static_cast<const char*>(t), b));
}
inline char* _mbsstr(char* t, const char* p) { return const_cast<char*>(_mbsstr(static_cast<const char*>(t), p)); }
