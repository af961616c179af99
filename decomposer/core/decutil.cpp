#include "decomposer/core/decutil.h"

#include <unistd.h>
#include <zlib.h>
#if defined(__x86_64__)
#include <wmmintrin.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decomposer/io/deccalls.h"

namespace {

constexpr uint64_t kFileTimeUnit = 150000000;  // 15 seconds in 100 ns
constexpr int64_t kEpochQuarterMinutes = 776298240;  // 1601 to 1970 in 15-second steps
constexpr int64_t kEpochSeconds = 11644473600;
constexpr size_t kNameSize = 4095;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool Crc32Read(DecFile stream, uint64_t n, uint32_t* crc) {
  constexpr size_t kBlock = 32000;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlock]);
  if (!buffer) return false;
  uLong value = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    size_t want = n < kBlock ? size_t(n) : kBlock;
    size_t got = dec_fread(buffer.get(), 1, want, stream);
    if (got == 0) return false;
    value = DecCRC32Update(uint32_t(value), buffer.get(), got);
    n -= got;
  }
  *crc = uint32_t(value);
  return true;
}

#if defined(__x86_64__)
// ---- CRC-32 by folding.
// The CRC register's value is the message, as a polynomial over GF(2),
// times x^32 modulo P (0x104C11DB7), bits taken lowest first from each
// byte. Any 16 bytes of the message may be replaced by a value congruent
// to them modulo P once each is moved to the position of the bytes it is
// added to: a 128-bit block A followed, D bits later, by block B adds
// A * x^D mod P into B. Multiplying the two 64-bit halves of A by two
// constants (x^D and x^(D+64), reduced) does that move with one carry-less
// multiplication each. What is left at the end, 16 bytes, is an ordinary
// message congruent to the whole: zlib's table code takes it and the tail.

// x^n modulo P, bit d holding the coefficient of x^d.
constexpr uint32_t CrcXPowModP(unsigned n) {
  uint64_t v = 1;
  for (unsigned i = 0; i < n; ++i) {
    v <<= 1;
    if (v & (uint64_t(1) << 32)) v ^= 0x104C11DB7u;
  }
  return uint32_t(v);
}

// A polynomial below x^32 in a 64-bit lane of the register's order (bit
// 63 - d holds x^d). A product of two such lanes lands one bit short of a
// 128-bit register's order, so each constant carries one power of x less.
constexpr uint64_t CrcLane(uint32_t p) {
  uint64_t r = 0;
  for (unsigned d = 0; d < 32; ++d)
    if (p & (uint32_t(1) << d)) r |= uint64_t(1) << (63 - d);
  return r;
}

// Low lane: multiplies the block's first 8 bytes (its high-degree half,
// x^64 above the rest); high lane: its last 8 bytes.
struct CrcFoldConstants {
  uint64_t low, high;
};
constexpr CrcFoldConstants CrcFoldBy(unsigned bits) { return {CrcLane(CrcXPowModP(bits + 63)), CrcLane(CrcXPowModP(bits - 1))}; }
constexpr CrcFoldConstants kFold512 = CrcFoldBy(512), kFold128 = CrcFoldBy(128);

__attribute__((target("sse2,pclmul"))) __m128i CrcFold(__m128i block, __m128i constants, __m128i into) {
  const __m128i low = _mm_clmulepi64_si128(block, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(block, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), into);
}

// n >= 64. Returns zlib's CRC of the bytes whole multiples of 16 cover and
// leaves the rest to the caller through *used.
__attribute__((target("sse2,pclmul"))) uint32_t FoldedCrc32(uint32_t crc, const uint8_t* p, size_t n,
                                                            size_t* used) {
  auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // zlib's value is the register inverted before and after; the starting
  // register is added to the message's first 4 bytes.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  size_t at = 64;
  const __m128i by512 = _mm_set_epi64x(int64_t(kFold512.high), int64_t(kFold512.low));
  const __m128i by128 = _mm_set_epi64x(int64_t(kFold128.high), int64_t(kFold128.low));
  for (; n - at >= 64; at += 64) {
    x0 = CrcFold(x0, by512, load(p + at));
    x1 = CrcFold(x1, by512, load(p + at + 16));
    x2 = CrcFold(x2, by512, load(p + at + 32));
    x3 = CrcFold(x3, by512, load(p + at + 48));
  }
  x1 = CrcFold(x0, by128, x1);
  x2 = CrcFold(x1, by128, x2);
  x3 = CrcFold(x2, by128, x3);
  for (; n - at >= 16; at += 16) x3 = CrcFold(x3, by128, load(p + at));
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x3);
  *used = at;
  // The 16 bytes left stand for the message so far with a zero register:
  // zlib's value of them started from an inverted zero register.
  return uint32_t(crc32(0xFFFFFFFFu, rest, sizeof rest));
}

bool CrcCanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return can;
}
#endif

}  // namespace

uint32_t DecCRC32Update(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  // Below a few hundred bytes the table code is as quick.
  if (n >= 256 && CrcCanFold()) {
    size_t used = 0;
    crc = FoldedCrc32(crc, p, n, &used);
    p += used;
    n -= used;
  }
#endif
  // zlib's length type is 32 bits wide.
  while (n > 0) {
    const size_t step = n < 0x40000000u ? n : 0x40000000u;
    crc = uint32_t(crc32(crc, p, uInt(step)));
    p += step;
    n -= step;
  }
  return crc;
}

int DecCompareNoCase(const char* text, const char* upper, const char* lower) {
  if (!text || !upper || !lower) return 1;
  size_t n = strlen(upper);
  if (strlen(text) != n) return 1;
  for (size_t i = 0; i < n; ++i)
    if (text[i] != upper[i] && text[i] != lower[i]) return 1;
  return 0;
}

int DecCompareNoCaseN(const char* text, const char* upper, const char* lower, size_t n) {
  if (n == 0) return 0;
  if (!text || !upper || !lower) return 1;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == 0) return 1;
    if (text[i] != upper[i] && text[i] != lower[i]) return 1;
  }
  return 0;
}

int DecCompareFoldedN(const char* a, const char* b, size_t n) {
  if (!a || !b) return 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = uint8_t(Lower(a[i])), y = uint8_t(Lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

char* DecToLower(char* text) {
  if (!text) return nullptr;
  for (char* p = text; *p; ++p) *p = Lower(*p);
  return text;
}

char* DecToUpper(char* text) {
  if (!text) return nullptr;
  for (char* p = text; *p; ++p) *p = Upper(*p);
  return text;
}

bool DecCopyFile(const char* source, const char* target, bool failIfExists) {
  if (!source || !*source || !target || !*target) return false;
  if (failIfExists && dec_access(target, 0) == 0) return false;
  DecFile out = dec_fopen(target, "wb");
  if (!out) return false;
  DecFile in = dec_fopen(source, "rb");
  if (!in) {
    dec_fclose(out);
    return false;
  }
  constexpr size_t kBlock = 32768;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlock]);
  bool ok = buffer != nullptr;
  while (ok) {
    size_t got = dec_fread(buffer.get(), 1, kBlock, in);
    if (got == 0) break;
    if (dec_fwrite(buffer.get(), 1, got, out) < got) break;
  }
  ok = ok && !dec_ferror(in) && !dec_ferror(out);
  bool inClosed = dec_fclose(in) == 0;
  bool outClosed = dec_fclose(out) == 0;
  return ok && inClosed && outClosed;
}

bool DecCRC32Stream(DecFile stream, uint64_t n, uint32_t* crc) {
  if (!stream || !crc) return false;
  if (dec_fseek64(stream, 0, SEEK_SET) != 0) return false;
  return Crc32Read(stream, n, crc);
}

bool DecCRC32File(DecFile stream, uint64_t n, uint32_t* crc) {
  if (!stream || !crc) return false;
  return Crc32Read(stream, n, crc);
}

bool DecCRC32File(const char* path, uint64_t n, uint32_t* crc) {
  DecFile stream = dec_fopen(path, "rb");
  if (!stream) return false;
  bool ok = DecCRC32Stream(stream, n, crc);
  dec_fclose(stream);
  return ok;
}

bool DecCRC32FileCheckName(const char* path, uint64_t n, uint32_t* crc, const char* name) {
  if (!DecCRC32File(path, n, crc)) return false;
  if (!name) return true;
  const char* last = strrchr(name, '\\');
  last = last ? last + 1 : name;
  char digits[16];
  snprintf(digits, sizeof digits, "%08X  ", *crc);
  return strncmp(last, digits, 8) == 0;
}

char* DecFGets(char* buffer, int size, DecFile stream) {
  if (!buffer || size < 1) return nullptr;
  int i = 0;
  bool ended = false;
  while (i < size - 1) {
    int c = dec_fgetc(stream);
    if (c == EOF) {
      ended = true;
      break;
    }
    buffer[i++] = char(c);
    if (c == '\n') break;
  }
  buffer[i] = 0;
  return (ended && i == 0) ? nullptr : buffer;
}

uint16_t DecReadU16BE(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t DecReadU32BE(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void DecWriteU16BE(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void DecWriteU32BE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void DecTimeToFileTime(int64_t timeValue, DecFileTime* fileTime) {
  int64_t quarters = timeValue / 15 + kEpochQuarterMinutes;
  *fileTime = DecFileTime::From(uint64_t(quarters) * kFileTimeUnit);
}

// 64-bit arithmetic: the same values as the 32-bit form up to 2038, and
// right after it.
void DecFileTimeToTime(const DecFileTime& fileTime, int64_t* timeValue) {
  uint64_t quotient = fileTime.Value() / kFileTimeUnit;
  *timeValue = int64_t(quotient) * 15 - kEpochSeconds;
}

int DecDosToFileTime(uint16_t dosDate, uint16_t dosTime, DecFileTime* fileTime) {
  int day = dosDate & 0x1F, month = (dosDate >> 5) & 0xF, year = 1980 + (dosDate >> 9);
  int hour = dosTime >> 11, minute = (dosTime >> 5) & 0x3F, twoSeconds = dosTime & 0x1F;
  if (day == 0 || month < 1 || month > 12 || dosDate >= 0x7200 || hour > 23 || minute > 59 || twoSeconds == 31)
    return 0;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = twoSeconds * 2;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == time_t(-1)) return 0;
  DecTimeToFileTime(int64_t(t), fileTime);
  return 1;
}

int DecFileTimeToDos(const DecFileTime& fileTime, uint16_t* dosDate, uint16_t* dosTime) {
  int64_t value;
  DecFileTimeToTime(fileTime, &value);
  time_t t = time_t(value);
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1980) return 0;
  *dosDate = uint16_t((tm.tm_year + 1900 - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *dosTime = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return 1;
}

size_t DecGetDefaultTempDir(size_t, char* buffer) {
  strcpy(buffer, "/tmp");
  return 4;
}

void DecCopyFileName(const char* name, char* buffer) {
  size_t n = strlen(name);
  if (n <= kNameSize - 1) {
    memcpy(buffer, name, n + 1);
    return;
  }
  static const char kMark[] = "[TRUNCATED]";
  const char* dot = strrchr(name, '.');
  size_t ext = dot ? strlen(dot) : 0;
  bool keepExtension = dot && ext <= 10 && !strpbrk(dot, "\\/");
  if (keepExtension) {
    size_t head = 4083 - ext;
    memcpy(buffer, name, head);
    memcpy(buffer + head, kMark, 11);
    memcpy(buffer + head + 11, dot, ext + 1);
  } else {
    memcpy(buffer, name, 4083);
    memcpy(buffer + 4083, kMark, 12);
  }
}

const char* DecNextChar(const char* text) {
  if (!text || !*text) return text;
  int n = mblen(text, MB_CUR_MAX);
  return text + (n > 0 ? n : 1);
}

const char* DecPrevCharStart(const char* start, const char* position) {
  if (!start || !position) return nullptr;
  if (position <= start) return position;
  const char* p = start;
  for (;;) {
    const char* next = DecNextChar(p);
    if (next >= position || next == p) return p;
    p = next;
  }
}

bool DecNextToken(const char* text, const char* delimiters, size_t* position, size_t* length, char* buffer,
                  size_t maximum) {
  if (!text || !delimiters || !position || !length || !buffer) return false;
  size_t p = *position;
  while (text[p] && strchr(delimiters, text[p])) ++p;
  if (!text[p]) {
    *position = p;
    return false;
  }
  size_t n = 0;
  while (text[p] && !strchr(delimiters, text[p]) && n < maximum) buffer[n++] = text[p++];
  buffer[n] = 0;
  *position = p;
  *length = n;
  return true;
}

bool DecCopy64(const uint32_t* source, uint32_t* destination) {
  destination[0] = source[0];
  destination[1] = source[1];
  return true;
}

int DecGetProcessId() { return int(getpid()); }

uint32_t DecBlockSize(uint64_t size, uint64_t parts) {
  if (size < 3) return 0;
  if (parts < 1) parts = 1;
  if (parts > size) parts = size;
  uint64_t limit = size / parts;
  if (limit > size) limit = size;
  if (limit > 1048576) limit = 1048576;
  uint32_t block = 1;
  while (uint64_t(block) * 2 <= limit) block *= 2;
  return block;
}
