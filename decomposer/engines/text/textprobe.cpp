#include "decomposer/engines/text/textprobe.h"

#include <bit>
#include <iterator>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TEXT_PROBE_WIDE 1
#endif

#include "decomposer/engines/text/binhex/hqxlexer.h"
#include "decomposer/engines/text/mime/mimeidentify.h"
#include "decomposer/engines/text/uue/uuelexer.h"
#include "decomposer/foundation/cpufeatures.h"

namespace {

bool LineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

// The answers so far, and the identifiers' tests at a marked place.
struct ProbeVisit {
  const uint8_t* data;
  uint32_t size;
  const MIMEColonTest& colons;
  bool mimeOpen = true;  // no colon or DER prefix has let a field be named yet
  bool uue = false;
  uint32_t breakColon = 0;
  bool binHexMayOpen = false;

  // A place that may change an answer: a colon, the DER prefix's last
  // or third byte or a 'b' in either case (tested again here, so a mark
  // too many changes nothing). False once every answer is known.
  __attribute__((always_inline)) bool At(uint32_t p) {
    const uint8_t c = data[p];
    if (c == ':') {
      if (mimeOpen) {
        const uint32_t noted = breakColon;
        mimeOpen = colons.NamesNoField(data, p, &breakColon);
        if (breakColon != noted && !binHexMayOpen) binHexMayOpen = CHQXLexer::MayOpenAt(data, p);
      }
    } else if (c == 0xF7) {
      if (mimeOpen) mimeOpen = !MIMEIdentifier::DerPrefixEndsAt(data, p);
    } else if (c == 0x48) {
      // The wide steps mark the prefix's third byte.
      if (mimeOpen && p + 2 < size) mimeOpen = !MIMEIdentifier::DerPrefixEndsAt(data, p + 2);
    } else if ((c | 0x20) == 'b' && !uue && (p == 0 || LineBreak(data[p - 1]))) {
      uue = CUUELexer::BeginWordAt(data, p, size);
    }
    return mimeOpen || !uue;
  }
};

#ifdef TEXT_PROBE_WIDE
// The byte classes of the wide step: one class byte a byte, read from two
// nibble tables (lo[x & 15] & hi[x >> 4]), holds both what the byte is
// looked for as (its own bits) and what it is as the byte before a place
// (its prior bits). A byte x after a byte before is marked where
// want[class(x)] & class(before) is not zero, want giving the prior bits
// each own bit asks for:
// - a colon after a byte that needs the colon test: the control bytes as
//   one bit, the other rows' bytes as rectangles of high and low nibbles,
//   a bit a row pattern (patterns past the bits are merged, which marks
//   more);
// - a 'b' or 'B' after a control byte (the test after the pass asks for a
//   CR or LF itself);
// - the DER prefix's 0x48 after 0x86, whose prior bit is the top one: a
//   class with it reads nothing from want (as pshufb does), and no byte
//   looked for has it.
// The prior bits of a step's bytes come from their own classes shifted by
// one, so each byte's classes are read once.
struct WideClasses {
  alignas(16) uint8_t lo[16] = {}, hi[16] = {}, want[16] = {};
  bool sound = true;

  static constexpr uint8_t kColon = 0x01, kBegin = 0x02, kDer = 0x04;
  static constexpr uint8_t kControl = 0x08, kPriorDer = 0x80;
  static constexpr uint8_t kColonRows[] = {0x10, 0x20, 0x40};

  uint8_t ClassOf(uint8_t x) const { return lo[x & 15] & hi[x >> 4]; }
  bool Marks(uint8_t x, uint8_t before) const {
    const uint8_t own = ClassOf(x);
    return ((own & 0x80 ? 0 : want[own & 15]) & ClassOf(before)) != 0;
  }

  WideClasses() {
    lo[0xA] |= kColon;
    hi[0x3] |= kColon;
    lo[0x2] |= kBegin;
    hi[0x4] |= kBegin;
    hi[0x6] |= kBegin;
    lo[0x8] |= kDer;
    hi[0x4] |= kDer;
    for (uint8_t& l : lo) l |= kControl;
    hi[0x0] |= kControl;
    hi[0x1] |= kControl;
    lo[0x6] |= kPriorDer;
    hi[0x8] |= kPriorDer;
    // The bytes past the control rows before a colon that need its test,
    // row by row.
    const MIMEColonTest colons;
    std::vector<uint16_t> patterns;
    uint16_t rows[16] = {};
    for (uint32_t b = 0x20; b < 256; ++b) {
      if (colons.NeedsTest(uint8_t(b))) rows[b >> 4] |= uint16_t(1u << (b & 15));
    }
    constexpr uint32_t kBits = std::size(kColonRows);
    for (uint32_t h = 2; h < 16; ++h) {
      if (rows[h] == 0) continue;
      uint32_t k = 0;
      while (k < patterns.size() && patterns[k] != rows[h]) ++k;
      if (k == patterns.size()) {
        if (k < kBits) {
          patterns.push_back(rows[h]);
        } else {
          k = kBits - 1;
          patterns[k] |= rows[h];
        }
      }
      hi[h] |= kColonRows[k];
    }
    uint8_t colonPrior = kControl;
    for (uint32_t k = 0; k < patterns.size(); ++k) {
      for (uint32_t l = 0; l < 16; ++l) {
        if ((patterns[k] >> l) & 1) lo[l] |= kColonRows[k];
      }
      colonPrior |= kColonRows[k];
    }
    for (uint32_t i = 0; i < 16; ++i) {
      want[i] = uint8_t((i & kColon ? colonPrior : 0) | (i & kBegin ? kControl : 0) | (i & kDer ? kPriorDer : 0));
    }
    // Every place the tests need is marked (only these bytes have any).
    for (const uint32_t x : {uint32_t(':'), uint32_t('b'), uint32_t('B'), 0x48u}) {
      for (uint32_t b = 0; b < 256; ++b) {
        const bool need = x == ':' ? colons.NeedsTest(uint8_t(b)) : x == 0x48 ? b == 0x86 : LineBreak(uint8_t(b));
        if (need && !Marks(uint8_t(x), uint8_t(b))) sound = false;
      }
    }
  }
};

const WideClasses& TheWideClasses() {
  static const WideClasses classes;
  return classes;
}

__attribute__((target("avx2"), always_inline)) inline __m256i ClassesOf(const uint8_t* at, __m256i lo, __m256i hi,
                                                                        __m256i low4) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, low4)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4)));
}

// The classes met at 32 bytes whose classes are `classes`, `last` holding
// those of the 32 bytes before them (only its last byte is read): a byte
// not zero where the place is marked. The classes of the bytes before are
// the bytes' own moved up by one, across the lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i MeetsOf(__m256i classes, __m256i last, __m256i want) {
  const __m256i before = _mm256_alignr_epi8(classes, _mm256_permute2x128_si256(classes, last, 0x03), 15);
  return _mm256_and_si256(_mm256_shuffle_epi8(want, classes), before);
}

// The marks of a MeetsOf answer, a bit a byte: a class byte not zero gets
// its top bit.
__attribute__((target("avx2"), always_inline)) inline uint32_t MaskOf(__m256i meets) {
  return uint32_t(_mm256_movemask_epi8(_mm256_adds_epu8(meets, _mm256_set1_epi8(0x7F))));
}

__attribute__((target("avx2"), always_inline)) inline __m256i TableOf(const uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// The longest text the wide steps take: a mark word per 64 bytes.
constexpr uint32_t kWideWords = 1024;
constexpr uint32_t kWideMost = kWideWords * 64;

// The marks of data[1..size) (65 <= size <= kWideMost), 64 bytes a word:
// bit j of the word for step k stands for data[1 + 64 k + j]. The last
// step is drawn back to end with the text, its bytes of the step before
// dropped. Only the words with a mark are kept (words[i] for step
// steps[i]), so the tests after the pass go from mark to mark; the vectors
// stay in their registers through the pass. Gives the words kept.
__attribute__((target("avx2"))) uint32_t MarkWide(const uint8_t* data, uint32_t size, const WideClasses& c,
                                                  uint64_t* words, uint32_t* steps) {
  const __m256i lo = TableOf(c.lo), hi = TableOf(c.hi), want = TableOf(c.want);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  uint32_t k = 0, kept = 0, q = 1;
  // The classes of the 32 bytes before the step: only the last is read.
  __m256i last = _mm256_set1_epi8(char(c.ClassOf(data[0])));
  // Every step's word is stored and kept only when it holds a mark: a
  // branch on the marks would go wrong at every few steps of real text.
  for (; q + 64 <= size; q += 64, ++k) {
    const __m256i ca = ClassesOf(data + q, lo, hi, low4), cb = ClassesOf(data + q + 32, lo, hi, low4);
    const __m256i a = MeetsOf(ca, last, want), b = MeetsOf(cb, ca, want);
    last = cb;
    const uint64_t marks = uint64_t(MaskOf(a)) | uint64_t(MaskOf(b)) << 32;
    words[kept] = marks;
    steps[kept] = k;
    kept += marks != 0;
  }
  if (q < size) {
    const uint32_t at = size - 64;
    const __m256i ca = ClassesOf(data + at, lo, hi, low4), cb = ClassesOf(data + at + 32, lo, hi, low4);
    const __m256i before = _mm256_set1_epi8(char(c.ClassOf(data[at - 1])));
    const uint64_t marks =
        uint64_t(MaskOf(MeetsOf(ca, before, want))) | uint64_t(MaskOf(MeetsOf(cb, ca, want))) << 32;
    words[kept] = marks >> (q - at);
    steps[kept] = k;
    kept += words[kept] != 0;
  }
  return kept;
}
#endif

}  // namespace

TextProbe ProbeWholeText(const uint8_t* data, uint32_t size, bool wide) {
  TextProbe probe;
  probe.ran = true;
  if (size == 0) return probe;
  // Its tables are taken once, not a text at a time.
  static const MIMEColonTest colons;
  ProbeVisit v{data, size, colons};
  // The first byte has no byte before it: a colon there is tested, and
  // "begin" may open the text.
  bool going = data[0] == ':' || (data[0] | 0x20) == 'b' ? v.At(0) : true;
  uint32_t q = 1;
#ifdef TEXT_PROBE_WIDE
  // The wide steps need 64 bytes after the first.
  if (going && wide && size >= 65 && size <= kWideMost) {
    const WideClasses& classes = TheWideClasses();
    if (classes.sound) {
      uint64_t words[kWideWords];
      uint32_t steps[kWideWords];
      const uint32_t n = MarkWide(data, size, classes, words, steps);
      for (uint32_t i = 0; going && i < n; ++i) {
        for (uint64_t marks = words[i]; marks != 0; marks &= marks - 1) {
          if (!v.At(1 + 64 * steps[i] + uint32_t(std::countr_zero(marks)))) {
            going = false;
            break;
          }
        }
      }
      q = size;
    }
  }
#else
  (void)wide;
#endif
#ifdef __SSE2__
  if (going) {
    const __m128i colon = _mm_set1_epi8(':'), b = _mm_set1_epi8('b'), bit5 = _mm_set1_epi8(0x20);
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    const __m128i tail = _mm_set1_epi8(char(0xF7)), fourth = _mm_set1_epi8(char(0x86));
    for (; going && q + 16 <= size; q += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q - 1));
      const __m128i begins = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, bit5), b),
                                           _mm_or_si128(_mm_cmpeq_epi8(before, lf), _mm_cmpeq_epi8(before, cr)));
      const __m128i ends = _mm_and_si128(_mm_cmpeq_epi8(x, tail), _mm_cmpeq_epi8(before, fourth));
      uint32_t marks = uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, colon), begins), ends)));
      for (; marks != 0; marks &= marks - 1) {
        if (!v.At(q + uint32_t(std::countr_zero(marks)))) {
          going = false;
          break;
        }
      }
    }
  }
#endif
  for (; going && q < size; ++q) {
    const uint8_t c = data[q], before = data[q - 1];
    const bool mark = c == ':' || ((c | 0x20) == 'b' && LineBreak(before)) || (c == 0xF7 && before == 0x86);
    if (mark) going = v.At(q);
  }
  probe.noField = v.mimeOpen;
  probe.breakColon = v.breakColon;
  probe.binHexMayOpen = v.binHexMayOpen;
  probe.uueMayFind = v.uue;
  return probe;
}

TextProbe ProbeWholeText(const uint8_t* data, uint32_t size) {
#ifdef TEXT_PROBE_WIDE
  return ProbeWholeText(data, size, decomposer::DecHasAvx2());
#else
  return ProbeWholeText(data, size, false);
#endif
}

bool ProbeWideClassesSound() {
#ifdef TEXT_PROBE_WIDE
  return TheWideClasses().sound;
#else
  return false;
#endif
}
