#include "decomposer/typer/idsignatures.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/typer/builtin/quicksigtable.h"

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace decomposer {
namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// Inline everywhere: every call names its bytes and their count, and the
// comparison then becomes a load or two and a compare instead of a call of
// memcmp (SniffType makes a dozen of them for every object).
[[gnu::always_inline]] inline bool At(const uint8_t* h, uint32_t length, uint32_t offset, const char* bytes,
                                      uint32_t n) {
  return offset <= length && n <= length - offset && memcmp(h + offset, bytes, n) == 0;
}

// The bytes one class of the quick signature table takes: a bitmap of 32
// entries of eight bits (kind 1), one byte (kind 2), every byte (kind 3);
// a class cut short by the table's end, or of another kind, takes none.
std::array<uint64_t, 4> ClassSet(const int32_t* table, uint32_t size, uint32_t index) {
  std::array<uint64_t, 4> set{};
  if (index >= size) return set;
  switch (table[index]) {
    case 1:
      if (index + 32 < size)
        for (uint32_t j = 0; j < 32; ++j)
          set[j >> 3] |= uint64_t(uint32_t(table[index + 1 + j]) & 0xFF) << (8 * (j & 7));
      break;
    case 2:
      if (index + 1 < size) {
        const uint8_t byte = uint8_t(table[index + 1]);
        set[byte >> 6] |= uint64_t(1) << (byte & 63);
      }
      break;
    case 3: set.fill(~uint64_t(0)); break;
    default: break;
  }
  return set;
}

// An ARJ main header at p followed, behind its extended headers, by the
// next header.
bool ArjAt(const uint8_t* h, uint32_t length, uint32_t p) {
  auto header = [&](uint64_t at) {
    if (at > length || length - at < 38 || Le16(h + at) != 0xEA60) return uint32_t(0);
    uint32_t size = Le16(h + at + 2);
    return size >= 32 && size <= 2600 ? size : 0;
  };
  uint32_t s = header(p);
  if (s == 0 || h[p + 7] > 15 || h[p + 10] != 2) return false;
  uint64_t q = uint64_t(p) + s + 8, sum = 0;
  for (;;) {
    if (q + 2 > length) return false;  // the chain leaves the head
    uint32_t e = Le16(h + q);
    if (e == 0) break;
    sum += e;
    q += e;
  }
  uint64_t next = sum != 0 ? uint64_t(p) + s + 8 + sum : uint64_t(p) + s + 10;
  return header(next) != 0;
}

bool IsTarBlank(uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0xA0; }

bool TarChecksum(const uint8_t* h) {
  uint32_t i = 148, end = 156;
  while (i < end && IsTarBlank(h[i])) ++i;
  uint32_t value = 0, digits = 0;
  for (; i < end; ++i) {
    uint8_t b = h[i];
    if (b == 0 || IsTarBlank(b)) break;
    if (b < '0' || b > '7') return false;
    value = value * 8 + uint32_t(b - '0');
    ++digits;
  }
  if (digits == 0) return false;
  // The sum lies between eight blanks and eight blanks plus 504 bytes of
  // 0xFF: a value outside cannot match, and text whose field holds a short
  // run of digits is turned away without summing the block.
  if (value < 8 * 0x20 || value > 8 * 0x20 + 504 * 0xFF) return false;
  // The checksum field counts as eight blanks: the whole block summed in
  // one plain loop, the field's own bytes taken out again. Old tars summed
  // the bytes as signed; GNU tar, bsdtar and Python take either sum.
  uint32_t sum = 8 * 0x20;
  for (uint32_t k = 0; k < 512; ++k) sum += h[k];
  for (uint32_t k = 148; k < 156; ++k) sum -= h[k];
  if (sum == value) return true;
  int32_t signedSum = 8 * 0x20;
  for (uint32_t k = 0; k < 512; ++k) signedSum += int8_t(h[k]);
  for (uint32_t k = 148; k < 156; ++k) signedSum -= int8_t(h[k]);
  return signedSum > 256 && uint32_t(signedSum) == value;
}

// The type flags a tar header without the ustar magic may hold: the old
// tar's types, and the GNU special ones (long names, sparse, multivolume,
// volume label, dumpdir, names) and pax and Solaris entries GNU tar reads
// or steps over (a 'V' volume label is the first header of `tar -V`).
bool TarTypeFlag(uint8_t t) {
  if (t == 0 || (t >= '0' && t <= '7')) return true;
  switch (t) {
    case 'A': case 'D': case 'E': case 'I': case 'K': case 'L': case 'M':
    case 'N': case 'S': case 'V': case 'X': case 'g': case 'x':
      return true;
    default:
      return false;
  }
}

uint16_t Crc16(const uint8_t* p, uint32_t n) {
  uint16_t crc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

bool MacBinary(const uint8_t* h, uint32_t length) {
  if (length < 128 || h[0] != 0 || h[74] != 0) return false;
  if (At(h, length, 102, "mBIN", 4)) return true;
  if (h[82] != 0 || h[1] < 1 || h[1] > 63 || Be32(h + 83) >= 0x800000 || Be32(h + 87) >= 0x800000) return false;
  if (Crc16(h, 124) == uint16_t(h[124] << 8 | h[125])) return true;
  for (uint32_t i = 101; i <= 125; ++i)
    if (h[i] != 0) return false;
  return true;
}

bool Mms(const uint8_t* h, uint32_t length) {
  if (length < 4 || h[0] != 0x8C || (h[1] != 0x84 && h[1] != 0x80)) return false;
  if (h[2] == 0x98) return memchr(h + 3, 0, length - 3) != nullptr;
  return h[2] == 0x8D && (h[3] == 0x90 || h[3] == 0x92);
}

bool Gzip(const uint8_t* h, uint32_t length) {
  static const char kStored[3][17] = {
      "\x1F\x9D\xAC\x44\x39\x02\x06\x6C\xA0\x40\x06\x0C\x18\x33\x60\xD8",
      "\x1F\x8B\x03\x00\x44\x00\x64\x00\x00\x00\x00\x00\x00\x00\x08\x00",
      "\x1F\xA0\x49\x2D\x2B\xB6\x4F\x47\xBC\x02\x94\x61\xF4\xF0\x6E\x4E",
  };
  // Every stored head opens with the byte every gzip head opens with.
  if (length <= 3 || h[0] != 0x1F) return false;
  if (length > 15)
    for (const char* stored : kStored)
      if (memcmp(h, stored, 16) == 0) return false;
  if ((h[1] == 0x8B || h[1] == 0x9E) && h[2] <= 8) return true;
  if (h[1] == 0x9D && (h[2] & 0x1F) >= 9 && (h[2] & 0x1F) <= 16) return true;
  return h[1] == 0xA0;
}

bool Lha(const uint8_t* h, uint32_t length) {
  if (length <= 20 || h[20] > 3 || h[2] != 0x2D || h[6] != 0x2D) return false;
  uint8_t a = h[3], b = h[4], c = h[5];
  bool l = a == 'l' || a == 'L';
  if (l && (b == 'h' || b == 'H'))
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'e') || (c >= 'A' && c <= 'E') || c == 'x' || c == 'X' ||
           c == '.';
  if (l && (b == 'z' || b == 'Z'))
    return c == 's' || c == 'S' || (c >= '2' && c <= '5') || c == '7' || c == '8';
  if ((a == 'p' || a == 'P') && (b == 'm' || b == 'M')) return c == '0' || c == '2';
  return false;
}

// The place Find looks for `what` by: its first byte of 0x80 or more
// (which text seldom holds), else its first byte. Worked out as the
// program is built.
consteval uint32_t FindAnchor(const char* what, uint32_t n) {
  uint32_t anchor = 0;
  while (anchor < n && uint8_t(what[anchor]) < 0x80) ++anchor;
  return anchor == n ? 0 : anchor;
}

// The first place of `what` (n bytes, `anchor` as FindAnchor gives it) in
// h: the candidates are found by the anchor's byte and tried in order.
[[gnu::always_inline]] inline const char* Find(const uint8_t* h, uint32_t length, const char* what, uint32_t n,
                                               uint32_t anchor) {
  if (length < n) return nullptr;
  if (n == 0) return reinterpret_cast<const char*>(h);
  const uint8_t* p = h + anchor;
  const uint8_t* const last = h + (length - n) + anchor;
  while (p <= last) {
    p = static_cast<const uint8_t*>(memchr(p, uint8_t(what[anchor]), size_t(last - p) + 1));
    if (!p) return nullptr;
    if (memcmp(p - anchor, what, n) == 0) return reinterpret_cast<const char*>(p - anchor);
    ++p;
  }
  return nullptr;
}

// The number of bytes a class takes.
uint32_t Count(const std::array<uint64_t, 4>& set) {
  return uint32_t(__builtin_popcountll(set[0]) + __builtin_popcountll(set[1]) + __builtin_popcountll(set[2]) +
                  __builtin_popcountll(set[3]));
}

// Calls f with each byte the class takes, or with each it refuses.
template <class F>
void ForEachByte(const std::array<uint64_t, 4>& set, bool refused, F&& f) {
  for (uint32_t w = 0; w < 4; ++w)
    for (uint64_t bits = refused ? ~set[w] : set[w]; bits; bits &= bits - 1)
      f(w * 64 + uint32_t(__builtin_ctzll(bits)));
}

#ifdef __x86_64__
// The bytes of the 32 at `at` that the set refuses (0xFF each): the set as
// two rows of bits by a byte's low four bits, one for the high four bits
// 0-7 and one for 8-15.
__attribute__((target("avx2"), always_inline)) inline __m256i Refused32(const uint8_t* at, __m256i low, __m256i high) {
  const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                                        32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i lo = _mm256_and_si256(v, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  // A byte's top bit says which row holds it.
  const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, lo), v);
  const __m256i taken = _mm256_and_si256(row, _mm256_shuffle_epi8(bits, hi));
  return _mm256_cmpeq_epi8(taken, _mm256_setzero_si256());
}

// Whether each of the `count` bytes at p (32 or more) is one the set (its
// rows as Refused32 reads them) takes.
__attribute__((target("avx2"))) bool AllTaken32(const uint8_t* p, uint32_t count, const uint8_t* lowRows,
                                                const uint8_t* highRows) {
  const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lowRows)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(highRows)));
  __m256i refused = _mm256_setzero_si256();
  uint32_t k = 0;
  for (; k + 32 <= count; k += 32) refused = _mm256_or_si256(refused, Refused32(p + k, low, high));
  // The last bytes in a step that ends with them (some tested twice).
  if (k < count) refused = _mm256_or_si256(refused, Refused32(p + count - 32, low, high));
  return _mm256_movemask_epi8(refused) == 0;
}
#endif

// The quick signature table read once into the signatures that can match
// (in table order) and, for each of their positions, the set of bytes its
// class takes. The same sets are also held the other way round: for the
// first kMasked positions and each byte, the signatures that still match
// after it (one bit each); past them, the same for the few longer
// signatures, in a byte of bits. A head then costs one lookup per leading
// byte for all signatures together. The masks are kept per byte kind (the
// bytes every set takes or refuses alike) rather than per byte, and the
// positions of one kind side by side: a head of a few kinds of bytes, as
// text is, reads a few cache lines of them.
struct QuickIndex {
  static constexpr uint32_t kMasked = 16;
  static constexpr uint32_t kMaxLong = 8;     // signatures longer than kMasked
  static constexpr uint32_t kMaxLength = 64;  // positions the tail masks hold
  struct Signature {
    int32_t classId;
    uint32_t n;
    bool definite;
    uint32_t first;  // its first position in sets
  };
  std::vector<Signature> signatures;
  std::vector<std::array<uint64_t, 4>> sets;
  // The masks hold at most 32 signatures, of them at most kMaxLong longer
  // than kMasked and none longer than kMaxLength; another table is walked
  // signature by signature.
  bool masked = false;
  uint32_t all = 0;       // every signature
  uint32_t longest = 0;   // the longest signature's length
  uint32_t longs[kMaxLong] = {};
  uint32_t longCount = 0;
  uint8_t kinds[256] = {};
  uint32_t kindCount = 0;
  std::vector<uint32_t> masks;  // [kindCount][kMasked]
  std::vector<uint8_t> tails;   // [kindCount][kMaxLength - kMasked]
  // The same by position and byte (each byte's kind's entry), which
  // Matching reads: one lookup per position instead of two, at a fixed
  // offset for each position of its unrolled loops.
  std::vector<uint32_t> byteMasks;  // [kMasked][256]
  std::vector<uint8_t> byteTails;   // [kMaxLength - kMasked][256]
  // The long signatures whose positions past kMasked all take one set of
  // bytes (the text signature's 64 bytes, one class), and at least 32 of
  // them: tested many bytes at a time where the processor allows it. The
  // set by a byte's low four bits: the bits of the high four, 0-7 and 8-15.
  uint8_t uniformTails = 0;  // one bit for each of longs[]
  uint32_t longSignatures = 0;  // the long signatures, one bit each in table order
  uint32_t uniformSignatures = 0;  // those of uniformTails, likewise
  uint8_t longIndex[32] = {};      // a long signature's place in longs[]
  uint8_t lowRows[kMaxLong][16] = {};
  uint8_t highRows[kMaxLong][16] = {};

  QuickIndex() {
    const int32_t* table = DecTyper::kQuickSignatureTable;
    const uint32_t size = DecTyper::kQuickSignatureTableSize;
    if (size < 2) return;
    const uint32_t count = uint32_t(table[0]), base = uint32_t(table[1]);
    uint32_t at = 2;
    for (uint32_t s = 0; s < count && at + 1 < size; ++s) {
      const int32_t classId = table[at];
      const uint32_t n = uint32_t(table[at + 1]);
      const uint32_t pairs = at + 2;
      at = pairs + 2 * n;
      if (n == 0 || at > size) continue;  // never matches
      signatures.push_back({classId, n, table[pairs + 2 * (n - 1)] == 2, uint32_t(sets.size())});
      for (uint32_t k = 0; k < n; ++k) sets.push_back(ClassSet(table, size, base + uint32_t(table[pairs + 2 * k + 1])));
    }
    if (signatures.size() > 32) return;
    for (uint32_t s = 0; s < signatures.size(); ++s) {
      const uint32_t n = signatures[s].n;
      all |= uint32_t(1) << s;
      if (n > longest) longest = n;
      if (n <= kMasked) continue;
      if (longCount == kMaxLong || n > kMaxLength) return;
      longs[longCount++] = s;
    }
    // Two bytes are of one kind when every set takes both or neither. The
    // kinds are found by splitting: each set cuts every kind so far into
    // the bytes it takes and those it refuses. A set and its complement
    // cut alike, so the smaller of the two is walked, byte by byte: the
    // classes are mostly single bytes or every byte, and then cost next
    // to nothing. A set met before cuts nothing more, so repeated sets
    // need not be weeded out; the limit on distinct sets is counted only
    // where it could be passed.
    constexpr size_t kMaxDistinct = 512;
    if (sets.size() > kMaxDistinct) {
      const std::set<std::array<uint64_t, 4>> distinct(sets.begin(), sets.end());
      if (distinct.size() > kMaxDistinct) return;
    }
    // Whether each set takes more than half the bytes (and its refused
    // bytes are walked instead).
    std::vector<uint8_t> most(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) most[i] = Count(sets[i]) > 128;
    uint8_t partOf[256] = {};
    uint16_t partSize[256] = {256};
    uint32_t partCount = 1;
    uint16_t hits[256] = {};
    uint8_t split[256];
    uint8_t touched[256];
    for (size_t i = 0; i < sets.size(); ++i) {
      const std::array<uint64_t, 4>& set = sets[i];
      const bool complement = most[i];
      uint32_t touchedCount = 0;
      ForEachByte(set, complement, [&](uint32_t byte) {
        if (hits[partOf[byte]]++ == 0) touched[touchedCount++] = partOf[byte];
      });
      if (touchedCount == 0) continue;
      bool cuts = false;
      for (uint32_t t = 0; t < touchedCount; ++t) {
        const uint8_t part = touched[t];
        split[part] = part;
        if (hits[part] < partSize[part]) {
          split[part] = uint8_t(partCount);
          partSize[partCount++] = hits[part];
          partSize[part] = uint16_t(partSize[part] - hits[part]);
          cuts = true;
        }
        hits[part] = 0;
      }
      if (cuts) ForEachByte(set, complement, [&](uint32_t byte) { partOf[byte] = split[partOf[byte]]; });
    }
    // Kinds are numbered in the order of their smallest byte.
    int16_t number[256];
    std::fill(std::begin(number), std::end(number), int16_t(-1));
    for (uint32_t b = 0; b < 256; ++b) {
      int16_t& kind = number[partOf[b]];
      if (kind < 0) kind = int16_t(kindCount++);
      kinds[b] = uint8_t(kind);
    }
    // The masks the same way round: each set marks the kinds of the bytes
    // it takes (a kind lies wholly inside a set or wholly outside), or,
    // when it takes most bytes, every kind less those of the bytes it
    // refuses. A signature is not tested at positions past its length:
    // there every kind keeps it.
    masks.assign(size_t(kMasked) * kindCount, 0);
    std::vector<uint32_t> cleared(size_t(kMasked) * kindCount, 0);
    uint32_t everyKind[kMasked] = {};
    for (uint32_t s = 0; s < signatures.size(); ++s) {
      const uint32_t bit = uint32_t(1) << s;
      for (uint32_t k = 0; k < kMasked; ++k) {
        if (k >= signatures[s].n) {
          everyKind[k] |= bit;
          continue;
        }
        const std::array<uint64_t, 4>& set = sets[signatures[s].first + k];
        const bool complement = most[signatures[s].first + k];
        if (complement) everyKind[k] |= bit;
        std::vector<uint32_t>& marks = complement ? cleared : masks;
        ForEachByte(set, complement, [&](uint32_t byte) { marks[kinds[byte] * kMasked + k] |= bit; });
      }
    }
    for (uint32_t kind = 0; kind < kindCount; ++kind)
      for (uint32_t k = 0; k < kMasked; ++k) {
        uint32_t& mask = masks[kind * kMasked + k];
        mask = (mask | everyKind[k]) & ~cleared[kind * kMasked + k];
      }
    constexpr uint32_t kTail = kMaxLength - kMasked;
    tails.assign(size_t(kTail) * kindCount, 0);
    std::vector<uint8_t> tailCleared(size_t(kTail) * kindCount, 0);
    uint8_t everyTail[kTail] = {};
    for (uint32_t i = 0; i < longCount; ++i) {
      const Signature& signature = signatures[longs[i]];
      const uint8_t bit = uint8_t(1u << i);
      for (uint32_t k = kMasked; k < kMaxLength; ++k) {
        if (k >= signature.n) {
          everyTail[k - kMasked] |= bit;
          continue;
        }
        const std::array<uint64_t, 4>& set = sets[signature.first + k];
        const bool complement = most[signature.first + k];
        if (complement) everyTail[k - kMasked] |= bit;
        std::vector<uint8_t>& marks = complement ? tailCleared : tails;
        ForEachByte(set, complement, [&](uint32_t byte) { marks[kinds[byte] * kTail + (k - kMasked)] |= bit; });
      }
    }
    for (uint32_t kind = 0; kind < kindCount; ++kind)
      for (uint32_t k = 0; k < kTail; ++k) {
        uint8_t& tail = tails[kind * kTail + k];
        tail = uint8_t((tail | everyTail[k]) & ~tailCleared[kind * kTail + k]);
      }
    byteMasks.resize(size_t(256) * kMasked);
    byteTails.resize(size_t(256) * kTail);
    for (uint32_t b = 0; b < 256; ++b) {
      for (uint32_t k = 0; k < kMasked; ++k) byteMasks[k * 256 + b] = masks[kinds[b] * kMasked + k];
      for (uint32_t k = 0; k < kTail; ++k) byteTails[k * 256 + b] = tails[kinds[b] * kTail + k];
    }
    for (uint32_t i = 0; i < longCount; ++i) {
      const Signature& signature = signatures[longs[i]];
      if (signature.n < kMasked + 32) continue;
      const std::array<uint64_t, 4>& set = sets[signature.first + kMasked];
      bool same = true;
      for (uint32_t k = kMasked + 1; k < signature.n && same; ++k) same = sets[signature.first + k] == set;
      if (!same) continue;
      ForEachByte(set, false, [&](uint32_t byte) {
        const uint32_t hi = byte >> 4;
        (hi < 8 ? lowRows : highRows)[i][byte & 15] |= uint8_t(1u << (hi & 7));
      });
      uniformTails |= uint8_t(1u << i);
      uniformSignatures |= uint32_t(1) << longs[i];
    }
    for (uint32_t i = 0; i < longCount; ++i) {
      longSignatures |= uint32_t(1) << longs[i];
      longIndex[longs[i]] = uint8_t(i);
    }
    masked = true;
  }

  bool Takes(const Signature& signature, uint32_t k, uint8_t byte) const {
    const std::array<uint64_t, 4>& set = sets[signature.first + k];
    return set[byte >> 6] >> (byte & 63) & 1;
  }

  bool Matches(const Signature& signature, const uint8_t* head, uint32_t length) const {
    if (signature.n > length) return false;
    uint32_t k = 0;
    while (k < signature.n && Takes(signature, k, head[k])) ++k;
    return k == signature.n;
  }

  // The signatures that match the head, one bit each in table order.
  uint32_t Matching(const uint8_t* head, uint32_t length) const {
    uint32_t alive = all;
    if (length < longest) {
      for (uint32_t s = 0; s < signatures.size(); ++s)
        if (signatures[s].n > length) alive &= ~(uint32_t(1) << s);
    }
    // Straight loops without an early way out, which the compiler unrolls:
    // a head that matches nothing is rare enough not to be worth a branch
    // per byte.
    const uint32_t leading = length < kMasked ? length : kMasked;
    const uint32_t* byMask = byteMasks.data();
#pragma GCC unroll 16
    for (uint32_t k = 0; k < leading; ++k) alive &= byMask[k * 256 + head[k]];
    // The long signatures still alive go on; one longer than the head is
    // already out, so every byte read here lies in the head.
    const uint32_t aliveLong = alive & longSignatures;
    if (aliveLong == 0) return alive;
#ifdef __x86_64__
    // Only long signatures of one set past kMasked left (on text, the text
    // signature): each is tested to its own end, which lies in the head;
    // past it the table's rows keep it, so the answer is the same.
    if (DecHasAvx2() && (aliveLong & ~uniformSignatures) == 0) {
      for (uint32_t left = aliveLong; left; left &= left - 1) {
        const uint32_t s = uint32_t(__builtin_ctz(left)), i = longIndex[s];
        if (!AllTaken32(head + kMasked, signatures[s].n - kMasked, lowRows[i], highRows[i]))
          alive &= ~(uint32_t(1) << s);
      }
      return alive;
    }
#endif
    uint32_t tail = 0;
    for (uint32_t i = 0; i < longCount; ++i)
      if (alive >> longs[i] & 1) tail |= uint32_t(1) << i;
    const uint32_t end = length < longest ? length : longest;
    const uint8_t* byTail = byteTails.data();
    if (end == kMaxLength) {
      // The longest signature as long as the rows (the text signature's 64
      // bytes): a loop of fixed length, each position at a fixed offset.
#pragma GCC unroll 48
      for (uint32_t k = kMasked; k < kMaxLength; ++k) tail &= byTail[(k - kMasked) * 256 + head[k]];
    } else {
#pragma GCC unroll 8
      for (uint32_t k = kMasked; k < end; ++k) tail &= byTail[(k - kMasked) * 256 + head[k]];
    }
    for (uint32_t i = 0; i < longCount; ++i)
      if (!(tail >> i & 1)) alive &= ~(uint32_t(1) << longs[i]);
    return alive;
  }
};

}  // namespace

int MatchQuickSignatures(const uint8_t* head, uint32_t length, int32_t* list, uint32_t room) {
  if (!head || length == 0 || !list || room == 0) return QUICK_NONE;
  static const QuickIndex index;
  list[0] = 0;
  uint32_t collected = 0;
  // Matching signatures in table order: a definite one ends the walk, the
  // others are collected while there is room.
  auto take = [&](const QuickIndex::Signature& signature) {
    if (signature.definite) {
      list[0] = signature.classId;
      return QUICK_DEFINITE;
    }
    if (room == 0) return QUICK_NONE;
    list[collected++] = signature.classId;
    --room;
    if (room > 0) list[collected] = 0;
    return QUICK_CANDIDATES;
  };
  if (index.masked) {
    for (uint32_t matching = index.Matching(head, length); matching; matching &= matching - 1) {
      const int r = take(index.signatures[uint32_t(__builtin_ctz(matching))]);
      if (r == QUICK_DEFINITE) return r;
      if (r == QUICK_NONE) break;
    }
  } else {
    for (const QuickIndex::Signature& signature : index.signatures) {
      if (!index.Matches(signature, head, length)) continue;
      const int r = take(signature);
      if (r == QUICK_DEFINITE) return r;
      if (r == QUICK_NONE) break;
    }
  }
  return collected ? QUICK_CANDIDATES : QUICK_NONE;
}

namespace {

bool AceAt(const uint8_t* h, uint32_t p) { return memcmp(h + p + 7, "**ACE**", 7) == 0 && h[p + 4] == 0 && h[p + 16] <= 11; }

}  // namespace

SniffHints::SniffHints(const uint8_t* buffer, uint32_t size)
    : buffer_(buffer),
      size_(size),
      next7z_(size, kNone),
      nextPdf_(size, kNone),
      nextAce_(size, kNone),
      nextZip_(size, kNone),
      nextArj_(size, kNone) {
  uint32_t n7 = kNone, pdf = kNone, ace = kNone, zip = kNone, arj = kNone;
  for (uint32_t i = size; i-- > 0;) {
    if (size - i >= 6 && memcmp(buffer + i, "\x37\x7A\xBC\xAF\x27\x1C", 6) == 0) n7 = i;
    if (size - i >= 5 && memcmp(buffer + i, "%PDF-", 5) == 0) pdf = i;
    if (size - i >= 31 && AceAt(buffer, i)) ace = i;
    if (size - i >= 4 && (Le32(buffer + i) == 0x04034B50 || Le32(buffer + i) == 0x0A094B50)) zip = i;
    if (buffer[i] == 0x60 && ArjAt(buffer, size, i)) arj = i;
    next7z_[i] = n7;
    nextPdf_[i] = pdf;
    nextAce_[i] = ace;
    nextZip_[i] = zip;
    nextArj_[i] = arj;
  }
}

namespace {

// The first bytes of the signatures SniffType tests at the head's first
// byte: a head opening with any other byte passes every such test by. Most
// heads (text among them) open with none of them.
constexpr std::array<bool, 256> FixedFirstBytes() {
  std::array<bool, 256> set{};
  for (int b : {0x52, int('M'), int('I'), int('P'), int('B'), 0x60, int('S'), 0xD0, 0x01, 0x1F, 0x7B, 0x78, 0x00, 0x8C,
                0x89, int('D'), 0x09})
    set[b] = true;
  return set;
}
constexpr std::array<bool, 256> kFixedFirst = FixedFirstBytes();

}  // namespace

uint32_t SniffType(const uint8_t* h, uint32_t length, uint32_t start, uint32_t fileSizeLow, bool sfx, int kind,
                   bool strict, SniffNotes* notes, const SniffHints* hints) {
  if (!h) return 0;
  // Whether the head opens with one of those bytes (the tests of each
  // below open with their first byte).
  const bool fixed = length > 0 && kFixedFirst[h[0]];
  // Hints hold only for a head that runs to the end of their buffer.
  const uint32_t at = hints && h >= hints->buffer() && uint32_t(h - hints->buffer()) + uint64_t(length) == hints->size()
                          ? uint32_t(h - hints->buffer())
                          : SniffHints::kNone;
  if (at == SniffHints::kNone) hints = nullptr;
  if (kind == SNIFF_TYPER_MODE && length > 4 && At(h, length, 0, "%PDF-", 5)) return 31;
  if (fixed) {
    if (length > 6 && h[0] == 0x52) {
      if (At(h, length, 1, "\x45\x7E\x5E", 3)) return 19;
      if ((h[1] == 0x61 || start != 0) && At(h, length, 2, "\x72\x21\x1A\x07", 4) && h[6] <= 1) return 19;
    }
    if (length > 44 && At(h, length, 0, "MSCF", 4)) return 4;
    if (start == 0 && length > 3 && At(h, length, 0, "ISc(", 4)) return 44;
  }
  if (sfx) return 43;
  if (start == 0) {
    if (fixed && length > 3 && (At(h, length, 0, "PK\3\4", 4) || At(h, length, 0, "PK\5\6", 4))) return 24;
    if (fixed && length > 7 && (At(h, length, 0, "PK00PK\3\4", 8) || At(h, length, 0, "PK\7\10PK\3\4", 8)))
      return 24;
  } else {
    const uint32_t window = length < 542 ? length : 542;
    if (hints) {
      const uint32_t next = hints->NextZip(at);
      if (next != SniffHints::kNone && uint64_t(next) + 30 <= uint64_t(at) + window) return 24;
    } else {
      for (uint32_t i = 0; i + 30 <= window; ++i) {
        if (h[i] != 0x50) continue;
        uint32_t word = Le32(h + i);
        if (word == 0x04034B50 || word == 0x0A094B50) return 24;
      }
    }
  }
  if (fixed && start == 0 && length > 9 && At(h, length, 0, "BZh", 3) && h[3] >= 0x31 && h[3] <= 0x39 &&
      At(h, length, 4, "\x31\x41\x59\x26\x53\x59", 6))
    return 47;
  if (Lha(h, length)) return 12;
  if (start == 0) {
    if (fixed && ArjAt(h, length, 0)) return 3;
  } else if (kind == SNIFF_DEEP || start <= 25600) {
    const uint32_t limit = kind == SNIFF_TYPER_MODE ? 3072 : 10240;
    const uint32_t window = length < limit ? length : limit;
    if (hints) {
      const uint32_t next = hints->NextArj(at);
      if (next != SniffHints::kNone && uint64_t(next) < uint64_t(at) + window) return 3;
    } else {
      for (uint32_t p = 0; p < window; ++p)
        if (h[p] == 0x60 && ArjAt(h, length, p)) return 3;
    }
  }
  if (start != 0) {
    if (hints) {
      if (hints->NextAce(at) != SniffHints::kNone) return 30;
    } else {
      for (uint32_t p = 0; p + 31 <= length; ++p)
        if (AceAt(h, p)) return 30;
    }
  }
  if (start == 0) {
    if (fixed) {
      if (length > 13 && At(h, length, 0, "SZDD\x88\xF0\x27\x33", 8) && h[8] > 0x40) return 14;
      if (length > 7 && At(h, length, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return 18;
      if (length > 7 && At(h, length, 0, "\x01\x05\x00\x00\x02\x00\x00\x00", 8)) return 17;
    }
    if (length > 248 && Le32(h) == fileSizeLow && At(h, length, 241, "\x89PNG\r\n\x1A\n", 8)) return 41;
    if (fixed && Gzip(h, length)) return 7;
    if (length > 511) {
      if (At(h, length, 257, "ustar  ", 8) || At(h, length, 257, "ustar", 6) || At(h, length, 257, "GNUtar ", 8))
        return 21;
      if (TarTypeFlag(h[156]) && TarChecksum(h)) return 21;
    }
    if (fixed) {
      if (length > 4 && h[0] == 0x7B && h[1] == 0x5C && (h[2] | 0x20) == 'r' && (h[3] | 0x20) == 't' &&
          (h[4] | 0x20) == 'f')
        return 20;
      if (length > 3 && At(h, length, 0, "\x78\x9F\x3E\x22", 4)) return 22;
      if (length > 7 && At(h, length, 0, "\x00\x05\x16\x00\x00\x02\x00\x00", 8)) return 36;
      if (MacBinary(h, length)) return 35;
      if (Mms(h, length)) return 50;
    }
    if (length > 30 && At(h, length, 7, "**ACE**", 7) && h[4] == 0 && h[16] <= 11) return 30;
    if (fixed && kind != SNIFF_TYPER_MODE && length >= 16 &&
        At(h, length, 0, "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16))
      return 51;
  }
  // The banner's opening words, as both the Mac tools ("... with BinHex
  // 4.0)") and macutils' binhex ("...; you knew that already.)") write it.
  static const char kBinHex[] = "(This file must be converted";
  if (kind == SNIFF_DEEP && length >= 46 && At(h, length, 0, kBinHex, 28)) return 33;
  if (start == 0) {
    const uint8_t* window = kind == SNIFF_TYPER_MODE ? h + 1 : h;
    uint32_t size = kind == SNIFF_TYPER_MODE ? (length > 0 ? length - 1 : 0) : length;
    if (size > 1024) size = 1024;
    bool pdf;
    if (strict) {
      pdf = At(window, size, 0, "%PDF-", 5);
    } else if (hints) {
      const uint32_t from = at + uint32_t(window - h), next = hints->NextPdf(from);
      pdf = next != SniffHints::kNone && uint64_t(next) + 5 <= uint64_t(from) + size;
    } else {
      pdf = Find(window, size, "%PDF-", 5, FindAnchor("%PDF-", 5)) != nullptr;
    }
    if (pdf) return 31;
  }
  static constexpr char k7z[] = "\x37\x7A\xBC\xAF\x27\x1C";
  const char* sevenZip;
  if (strict) {
    sevenZip = At(h, length, 0, k7z, 6) ? reinterpret_cast<const char*>(h) : nullptr;
  } else if (hints) {
    const uint32_t next = hints->Next7z(at);
    sevenZip = next == SniffHints::kNone ? nullptr : reinterpret_cast<const char*>(h + (next - at));
  } else {
    sevenZip = Find(h, length, k7z, 6, FindAnchor(k7z, 6));
  }
  if (sevenZip) {
    if (notes) {
      notes->sevenZipFound = true;
      notes->sevenZipMarker = uint32_t(sevenZip - reinterpret_cast<const char*>(h));
    }
    return 48;
  }
  if (!fixed) return 0;
  if (length >= 4 && (At(h, length, 0, "SMFF", 4) || At(h, length, 0, "DSFT", 4))) {
    if (notes) notes->packageKind = 1;
    return 52;
  }
  if (length >= 90 && At(h, length, 0, "\x09\0\0\0\x01\0\0\0", 8) && Le32(h + 12) == 0 && h[52] == 0x14 &&
      h[53] == 0 && h[54] == 0 && h[55] == 0 && h[80] == 0x11 && h[81] == 0 && h[88] == 0 && h[89] == 0) {
    if (notes) notes->packageKind = 2;
    return 52;
  }
  return 0;
}

uint32_t TypeFromExtension(const char* name, int32_t nameType) {
  if (!name) return 0;
  const char* dot = strrchr(name, '.');
  if (!dot || strchr(dot, '/') || strchr(dot, '\\')) return 0;
  static const struct {
    const char* extension;
    uint32_t type;
  } kTypes[] = {{".7z", 48},  {".as", 36},  {".gz", 7},   {".lz", 14},   {".ace", 30},  {".arj", 3},  {".amg", 1},
                {".cab", 4},  {".eml", 33}, {".hqx", 33}, {".jar", 24},  {".lha", 12},  {".lzh", 12}, {".msg", 33},
                {".bz2", 47}, {".mb3", 35}, {".rtf", 20}, {".rar", 19},  {".tar", 21},  {".uue", 33}, {".zip", 24},
                {".ole1", 17}, {".tnef", 22}};
  for (const auto& t : kTypes) {
    if (strcasecmp(dot, t.extension) != 0) continue;
    if (t.type == 4 && nameType == 44) return 0;
    return t.type;
  }
  return 0;
}

bool HasExcludedExtension(const char* path) {
  static const char* const kExcluded[] = {".dll", ".gif", ".png", ".jpg", ".asf", ".avi", ".bmp", ".htm",
                                          ".ini", ".css", ".cur", ".fon", ".ico", ".inf", ".sys", ".ttf",
                                          ".wav", ".rom", ".cpl", ".uce", ".msc", ".drv", ".nt",  ".wmv",
                                          ".rm",  ".mp3", ".tlb", ".cpx", ".mov", ".mpg", ".m4a"};
  if (!path) return false;
  size_t length = strlen(path);
  if (length <= 4 || strncasecmp(path, "mem:/", 5) == 0) return false;
  for (const char* extension : kExcluded) {
    size_t n = strlen(extension);
    if (length > n && strcasecmp(path + length - n, extension) == 0) return true;
  }
  return false;
}

int32_t SkipCoffImage(DecFile stream, uint32_t* start) {
  const int64_t p = dec_ftell64(stream);
  if (p < 0) return 0;
  uint8_t header[20];
  if (dec_fread(header, 1, sizeof header, stream) != sizeof header || Le16(header) != 0x014C) {
    dec_fseek64(stream, p, SEEK_SET);
    return 0;
  }
  const uint32_t sections = Le16(header + 2), optional = Le16(header + 16);
  uint64_t raw = 0;
  bool ok = dec_fseek64(stream, optional, SEEK_CUR) == 0;
  // The section headers one by one: nothing to allocate for them.
  for (uint32_t i = 0; ok && i < sections; ++i) {
    uint8_t section[40];
    ok = dec_fread(section, 1, sizeof section, stream) == sizeof section;
    if (ok && i + 1 < sections) raw += Le32(section + 16);
  }
  if (!ok) {
    dec_fseek64(stream, p, SEEK_SET);
    return 0;
  }
  const uint64_t next = uint64_t(p) + 20 + optional + 40ull * sections + raw;
  if (next > uint64_t(INT64_MAX) || dec_fseek64(stream, int64_t(next), SEEK_SET) != 0) {
    dec_fseek64(stream, p, SEEK_SET);
    return 0;
  }
  *start = uint32_t(next);
  return 0;
}

}  // namespace decomposer
