#include "decomposer/engines/tnef/lzfu.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

const char kInitialDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript \\fdecor "
    "MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kInitialLength = sizeof kInitialDictionary - 1;
static_assert(kInitialLength == 207, "the initial dictionary holds 207 bytes");
constexpr uint32_t kRing = 4096;
constexpr uint32_t kMask = kRing - 1;
constexpr uint32_t kLzfu = 0x75465A4C;

uint32_t LzfuLe32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void InitDictionary(uint8_t* dict) {
  memset(dict, 0, kRing);
  memcpy(dict, kInitialDictionary, kInitialLength);
}

// The ring with an index of the positions by the three bytes that start
// there, so that the longest match is found without trying all 4096
// positions for every source byte.
class MatchIndex {
 public:
  MatchIndex() {
    InitDictionary(dict_);
    for (uint32_t& h : head_) h = kNone;
    for (uint32_t p = 0; p < kRing; ++p) {
      key_[p] = Key(p);
      Link(p);
    }
  }
  uint8_t At(uint32_t p) const { return dict_[p & kMask]; }
  void Store(uint32_t w, uint8_t b) {
    dict_[w & kMask] = b;
    for (uint32_t back = 0; back < 3; ++back) {
      const uint32_t p = (w - back) & kMask;
      Unlink(p);
      key_[p] = Key(p);
      Link(p);
    }
  }
  // The longest run at a position 0..4095 (the lowest position among
  // equals) that decodes to src[0..m) as the decoder copies it while
  // writing from w; 0 when none reaches 3 bytes.
  uint32_t Longest(const uint8_t* src, uint32_t m, uint32_t w, uint32_t* where) const {
    uint32_t bestLength = 0, bestPos = 0;
    auto consider = [&](uint32_t p) {
      const uint32_t n = Decodes(p, src, m, w);
      if (n >= 3 && (n > bestLength || (n == bestLength && p < bestPos))) {
        bestLength = n;
        bestPos = p;
      }
    };
    const uint32_t key = uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | src[2];
    for (uint32_t p = head_[Hash(key)]; p != kNone; p = next_[p]) {
      if (key_[p] == key) consider(p);
    }
    // Runs that reach the write position read bytes the copy itself writes.
    consider((w - 1) & kMask);
    consider((w - 2) & kMask);
    *where = bestPos;
    return bestLength;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr uint32_t kBuckets = 8192;
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 19; }
  uint32_t Key(uint32_t p) const {
    return uint32_t(dict_[p & kMask]) << 16 | uint32_t(dict_[(p + 1) & kMask]) << 8 | dict_[(p + 2) & kMask];
  }
  void Link(uint32_t p) {
    const uint32_t h = Hash(key_[p]);
    prev_[p] = kNone;
    next_[p] = head_[h];
    if (head_[h] != kNone) prev_[head_[h]] = p;
    head_[h] = p;
  }
  void Unlink(uint32_t p) {
    if (prev_[p] != kNone) {
      next_[prev_[p]] = next_[p];
    } else {
      head_[Hash(key_[p])] = next_[p];
    }
    if (next_[p] != kNone) prev_[next_[p]] = prev_[p];
  }
  uint32_t Decodes(uint32_t p, const uint8_t* src, uint32_t m, uint32_t w) const {
    uint32_t i = 0;
    for (; i < m; ++i) {
      const uint32_t back = (p + i - w) & kMask;
      const uint8_t b = back < i ? src[back] : dict_[(p + i) & kMask];
      if (b != src[i]) break;
    }
    return i;
  }

  uint8_t dict_[kRing];
  uint32_t key_[kRing];
  uint32_t prev_[kRing];
  uint32_t next_[kRing];
  uint32_t head_[kBuckets];
};

}  // namespace

LZMSCompressor::Output LZMSCompressor::Decompress(const uint8_t* source, size_t available, uint64_t limit) const {
  Output out;
  if (!source || available < 4) return out;
  const uint32_t compSize = LzfuLe32(source);
  if (compSize < 12 || uint64_t(compSize) + 4 > available) return out;
  const uint32_t rawSize = LzfuLe32(source + 4);
  out.length = rawSize;
  if (LzfuLe32(source + 8) != kLzfu) return out;
  // Every control byte with its eight two-byte references yields at most
  // 8 x 17 bytes from 17: a larger claim is not this stream's data, and
  // the zero fill must not make the limit moot.
  if ((limit != 0 && rawSize > limit) || uint64_t(rawSize) > 8 * uint64_t(compSize)) {
    out.tooLarge = true;
    return out;
  }
  try {
    out.data.assign(rawSize, 0);
  } catch (const std::bad_alloc&) {
    return out;
  }
  uint8_t dict[kRing];
  InitDictionary(dict);
  uint32_t w = kInitialLength;
  const uint8_t* in = source + 16;
  const uint8_t* end = source + 4 + compSize;
  size_t o = 0;
  while (in < end) {
    const uint8_t control = *in++;
    for (int bit = 0; bit < 8; ++bit) {
      if (in >= end) goto done;
      if (control & (1u << bit)) {
        if (in + 1 >= end) goto done;
        const uint32_t v = uint32_t(in[0]) << 8 | in[1];
        in += 2;
        const uint32_t offset = v >> 4, length = (v & 15) + 2;
        if (o + length > rawSize) goto done;
        for (uint32_t i = 0; i < length; ++i) {
          const uint8_t b = dict[(offset + i) & kMask];
          out.data[o++] = b;
          dict[w] = b;
          w = (w + 1) & kMask;
        }
      } else {
        if (o >= rawSize) goto done;
        const uint8_t b = *in++;
        out.data[o++] = b;
        dict[w] = b;
        w = (w + 1) & kMask;
      }
    }
  }
done:
  out.hasData = true;
  return out;
}

size_t LZMSCompressor::Compress(const uint8_t* source, size_t length, uint8_t* destination, size_t capacity) const {
  // The header and a whole stream of literals: anything less may not hold
  // incompressible data, and a cut stream would lose the end of the file.
  if (!destination || capacity < Capacity(length) || length >= 0xFFFFFFFFu) return 0;
  auto index = std::make_unique<MatchIndex>();
  uint32_t w = kInitialLength;
  size_t controlAt = 16, d = 17;
  uint8_t control = 0;
  int tokens = 0;
  size_t i = 0;
  while (i < length) {
    const size_t left = length - i;
    uint32_t matchLength = 0, where = 0;
    if (left >= 3) {
      const uint32_t m = uint32_t(left < 17 ? left : 17);
      matchLength = index->Longest(source + i, m, w, &where);
    }
    if (matchLength >= 3) {
      if (d + 2 > capacity) return 0;
      const uint32_t v = where << 4 | (matchLength - 2);
      destination[d++] = uint8_t(v >> 8);
      destination[d++] = uint8_t(v);
      control |= uint8_t(1u << tokens);
    } else {
      matchLength = 1;
      if (d + 1 > capacity) return 0;
      destination[d++] = source[i];
    }
    for (uint32_t k = 0; k < matchLength; ++k) {
      index->Store(w, source[i + k]);
      w = (w + 1) & kMask;
    }
    i += matchLength;
    if (++tokens == 8) {
      destination[controlAt] = control;
      control = 0;
      tokens = 0;
      if (i < length) {
        if (d + 1 > capacity) return 0;
        controlAt = d++;
      }
    }
  }
  if (tokens != 0 || length == 0) destination[controlAt] = control;
  // An empty source still holds its one (empty) control byte.
  const size_t total = d;
  Put32(destination, uint32_t(total - 4));
  Put32(destination + 4, uint32_t(length + 1));
  Put32(destination + 8, kLzfu);
  const uint32_t crc = ~uint32_t(crc32(0xFFFFFFFFu, destination + 16, uInt(total - 16)));
  Put32(destination + 12, crc);
  return total;
}
