#include "decomposer/engines/rar/rarhash.h"

#include <blake2.h>
#include <immintrin.h>
#include <zlib.h>

#include <cstring>

namespace DecRarEngine {

namespace {

// CRC-32 by carry-less multiplication: four 128-bit lanes fold 64 bytes a
// step, then one lane folds 16 bytes a step, and a Barrett reduction ends
// it. The constants are powers of x modulo the reflected polynomial
// 0x104C11DB7 (x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64)
// and the Barrett pair (the polynomial and floor(x^64 / P)). The table
// version of zlib takes three times as long on a stored entry of
// megabytes, and the checksum is all the CPU work such an entry costs.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i Fold(__m128i x, __m128i k, __m128i data) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), data);
}

__attribute__((target("sse2"), always_inline)) inline __m128i Load(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// Takes and returns the raw register (zlib's value inverted); len >= 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Folded(uint32_t crc, const uint8_t* p, size_t len) {
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  __m128i x1 = Load(p), x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = Fold(x1, k, Load(p));
    x2 = Fold(x2, k, Load(p + 16));
    x3 = Fold(x3, k, Load(p + 32));
    x4 = Fold(x4, k, Load(p + 48));
    p += 64;
    len -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  while (len >= 16) {
    x1 = Fold(x1, k, Load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, low32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, low32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  crc = uint32_t(_mm_extract_epi32(x1, 1));
  // The tail of fewer than 16 bytes (zlib takes and gives the inverse).
  return len ? ~uint32_t(crc32(~crc & 0xFFFFFFFFu, p, uInt(len))) : crc;
}

// Asked at the first use, never during static initialisation, where the
// processor's features may not have been read yet.
bool Folding() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
}

}  // namespace

uint32_t Crc32Update(uint32_t start, const void* data, size_t size) {
  // zlib inverts on entry and exit; the RAR form carries the raw register.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (size >= 64 && Folding()) return Crc32Folded(start, p, size);
  uLong c = ~start & 0xFFFFFFFFu;
  while (size > 0) {
    uInt n = size > 0x40000000 ? 0x40000000 : uInt(size);
    c = crc32(c, p, n);
    p += n;
    size -= n;
  }
  return ~uint32_t(c);
}

uint32_t Crc32(const void* data, size_t size) { return ~Crc32Update(0xFFFFFFFF, data, size); }

uint16_t Rar14Checksum(uint16_t start, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t s = start;
  for (size_t i = 0; i < size; ++i) {
    s = (s + p[i]) & 0xFFFF;
    s = ((s << 1) | (s >> 15)) & 0xFFFF;
  }
  return uint16_t(s);
}

bool HashEqual(const HashValue& a, const HashValue& b) {
  if (a.type == kHashNone || b.type == kHashNone) return true;
  if (a.type != b.type) return false;
  if (a.type == kHashBlake2) return memcmp(a.digest, b.digest, 32) == 0;
  return a.crc == b.crc;
}

struct DataChecksum::Blake {
  blake2sp_state state;
};

DataChecksum::DataChecksum() = default;

DataChecksum::~DataChecksum() {
  if (blake_) memset(&blake_->state, 0, sizeof blake_->state);
}

void DataChecksum::Start(HashType type) {
  type_ = type;
  value_ = type == kHashCrc32 ? 0xFFFFFFFF : 0;
  if (type == kHashBlake2) {
    if (!blake_) blake_ = std::make_unique<Blake>();
    blake2sp_init(&blake_->state, 32);
  }
}

void DataChecksum::Update(const void* data, size_t size) {
  switch (type_) {
    case kHashRar14:
      value_ = Rar14Checksum(uint16_t(value_), data, size);
      break;
    case kHashCrc32:
      value_ = Crc32Update(value_, data, size);
      break;
    case kHashBlake2:
      blake2sp_update(&blake_->state, static_cast<const uint8_t*>(data), size);
      break;
    default:
      break;
  }
}

HashValue DataChecksum::Result() {
  HashValue v;
  v.type = type_;
  if (type_ == kHashRar14) v.crc = value_;
  if (type_ == kHashCrc32) v.crc = ~value_;
  if (type_ == kHashBlake2) blake2sp_final(&blake_->state, v.digest, 32);
  return v;
}

}  // namespace DecRarEngine
