#include "decomposer/engines/sevenzip/szfilters.h"

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sevenzip {

namespace {

constexpr uint64_t kDelta = 0x03;
constexpr uint64_t kX86 = 0x03030103;
constexpr uint64_t kPpc = 0x03030205;
constexpr uint64_t kIa64 = 0x03030401;
constexpr uint64_t kArm = 0x03030501;
constexpr uint64_t kArmt = 0x03030701;
constexpr uint64_t kSparc = 0x03030805;

// The length of the leading run of `run` (at most `limit` bytes) that holds
// no call or jump opcode: E8, E9, or 0F 80..8F with the byte before the run
// taken as `*last`, which comes back as the run's last byte. The run is
// copied to `to` as it is scanned (up to `limit` bytes there may be
// written). Sixteen bytes without an E8, E9 or 0F are passed over at once:
// on most data they are most of the bytes.
size_t PlainRun(const uint8_t* run, size_t limit, uint8_t* last, uint8_t* to) {
  size_t k = 0;
  uint8_t before = *last;
  for (;;) {
#ifdef __SSE2__
    if (before != 0x0F) {
      const __m128i fe = _mm_set1_epi8(char(0xFE)), e8 = _mm_set1_epi8(char(0xE8)), of = _mm_set1_epi8(0x0F);
      const size_t from = k;
      while (k + 16 <= limit) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), v);
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, fe), e8), _mm_cmpeq_epi8(v, of));
        if (_mm_movemask_epi8(hit) != 0) break;
        k += 16;
      }
      if (k != from) before = run[k - 1];
    }
#endif
    // Byte by byte through the sixteen that hold a candidate.
    const size_t end = std::min(limit, k + 16);
    for (; k < end; ++k) {
      const uint8_t b = run[k];
      if ((b & 0xFE) == 0xE8 || (before == 0x0F && (b & 0xF0) == 0x80)) {
        *last = before;
        return k;
      }
      to[k] = b;
      before = b;
    }
    if (k == limit) break;
  }
  *last = before;
  return k;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A 0x00 or 0xFF byte: the top byte of a near call target.
bool NearTop(uint8_t b) { return b == 0 || b == 0xFF; }

// x86: E8/E9 with a 32-bit operand. The encoder skipped operands whose
// opcode byte sat within the last three operand bytes of an earlier
// candidate; the three-bit mask of those recent candidates is carried over
// from piece to piece.
class X86Converter : public SzConverter {
 public:
  size_t Convert(uint8_t* data, size_t size) override {
    static const bool kAllowed[8] = {true, true, true, false, true, false, false, false};
    static const uint32_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
    if (size < 5) return 0;
    uint32_t mask = state_ & 7;
    size_t pos = 0;
    size_t last = size_t(0) - 1;  // the previous candidate, before the piece
    const size_t limit = size - 4;
    for (;;) {
      while (pos < limit && (data[pos] & 0xFE) != 0xE8) ++pos;
      if (pos >= limit) break;
      uint8_t* p = data + pos;
      const size_t gap = pos - last;
      if (gap > 3) {
        mask = 0;
      } else {
        mask = (mask << (gap - 1)) & 7;
        if (mask != 0 && (!kAllowed[mask] || NearTop(p[4 - kBitNumber[mask]]))) {
          last = pos;
          mask = ((mask << 1) & 7) | 1;
          ++pos;
          continue;
        }
      }
      last = pos;
      if (!NearTop(p[4])) {
        mask = ((mask << 1) & 7) | 1;
        ++pos;
        continue;
      }
      uint32_t src = Le32(p + 1);
      uint32_t dest;
      const uint32_t here = ip_ + 5 + uint32_t(pos);
      for (;;) {
        dest = src - here;
        if (mask == 0) break;
        const uint32_t shift = kBitNumber[mask] * 8;
        if (!NearTop(uint8_t(dest >> (24 - shift)))) break;
        src = dest ^ ((uint32_t(1) << (32 - shift)) - 1);
      }
      p[4] = uint8_t(~(((dest >> 24) & 1) - 1));
      p[3] = uint8_t(dest >> 16);
      p[2] = uint8_t(dest >> 8);
      p[1] = uint8_t(dest);
      pos += 5;
    }
    const size_t gap = pos - last;
    state_ = gap > 3 ? 0 : ((mask << (gap - 1)) & 7);
    ip_ += uint32_t(pos);
    return pos;
  }

 private:
  uint32_t ip_ = 0;
  uint32_t state_ = 0;
};

// The fixed-width converters: one instruction form each, at aligned
// positions, with the target relative to the instruction's address.
class FixedConverter : public SzConverter {
 public:
  explicit FixedConverter(uint64_t method) : method_(method) {}
  size_t Convert(uint8_t* data, size_t size) override {
    size_t done = 0;
    switch (method_) {
      case kArm: done = Arm(data, size); break;
      case kArmt: done = Armt(data, size); break;
      case kPpc: done = Ppc(data, size); break;
      case kSparc: done = Sparc(data, size); break;
      case kIa64: done = Ia64(data, size); break;
      default: break;
    }
    ip_ += uint32_t(done);
    return done;
  }

 private:
  size_t Arm(uint8_t* d, size_t size) {
    size &= ~size_t(3);
    for (size_t i = 0; i < size; i += 4) {
      if (d[i + 3] != 0xEB) continue;
      uint32_t src = (uint32_t(d[i + 2]) << 16 | uint32_t(d[i + 1]) << 8 | d[i]) << 2;
      uint32_t dest = (src - (ip_ + uint32_t(i) + 8)) >> 2;
      d[i + 2] = uint8_t(dest >> 16);
      d[i + 1] = uint8_t(dest >> 8);
      d[i] = uint8_t(dest);
    }
    return size;
  }
  size_t Armt(uint8_t* d, size_t size) {
    size &= ~size_t(1);
    if (size < 4) return 0;
    size_t i = 0;
    for (; i + 4 <= size; i += 2) {
      if ((d[i + 1] & 0xF8) != 0xF0 || (d[i + 3] & 0xF8) != 0xF8) continue;
      uint32_t src = ((uint32_t(d[i + 1]) & 7) << 19 | uint32_t(d[i]) << 11 | (uint32_t(d[i + 3]) & 7) << 8 | d[i + 2]) << 1;
      uint32_t dest = (src - (ip_ + uint32_t(i) + 4)) >> 1;
      d[i + 1] = uint8_t(0xF0 | ((dest >> 19) & 7));
      d[i] = uint8_t(dest >> 11);
      d[i + 3] = uint8_t(0xF8 | ((dest >> 8) & 7));
      d[i + 2] = uint8_t(dest);
      i += 2;
    }
    return i;
  }
  size_t Ppc(uint8_t* d, size_t size) {
    size &= ~size_t(3);
    for (size_t i = 0; i < size; i += 4) {
      if ((d[i] >> 2) != 0x12 || (d[i + 3] & 3) != 1) continue;
      uint32_t src = (uint32_t(d[i]) & 3) << 24 | uint32_t(d[i + 1]) << 16 | uint32_t(d[i + 2]) << 8 | (d[i + 3] & ~3u);
      uint32_t dest = src - (ip_ + uint32_t(i));
      d[i] = uint8_t(0x48 | ((dest >> 24) & 3));
      d[i + 1] = uint8_t(dest >> 16);
      d[i + 2] = uint8_t(dest >> 8);
      d[i + 3] = uint8_t((d[i + 3] & 3) | (dest & ~3u));
    }
    return size;
  }
  size_t Sparc(uint8_t* d, size_t size) {
    size &= ~size_t(3);
    for (size_t i = 0; i < size; i += 4) {
      if (!((d[i] == 0x40 && (d[i + 1] & 0xC0) == 0) || (d[i] == 0x7F && (d[i + 1] & 0xC0) == 0xC0))) continue;
      uint32_t src = Be32(d + i) << 2;
      uint32_t dest = (src - (ip_ + uint32_t(i))) >> 2;
      dest = (((0 - ((dest >> 22) & 1)) << 22) & 0x3FFFFFFF) | (dest & 0x3FFFFF) | 0x40000000;
      PutBe32(d + i, dest);
    }
    return size;
  }
  size_t Ia64(uint8_t* d, size_t size) {
    // Which of a bundle's three slots may hold a branch, by template.
    static const uint8_t kSlots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    size &= ~size_t(15);
    for (size_t i = 0; i < size; i += 16) {
      const uint32_t slots = kSlots[d[i] & 0x1F];
      for (uint32_t slot = 0, bitPos = 5; slot < 3; ++slot, bitPos += 41) {
        if (((slots >> slot) & 1) == 0) continue;
        const uint32_t bytePos = bitPos >> 3, bitRes = bitPos & 7;
        uint64_t instruction = 0;
        for (int j = 0; j < 6; ++j) instruction |= uint64_t(d[i + bytePos + j]) << (8 * j);
        uint64_t norm = instruction >> bitRes;
        if (((norm >> 37) & 0xF) != 0x5 || ((norm >> 9) & 0x7) != 0) continue;
        uint32_t src = uint32_t((norm >> 13) & 0xFFFFF);
        src |= uint32_t((norm >> 36) & 1) << 20;
        src <<= 4;
        uint32_t dest = (src - (ip_ + uint32_t(i))) >> 4;
        norm &= ~(uint64_t(0x8FFFFF) << 13);
        norm |= uint64_t(dest & 0xFFFFF) << 13;
        norm |= uint64_t(dest & 0x100000) << (36 - 20);
        instruction &= (uint64_t(1) << bitRes) - 1;
        instruction |= norm << bitRes;
        for (int j = 0; j < 6; ++j) d[i + bytePos + j] = uint8_t(instruction >> (8 * j));
      }
    }
    return size;
  }

  uint64_t method_;
  uint32_t ip_ = 0;
};

// Delta: each byte is the sum of its stored value and the byte `distance`
// places before it in the output.
class DeltaConverter : public SzConverter {
 public:
  explicit DeltaConverter(uint32_t distance) : distance_(distance) {}
  size_t Convert(uint8_t* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      const uint8_t v = uint8_t(data[i] + history_[(at_ - distance_) & 0xFF]);
      data[i] = v;
      history_[at_ & 0xFF] = v;
      ++at_;
    }
    return size;
  }

 private:
  uint32_t distance_;
  uint32_t at_ = 0;
  uint8_t history_[256] = {};
};

// The range decoder of BCJ2's selector stream: 11-bit probabilities.
class Bcj2Range {
 public:
  Bcj2Range(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Init() {
    if (end_ - p_ < 5) return false;
    for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | *p_++;
    return true;
  }
  // Answers the bit, or -1 when the stream ran out.
  int Bit(uint16_t* prob) {
    const uint32_t bound = (range_ >> 11) * *prob;
    int bit;
    if (code_ < bound) {
      range_ = bound;
      *prob = uint16_t(*prob + ((2048 - *prob) >> 5));
      bit = 0;
    } else {
      range_ -= bound;
      code_ -= bound;
      *prob = uint16_t(*prob - (*prob >> 5));
      bit = 1;
    }
    if (range_ < (1u << 24)) {
      if (p_ >= end_) return -1;
      range_ <<= 8;
      code_ = (code_ << 8) | *p_++;
    }
    return bit;
  }
  bool Done() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t range_ = 0xFFFFFFFF;
  uint32_t code_ = 0;
};

}  // namespace

bool SzIsFilterMethod(uint64_t methodId) {
  return methodId == kDelta || methodId == kX86 || methodId == kPpc || methodId == kIa64 || methodId == kArm ||
         methodId == kArmt || methodId == kSparc;
}

std::unique_ptr<SzConverter> SzMakeConverter(uint64_t methodId, uint32_t deltaDistance) {
  if (methodId == kX86) return std::make_unique<X86Converter>();
  if (methodId == kDelta) return std::make_unique<DeltaConverter>(deltaDistance);
  if (SzIsFilterMethod(methodId)) return std::make_unique<FixedConverter>(methodId);
  return nullptr;
}

int SzBcj2Decode(const Bcj2Input& in, uint64_t outSize, const std::function<bool(const uint8_t*, size_t)>& write,
                 bool* consumedAll) {
  *consumedAll = false;
  Bcj2Range rc(in.rc, in.rcSize);
  if (!rc.Init()) return 1;
  uint16_t probs[258];
  for (uint16_t& p : probs) p = 1024;
  // The main stream is taken in pieces of kIn; the output leaves in pieces
  // of kOut: a quarter of the write calls that pieces of kIn would take
  // when the output is a file, and still a buffer that stays in cache.
  constexpr size_t kIn = size_t(1) << 16, kOut = size_t(1) << 18;
  // Room for one converted call past a full buffer.
  std::vector<uint8_t> input(kIn), output(kOut + 8);
  size_t inPos = 0, inSize = 0, outLen = 0;
  bool mainEnded = false;
  auto refill = [&]() -> bool {
    if (mainEnded) return false;
    inSize = in.readMain(input.data(), input.size());
    inPos = 0;
    if (inSize == 0) mainEnded = true;
    return inSize != 0;
  };
  auto flush = [&]() -> bool {
    if (outLen == 0) return true;
    const bool ok = write(output.data(), outLen);
    outLen = 0;
    return ok;
  };
  size_t callPos = 0, jumpPos = 0;
  uint64_t produced = 0;
  uint8_t prev = 0;
  while (produced < outSize) {
    if (inPos == inSize && !refill()) return 1;
    // The plain bytes before the next possible call or jump, copied as a run.
    const size_t limit = size_t(std::min<uint64_t>({inSize - inPos, outSize - produced, kOut - outLen}));
    const uint8_t* run = input.data() + inPos;
    uint8_t last = prev;
    const size_t k = PlainRun(run, limit, &last, output.data() + outLen);
    outLen += k;
    inPos += k;
    produced += k;
    prev = last;
    if (k < limit) {
      const uint8_t b = run[k];
      ++inPos;
      output[outLen++] = b;
      ++produced;
      if (produced < outSize) {
        uint16_t* prob = b == 0xE8 ? &probs[prev] : (b == 0xE9 ? &probs[256] : &probs[257]);
        const int bit = rc.Bit(prob);
        if (bit < 0) return 1;
        if (bit == 0) {
          prev = b;
        } else {
          const uint8_t* src;
          if (b == 0xE8) {
            if (in.callSize - callPos < 4) return 1;
            src = in.call + callPos;
            callPos += 4;
          } else {
            if (in.jumpSize - jumpPos < 4) return 1;
            src = in.jump + jumpPos;
            jumpPos += 4;
          }
          const uint32_t dest = Be32(src) - uint32_t(produced + 4);
          for (int j = 0; j < 4 && produced < outSize; ++j) {
            output[outLen++] = uint8_t(dest >> (8 * j));
            ++produced;
          }
          prev = uint8_t(dest >> 24);
        }
      } else {
        prev = b;
      }
    }
    if (outLen >= kOut && !flush()) return 2;
  }
  if (!flush()) return 2;
  *consumedAll = inPos == inSize && !refill() && callPos == in.callSize && jumpPos == in.jumpSize && rc.Done();
  return 0;
}

}  // namespace sevenzip
