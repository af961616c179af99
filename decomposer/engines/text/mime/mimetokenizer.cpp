#include "decomposer/engines/text/mime/mimetokenizer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decomposer/io/deccalls.h"
#include "decomposer/foundation/cpufeatures.h"

namespace mimetok {

namespace {

// Scanner states where a token starts.
enum : uint32_t {
  kStCr = 0, kStLf = 3, kStBlank = 4, kStSpecial = 6, kStQuote = 7, kStDomain = 13, kStComment = 19,
  kStAngle = 25, kStAtom = 31,
};
const uint32_t kFallbacks[] = {kStCr, kStLf, kStBlank, kStQuote, kStDomain, kStComment, kStAngle, kStSpecial, kStAtom};
constexpr uint32_t kConsumed = 100;

bool IsSpecialByte(uint8_t c) { return c != 0 && strchr("()<>@,;:.[]?=/\\\"", c) != nullptr; }

struct StartTable {
  uint8_t state[256];
  bool delimiter[256];
  StartTable() {
    for (int c = 0; c < 256; ++c) {
      state[c] = kStAtom;
      delimiter[c] = c < 32 || c == 127 || c == ' ' || IsSpecialByte(uint8_t(c));
    }
    state[uint8_t('\r')] = kStCr;
    state[uint8_t('\n')] = kStLf;
    state[uint8_t(' ')] = state[uint8_t('\t')] = kStBlank;
    state[uint8_t('"')] = kStQuote;
    state[uint8_t('(')] = kStComment;
    state[uint8_t('[')] = kStDomain;
    state[uint8_t('<')] = kStAngle;
    for (const char* p = "),./:;=>?@]\\"; *p; ++p) state[uint8_t(*p)] = kStSpecial;
  }
};
const StartTable kTokStarts;

// The bytes that end a run of PlainRun: 1 always (CR, LF), 8 on a main
// header line (the colon), 2 while the machine reads comments ('('), 4
// while it reads structured values (the openers of quoted strings, domain
// literals and angle addresses).
struct PlainStopTable {
  uint8_t stop[256] = {};
  PlainStopTable() {
    stop[uint8_t('\r')] = stop[uint8_t('\n')] = 1;
    stop[uint8_t(':')] = 8;
    stop[uint8_t('(')] = 2;
    stop[uint8_t('"')] = stop[uint8_t('[')] = stop[uint8_t('<')] = 4;
  }
};
const PlainStopTable kPlainStops;

bool TokBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// How a byte of a plain run ends and starts tokens: 0 it continues an
// atom; 1 a blank (NUL is read as a space); 2 it ends an atom and starts
// one (a delimiter whose start state is the atom's, such as a comma or a
// control byte); 3 a special, a token of its own.
enum : uint8_t { kPassAtom = 0, kPassBlank = 1, kPassStarter = 2, kPassSpecial = 3 };
struct PassClassTable {
  uint8_t cls[256];
  PassClassTable() {
    for (int c = 0; c < 256; ++c) {
      if (!kTokStarts.delimiter[c]) {
        cls[c] = kPassAtom;
      } else if (c == ' ' || c == '\t' || c == 0) {
        cls[c] = kPassBlank;
      } else {
        cls[c] = kTokStarts.state[c] == kStAtom ? kPassStarter : kPassSpecial;
      }
    }
  }
};
const PassClassTable kPassClasses;

// The first index of the token that ends at data[end - 1], as a plain run
// from data[0] cuts them; joined: the token began before data (the
// tokenizer was in the same kind of token, state 32 or 5, when the run
// began).
uint32_t PassTokenStart(const uint8_t* data, uint32_t end, uint32_t state, bool* joined) {
  const uint8_t* cls = kPassClasses.cls;
  const uint8_t c = cls[data[end - 1]];
  *joined = false;
  if (c == kPassSpecial || c == kPassStarter) return end - 1;
  uint32_t t = end - 1;
  while (t > 0 && cls[data[t - 1]] == c) --t;
  if (c == kPassAtom) {
    if (t > 0 && cls[data[t - 1]] == kPassStarter) return t - 1;
    if (t == 0 && state == 32) *joined = true;
  } else if (t == 0 && state == 5) {
    *joined = true;
  }
  return t;
}

// The first index of data[0..most) whose byte ends a plain run under
// stops (kPlainStops' bits), or most: sixteen bytes a test.
inline uint32_t FindPlainStop(const uint8_t* data, uint32_t most, uint8_t stops) {
  uint32_t e = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), colon = _mm_set1_epi8(':'),
                paren = _mm_set1_epi8('('), quote = _mm_set1_epi8('"'), bracket = _mm_set1_epi8('['),
                angle = _mm_set1_epi8('<');
  for (; e + 16 <= most; e += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + e));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
    if (stops & 8) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, colon));
    if (stops & 2) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, paren));
    if (stops & 4) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, bracket), _mm_cmpeq_epi8(v, angle))));
    }
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return e + uint32_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  while (e < most && !(kPlainStops.stop[data[e]] & stops)) ++e;
  return e;
}

// The high bit of each byte of v that is zero, and maybe of bytes above
// one (never below): whether any is, and where the lowest one is.
constexpr uint64_t kEachByte = 0x0101010101010101ull;
inline uint64_t ZeroBytes(uint64_t v) { return (v - kEachByte) & ~v & (kEachByte * 0x80); }

uint32_t PassTokenCode(uint8_t cls) {
  return cls == kPassBlank ? kTokLwsp : cls == kPassSpecial ? kTokSpecial : kTokAtom;
}

// The bytes that end a run inside a literal, by the literal's inner state
// (bit 0 quoted string, 1 domain literal, 2 comment, 3 angle address):
// line breaks, the backslash and the closing byte; in a comment the
// opening parenthesis too. The others are only appended.
struct LiteralStopTable {
  uint8_t stop[256] = {};
  LiteralStopTable() {
    stop[uint8_t('\r')] = stop[uint8_t('\n')] = stop[uint8_t('\\')] = 0x0F;
    stop[uint8_t('"')] |= 1;
    stop[uint8_t(']')] |= 2;
    stop[uint8_t(')')] |= 4;
    stop[uint8_t('(')] |= 4;
    stop[uint8_t('>')] |= 8;
    // NUL is appended as a space: bit 4 keeps it out of the copies of
    // eight bytes at a time.
    stop[0] |= 0x10;
  }
};
const LiteralStopTable kLiteralStops;

// The closing parenthesis of a comment whose opening one is at data[0],
// its nested ones closed, as the tokenizer's comment states read it (a
// backslash escapes the next byte): its index, or 0 when a line break
// (escaped or not) or the end comes first. The bytes between stops are
// stepped over eight at a time.
uint32_t FindCommentClose(const uint8_t* data, uint32_t end) {
  const uint8_t* stop = kLiteralStops.stop;
  uint32_t depth = 0, j = 1;
  for (;;) {
    while (j + 8 <= end && !((stop[data[j]] | stop[data[j + 1]] | stop[data[j + 2]] | stop[data[j + 3]] |
                              stop[data[j + 4]] | stop[data[j + 5]] | stop[data[j + 6]] | stop[data[j + 7]]) &
                             4)) {
      j += 8;
    }
    while (j < end && !(stop[data[j]] & 4)) ++j;
    if (j >= end) return 0;
    const uint8_t b = data[j];
    if (b == '\r' || b == '\n') return 0;
    if (b == '\\') {
      if (++j >= end || data[j] == '\r' || data[j] == '\n') return 0;
    } else if (b == '(') {
      ++depth;
    } else if (depth == 0) {
      return j;  // ')'
    } else {
      --depth;
    }
    ++j;
  }
}

// How many of p[0..room) are no delimiter: eight bytes are looked up
// before one test (binary members hold long runs of such bytes).
inline __attribute__((always_inline)) uint32_t TokAtomRun(const uint8_t* p, uint32_t room) {
  const bool* d = kTokStarts.delimiter;
  uint32_t j = 0;
  while (j + 8 <= room && !(d[p[j]] | d[p[j + 1]] | d[p[j + 2]] | d[p[j + 3]] | d[p[j + 4]] | d[p[j + 5]] |
                            d[p[j + 6]] | d[p[j + 7]])) {
    j += 8;
  }
  while (j < room && !d[p[j]]) ++j;
  return j;
}

// TokAtomRun that also copies the bytes it passes to out: the first eight
// one by one (the atoms of binary data and the words of text are a few
// bytes long, too short for a test of eight or a library copy to pay),
// then eight at a time where eight are no delimiter.
inline __attribute__((always_inline)) uint32_t TokAtomCopy(const uint8_t* p, char* out, uint32_t room) {
  const bool* d = kTokStarts.delimiter;
  const uint32_t head = std::min<uint32_t>(room, 8);
  uint32_t j = 0;
  for (; j < head; ++j) {
    const uint8_t c = p[j];
    if (d[c]) return j;
    out[j] = char(c);
  }
  while (j + 8 <= room && !(d[p[j]] | d[p[j + 1]] | d[p[j + 2]] | d[p[j + 3]] | d[p[j + 4]] | d[p[j + 5]] |
                            d[p[j + 6]] | d[p[j + 7]])) {
    memcpy(out + j, p + j, 8);
    j += 8;
  }
  for (; j < room; ++j) {
    const uint8_t c = p[j];
    if (d[c]) break;
    out[j] = char(c);
  }
  return j;
}

// What DerLines has counted so far: the line breaks and tags, and the last
// line start found (the byte after a break that starts an atom) with the
// breaks and tags before it and the length of its own break.
struct DerTally {
  uint32_t lines = 0, tags = 0;
  uint32_t at = 0, atLines = 0, atTags = 0, atBreak = 0;
};

// The marks of data's bytes from base (bit k: the byte base + k) in
// order, as DerLines counts them: false when one ends the pass. most: the
// bytes the pass may take; first: the byte before data.
inline __attribute__((always_inline)) bool DerMarks(const uint8_t* data, uint64_t mask, uint32_t base, uint32_t most,
                                                    uint8_t first, DerTally* tally) {
  static const uint8_t kPrefix[5] = {0x2A, 0x86, 0x48, 0x86, 0xF7};
  while (mask != 0) {
    const uint32_t p = base + uint32_t(__builtin_ctzll(mask));
    mask &= mask - 1;
    // The bytes after these are needed: a pass never ends on one.
    if (p + 1 >= most) return false;
    const uint8_t c = data[p];
    const uint8_t next = data[p + 1];
    if (c == 0x06) {
      // The tag atom ends at any delimiter (NUL reads as a blank).
      if (kTokStarts.delimiter[next]) ++tally->tags;
      continue;
    }
    if (c == 0x2A) {
      // The prefix after the tag moves the machine on.
      if (most - p < 5 || (next == kPrefix[1] && memcmp(data + p, kPrefix, 5) == 0)) return false;
      continue;
    }
    if (c == '(') return false;
    // A blank after a break or a colon begins a line or value with
    // blanks: the machine defers a warning there.
    if (next == ' ' || next == '\t' || next == 0) return false;
    if (c == '\r') {
      ++tally->lines;
      if (next != '\n' && kTokStarts.state[next] == kStAtom) {
        tally->at = p + 2;
        tally->atLines = tally->lines;
        tally->atTags = tally->tags;
        tally->atBreak = 1;
      }
    } else if (c == '\n') {
      const uint8_t prev = p > 0 ? data[p - 1] : first;
      if (prev != '\r') ++tally->lines;
      if (kTokStarts.state[next] == kStAtom) {
        tally->at = p + 2;
        tally->atLines = tally->lines;
        tally->atTags = tally->tags;
        tally->atBreak = prev == '\r' ? 2 : 1;
      }
    }
  }
  return true;
}

#if defined(__x86_64__)
// The classes of the bytes of v by their two halves (tables of 16 bytes in
// each lane).
__attribute__((target("avx2"))) inline __m256i DerClasses(__m256i v, __m256i lowClasses, __m256i highClasses) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(lowClasses, _mm256_and_si256(v, nibble)),
                          _mm256_shuffle_epi8(highClasses, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// DerLines' look at 64 bytes at a time with 32-byte registers where the
// processor has them: the bytes that matter (line breaks, colons, tags,
// the prefix's first byte, the parenthesis while comments are read), and
// whether a byte up to the space is among them. The steps from *at that
// end by end are passed here, each noting whether it held a byte up to the
// space (lowSeen: the end of the last that did), and the marks of those
// that hold some are counted (DerMarks), until a mark ends the pass (true,
// *at the step that held it) or 2048 bytes went by without a byte up to
// the space (false, *broke set) or the steps run out (false). *at: the
// step where the caller goes on.
__attribute__((target("avx2"))) bool DerSkip64(const uint8_t* data, uint32_t* at, uint32_t end, bool comments,
                                                uint32_t* lowSeen, bool* broke, uint8_t first, DerTally* tally) {
  // Each byte's classes by its two halves: bit 0 LF, CR and the tag, 1 the
  // colon, 2 the prefix's first byte, 3 the parenthesis, 4 the bytes below
  // 0x20, 5 the space. Bits 0 to 2 (and 3 while comments are read) are the
  // marks; bits 4 and 5 the bytes up to the space.
  const __m256i lowClasses = _mm256_setr_epi8(48, 16, 16, 16, 16, 16, 17, 16, 24, 16, 23, 16, 16, 17, 16, 16,
                                              48, 16, 16, 16, 16, 16, 17, 16, 24, 16, 23, 16, 16, 17, 16, 16);
  const __m256i highClasses = _mm256_setr_epi8(17, 16, 44, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               17, 16, 44, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i marks = _mm256_set1_epi8(comments ? 0x0F : 0x07), low = _mm256_set1_epi8(0x30);
  // The counts and the last step with a low byte are kept in registers
  // while the steps go by, and handed back at the end.
  DerTally t = *tally;
  uint32_t seen = *lowSeen;
  uint32_t j = *at;
  bool stopped = false;
  for (; j + 64 <= end; j += 64) {
    const __m256i ca = DerClasses(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + j)), lowClasses,
                                  highClasses);
    const __m256i cb = DerClasses(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + j + 32)), lowClasses,
                                  highClasses);
    const __m256i both = _mm256_or_si256(ca, cb);
    if (!_mm256_testz_si256(both, low)) {
      seen = j + 64;
    } else if (j + 64 - seen >= 2048) {
      *broke = true;
      break;
    }
    if (_mm256_testz_si256(both, marks)) continue;  // most steps hold no mark
    const uint64_t hits =
        ~(uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(ca, marks), zero)))) |
          uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(cb, marks), zero)))) << 32);
    if (hits != 0 && !DerMarks(data, hits, j, end, first, &t)) {
      stopped = true;
      break;
    }
  }
  *tally = t;
  *lowSeen = seen;
  *at = j;
  return stopped;
}

#endif

}  // namespace

MIMETokenizer::MIMETokenizer(MIMETokenParser* parser, uint32_t scanLimit) : parser_(parser), scanLimit_(scanLimit) {
  if (parser_) parser_->SetLexer(this);
}

bool MIMETokenizer::WarnCondition() const { return parser_->headersSeen && parser_->headerMode; }

int32_t MIMETokenizer::HandOver(uint32_t code, uint32_t length, uint32_t start) {
  // The byte after the token may never have been written (the buffer is
  // not cleared when the tokenizer is made): it is kept by copying.
  char saved;
  memcpy(&saved, buffer_ + length, 1);
  buffer_[length] = 0;
  int32_t r = parser_->ProcessToken(code, buffer_, length, start, line_);
  memcpy(buffer_ + length, &saved, 1);
  if (parser_->lineStyleReset) {
    // The style taken from binary data is forgotten.
    parser_->lineStyleReset = false;
    style_ = 0;
  }
  last_ = r;
  if (r == 2) {
    stop_ = true;
    marked_ = true;
  }
  length_ = 0;
  state_ = 0;
  byteMode_ = parser_->byteModeWanted;
  afterBreak_ = false;
  return r;
}

void MIMETokenizer::Restart(uint8_t byte) {
  buffer_[0] = char(byte);
  length_ = 1;
  tokenStart_ = offset_;
  fallback_ = 1;
  state_ = kTokStarts.state[byte];
}

// Runs the scanner on the byte (already appended) until a state consumes
// it. Results below 0 end the scan.
int32_t MIMETokenizer::Run(uint8_t c) {
  // State 0 on entry: the byte's start state (CRs a Subject line kept may
  // lead the buffer).
  uint32_t s = state_ == 0 ? kTokStarts.state[c] : state_;
  auto reject = [&]() {
    if (fallback_ >= sizeof kFallbacks / sizeof kFallbacks[0]) fallback_ = sizeof kFallbacks / sizeof kFallbacks[0] - 1;
    s = kFallbacks[fallback_++];
  };
  auto eolThenRestart = [&](uint32_t length) -> int32_t {
    int32_t r = HandOver(kTokEol, length, tokenStart_);
    ++line_;
    afterBreak_ = true;
    if (r < 0) return r;
    Restart(c);
    s = state_;
    return 1;
  };
  for (;;) {
    int32_t r = 1;
    switch (s) {
      case 0:
        if (c == '\r') {
          state_ = 1;
          return 1;
        }
        reject();
        continue;
      case 1:
        if (c == '\n') {
          state_ = 2;
          blanks_ = 0;
          if (WarnCondition()) {
            if (style_ == 1) parser_->AddWarning(10015, 2);
            if (style_ == 2) parser_->AddWarning(10016, 2);
          }
          return 1;
        }
        if (WarnCondition() && style_ != 1) {
          parser_->AddWarning(10015, 1);
          if (c == '\r' && parser_->keyword == 27) {
            state_ = 0;
            return 1;
          }
        }
        if (TokBlank(c) && parser_->headerMode) {
          fold_ = true;
          blanks_ = 1;
          lastBlank_ = c;
          state_ = 2;
          return 1;
        }
        if ((r = eolThenRestart(length_ - 1)) < 0) return r;
        continue;
      case 2:
        if (afterBreak_) {
          if ((r = eolThenRestart(length_ - 1)) < 0) return r;
          continue;
        }
        if (TokBlank(c) && parser_->headerMode) {
          ++line_;
          ++blanks_;
          fold_ = true;
          lastBlank_ = c;
          state_ = 5;
          return 1;
        }
        if (fold_) {
          r = HandOver(kTokLwsp, length_ - 1, tokenStart_);
          fold_ = false;
          if (r < 0) return r;
          Restart(c);
          s = state_;
          continue;
        }
        if ((r = eolThenRestart(length_ - 1)) < 0) return r;
        continue;
      case 3:
        if (c != '\n') {
          reject();
          continue;
        }
        // A stray LF in a Subject of another line style does not end it.
        if (WarnCondition() && style_ != 2) {
          parser_->AddWarning(10016, 2);
          if (parser_->keyword == 27) {
            state_ = 0;
            return 1;
          }
        }
        blanks_ = 0;
        state_ = 2;
        return 1;
      case 4:
        if (!TokBlank(c)) {
          reject();
          continue;
        }
        blanks_ = 1;
        lastBlank_ = c;
        state_ = 5;
        return 1;
      case 5:
        if (TokBlank(c)) {
          ++blanks_;
          lastBlank_ = c;
          state_ = 5;
          return 1;
        }
        if ((c == '\r' || c == '\n') && !afterBreak_ && fold_ && blanks_ == 1 && lastBlank_ == '\t') {
          // A line holding one tab ends the header block like an empty line.
          fold_ = false;
          if ((r = eolThenRestart(length_ - 1)) < 0) return r;
          continue;
        }
        r = HandOver(kTokLwsp, length_ - 1, tokenStart_);
        fold_ = false;
        if (r < 0) return r;
        Restart(c);
        s = state_;
        continue;
      case kStSpecial:
        if (!IsSpecialByte(c)) {
          reject();
          continue;
        }
        r = HandOver(kTokSpecial, length_, tokenStart_);
        tokenStart_ = offset_ + 1;
        return r < 0 ? r : 1;
      case kStQuote:
      case kStDomain:
      case kStAngle:
        if ((s == kStQuote && c == '"') || (s == kStDomain && c == '[') || (s == kStAngle && c == '<')) {
          if (parser_->structured) {
            state_ = s + 1;
            return 1;
          }
        }
        reject();
        continue;
      case kStComment:
        if (c == '(' && parser_->comments) {
          depth_ = 0;
          state_ = 20;
          return 1;
        }
        reject();
        continue;
      // Inside a literal: base is the literal's inner state (8, 14, 20, 26).
      case 8: case 14: case 20: case 26: {
        const uint32_t base = s;
        const char close = base == 8 ? '"' : base == 14 ? ']' : base == 20 ? ')' : '>';
        const uint32_t code = base == 8 ? kTokQuoted : base == 14 ? kTokDomainLiteral
                              : base == 20 ? kTokComment : kTokAngle;
        if (base == 20 && c == '(') {
          ++depth_;
          state_ = base;
          return 1;
        }
        if (c == uint8_t(close)) {
          if (base == 20 && depth_ > 0) {
            --depth_;
            state_ = base;
            return 1;
          }
          r = HandOver(code, length_, tokenStart_);
          tokenStart_ = offset_ + 1;
          return r < 0 ? r : 1;
        }
        if (c == '\r' || c == '\n') {
          foldMark_ = length_ - 1;
          state_ = base + (c == '\r' ? 2 : 3);
          return 1;
        }
        state_ = c == '\\' ? base + 1 : base;
        return 1;
      }
      case 9: case 15: case 21: case 27:
        state_ = s - 1;
        return 1;
      case 10: case 11: case 16: case 17: case 22: case 23: case 28: case 29: {
        const uint32_t base = s == 10 || s == 11 ? 8 : s == 16 || s == 17 ? 14 : s == 22 || s == 23 ? 20 : 26;
        const bool afterCr = s == base + 2;
        const uint32_t code = base == 8 ? kTokQuoted : base == 14 ? kTokDomainLiteral
                              : base == 20 ? kTokComment : kTokAngle;
        if (TokBlank(c)) {
          state_ = base + 4;
          return 1;
        }
        if (afterCr && c == '\n') {
          state_ = base + 3;
          return 1;
        }
        // No continuation: the literal ends at the line break.
        uint32_t keep = length_ - 1;
        uint32_t eolStart = offset_;
        char eol[2];
        uint32_t eolLength = 0;
        if (base == 8 && !afterCr) {
          // A quoted string leaves its CR LF or LF to the line end.
          uint32_t stripped = 0;
          while (keep > 0 && stripped < 2 && (buffer_[keep - 1] == '\n' || buffer_[keep - 1] == '\r')) {
            --keep;
            ++stripped;
          }
          eolLength = stripped;
          memcpy(eol, buffer_ + keep, stripped);
          eolStart = offset_ - stripped;
        } else if (base == 20) {
          eolStart = offset_ - (length_ - 1 - foldMark_);
        }
        r = HandOver(code, keep, tokenStart_);
        if (r < 0) return r;
        memcpy(buffer_, eol, eolLength);
        r = HandOver(kTokEol, eolLength, eolStart);
        ++line_;
        afterBreak_ = true;
        if (r < 0) return r;
        Restart(c);
        s = state_;
        continue;
      }
      case 12: case 18: case 24: case 30:
        if (TokBlank(c)) {
          state_ = s;
          return 1;
        }
        // The line break and its blanks vanish from the literal.
        buffer_[foldMark_] = char(c);
        length_ = foldMark_ + 1;
        s = s - 4;
        continue;
      case kStAtom:
        state_ = 32;
        return 1;
      case 32:
        if (kTokStarts.delimiter[c]) {
          r = HandOver(kTokAtom, length_ - 1, tokenStart_);
          if (r < 0) return r;
          Restart(c);
          s = state_;
          continue;
        }
        state_ = 32;
        return 1;
      default:
        reject();
        continue;
    }
  }
}

int32_t MIMETokenizer::ScanByte(uint8_t byte) {
  if (!parser_) return 0;
  if (style_ == 0 && !parser_->binary) {
    if (byte == '\n') {
      style_ = previous_ == '\r' ? 3 : 2;
    } else if (previous_ == '\r') {
      style_ = 1;
    }
  }
  if (byte == '\n') {
    breakLength_ = previous_ == '\r' ? 2 : 1;
  } else if (previous_ == '\r') {
    breakLength_ = 1;
  }
  previous_ = byte;
  last_ = 1;
  marked_ = false;
  if (length_ >= kTokenBufferSize) {
    int32_t r = HandOver(kTokAtom, length_, tokenStart_);
    tokenStart_ = offset_;
    if (r < 0) return r;
  }
  if (byte == 0) byte = ' ';
  buffer_[length_++] = char(byte);
  if (length_ == 1) tokenStart_ = offset_;
  fallback_ = 1;
  int32_t r = Run(byte);
  ++offset_;
  if (r < 0) {
    Reset();
    return r;
  }
  int32_t result = last_;
  if (marked_) result = last_ != 0 ? 2 : 3;
  if (stop_) return result;
  if (scanLimit_ != 0 && offset_ > scanLimit_) return 0;
  return result;
}

uint32_t MIMETokenizer::ContinueAtom(const uint8_t* data, uint32_t n) {
  // In state 32 a byte that is no delimiter is appended and nothing else
  // changes: no CR or LF (the line style and break length stay), no NUL.
  if (state_ != 32 || !parser_ || length_ == 0 || length_ >= kTokenBufferSize || previous_ == '\r') return 0;
  const uint32_t k = TokAtomRun(data, RunRoom(n));
  if (k == 0) return 0;
  memcpy(buffer_ + length_, data, k);
  RunAppended(k, data[k - 1]);
  return k;
}

uint32_t MIMETokenizer::ContinueLiteral(const uint8_t* data, uint32_t n) {
  // In a literal's inner state a byte other than these stops is appended
  // (NUL as a space) and nothing else changes: no CR or LF, so the line
  // style and break length stay.
  uint8_t bit;
  switch (state_) {
    case 8: bit = 1; break;
    case 14: bit = 2; break;
    case 20: bit = 4; break;
    case 26: bit = 8; break;
    case 5: case 12: case 18: case 24: case 30: bit = 0; break;
    default: return 0;
  }
  if (!parser_ || length_ >= kTokenBufferSize || previous_ == '\r') return 0;
  const uint32_t most = RunRoom(n);
  char* out = buffer_ + length_;
  uint32_t k = 0;
  if (bit == 0) {
    // Blanks after blanks (state 5), or after a literal's line break
    // (12, 18, 24, 30), only go into the buffer, whatever the machine
    // reads: the blanks token or the literal's fold goes on (NUL as a
    // space). In state 5 they are counted.
    for (; k < most; ++k) {
      const uint8_t c = data[k];
      if (c != ' ' && c != '\t' && c != 0) break;
      out[k] = c == 0 ? ' ' : char(c);
    }
    if (k == 0) return 0;
    if (state_ == 5) {
      blanks_ += k;
      lastBlank_ = uint8_t(out[k - 1]);
    }
    RunAppended(k, data[k - 1]);
    return k;
  }
  const uint8_t* stop = kLiteralStops.stop;
  const uint8_t wide = uint8_t(bit | 0x10);
  while (k + 8 <= most && !((stop[data[k]] | stop[data[k + 1]] | stop[data[k + 2]] | stop[data[k + 3]] |
                             stop[data[k + 4]] | stop[data[k + 5]] | stop[data[k + 6]] | stop[data[k + 7]]) &
                            wide)) {
    memcpy(out + k, data + k, 8);
    k += 8;
  }
  for (; k < most; ++k) {
    const uint8_t c = data[k];
    if (stop[c] & bit) break;
    out[k] = c == 0 ? ' ' : char(c);
  }
  if (k == 0) return 0;
  RunAppended(k, data[k - 1]);
  return k;
}

uint32_t MIMETokenizer::RunRoom(uint32_t n) const {
  uint32_t most = std::min<uint32_t>(n, kTokenBufferSize - length_);
  // A byte at or past the scan limit answers "stop" unless the scan stopped.
  if (scanLimit_ != 0 && !stop_) most = std::min<uint32_t>(most, scanLimit_ > offset_ ? scanLimit_ - offset_ : 0);
  return most;
}

void MIMETokenizer::RunAppended(uint32_t k, uint8_t last) {
  length_ += k;
  offset_ += k;
  previous_ = last;
  RunTaken();
}

void MIMETokenizer::RunTaken() {
  last_ = 1;
  marked_ = false;
  fallback_ = 1;
}

inline __attribute__((always_inline)) void MIMETokenizer::HandOverPlain(uint32_t code, uint32_t length, bool lean) {
  if (!lean) {
    HandOver(code, length, tokenStart_);
    return;
  }
  // No NUL after the token: without a tap the machine reads a token by
  // its length only.
  parser_->PlainToken(code, buffer_, length, tokenStart_, line_);
  if (parser_->lineStyleReset) {
    parser_->lineStyleReset = false;
    style_ = 0;
  }
  last_ = 1;
  length_ = 0;
  state_ = 0;
  byteMode_ = parser_->byteModeWanted;
  afterBreak_ = false;
}

uint32_t MIMETokenizer::PlainRun(const uint8_t* data, uint32_t n) {
  // In state 0 the machine answers an atom, a special other than a colon
  // or blanks with 1 and changes no switch this run reads (Run takes the
  // same paths for them); a CR seen last leaves its line style test to
  // ScanByte, and so do the states of line breaks and literals.
  runGoesOn_ = false;
  if (!parser_ || parser_->capped() || stop_ || previous_ == '\r') return 0;
  if (!(state_ == 32 || state_ == 5 || (state_ == 0 && length_ == 0))) return 0;
  // A field's value the machine passes by takes these tokens alike, the
  // colon among them.
  const bool mainLine = parser_->state() == 0;
  uint32_t most = n;
  if (scanLimit_ != 0) most = std::min<uint32_t>(most, scanLimit_ > offset_ ? scanLimit_ - offset_ : 0);
  if (!mainLine && !parser_->PassesValue()) {
    // Right after a field's colon (the machine waits for the value's first
    // token) a line break and blank that fold the line hand nothing over:
    // they are taken as the bytes would take them. Anything else takes its
    // own road.
    if (parser_->state() == 1 && state_ == 0 && length_ == 0 && n >= 2 && data[0] == '\n' && !parser_->tap &&
        !parser_->tapOnly) {
      const uint32_t k = PassedValueStep(data, most, false, true);
      // The blanks after it go on the blanks token at once.
      runGoesOn_ = k > 0 && k < n;
      return k;
    }
    return 0;
  }
  // The bytes that end a run: line breaks and the colon always, the
  // openers as the machine's switches read them.
  const uint8_t stops =
      uint8_t(1 | (mainLine ? 8 : 0) | (parser_->comments ? 2 : 0) | (parser_->structured ? 4 : 0));
  const uint32_t resume = parser_->derResume();
  const bool lean = !parser_->tap && !parser_->tapOnly;
  // A passed value's tokens only become the machine's current token: the
  // run to the next stop is taken at once, as the loop below would take it.
  // So are a header line's while the machine only adds its words to the
  // line (a token starting the input is left to the loop: it may begin
  // DER data).
  //
  // A comment closed on its line (in a value passed by) and a line break
  // that folds the line or value go on with the stretch after them: the
  // run ends only where the line or value does, or a byte needs its own
  // road.
  if (lean) {
    uint32_t taken = 0;
    while (StretchReady(mainLine)) {
      taken += PassedValueRun(data + taken, most - taken, stops, mainLine);
      if (taken >= most || !byteMode_) break;
      const uint32_t step = PassedValueStep(data + taken, most - taken, mainLine, true);
      if (step == 0) break;
      taken += step;
    }
    if (taken > 0) return taken;
  }
  uint32_t k = 0;
  bool resumed = false, handedBack = false;
  for (;;) {
    while (k < most && length_ < kTokenBufferSize) {
      if (state_ == 32) {
        // Bytes that are no delimiter (nor NUL, nor a byte that ends a run)
        // only grow the atom.
        const uint32_t room = std::min<uint32_t>(most - k, kTokenBufferSize - length_);
        const uint32_t j = TokAtomCopy(data + k, buffer_ + length_, room);
        if (j > 0) {
          length_ += j;
          offset_ += j;
          k += j;
          previous_ = data[k - 1];
          // Else a delimiter ends the atom: it is taken right here.
          if (k >= most || length_ >= kTokenBufferSize) break;
        }
      }
      const uint8_t raw = data[k];
      if (kPlainStops.stop[raw] & stops) break;
      const uint8_t c = raw == 0 ? uint8_t(' ') : raw;
      previous_ = raw;
      buffer_[length_++] = char(c);
      bool start = false, atom = false;
      if (state_ == 32) {
        // A delimiter ends the atom.
        HandOverPlain(kTokAtom, length_ - 1, lean);
        start = atom = true;
      } else if (state_ == 5) {
        if (TokBlank(c)) {
          ++blanks_;
          lastBlank_ = c;
        } else {
          HandOverPlain(kTokLwsp, length_ - 1, lean);
          fold_ = false;
          start = true;
        }
      } else {
        tokenStart_ = offset_;
        start = true;
        length_ = 0;  // Restart below writes the byte again
      }
      if (start) {
        Restart(c);
        if (state_ == kStAtom) {
          state_ = 32;
        } else if (state_ == kStBlank) {
          blanks_ = 1;
          lastBlank_ = c;
          state_ = 5;
        } else {
          // A special, or an opening byte the machine does not read as one
          // here: a one-byte special token.
          HandOverPlain(kTokSpecial, length_, lean);
          tokenStart_ = offset_ + 1;
        }
      }
      ++offset_;
      ++k;
      // Only an atom makes the machine resume a header inside DER data.
      if (atom && parser_->derResume() != resume) {
        resumed = true;
        break;
      }
      // A header line that began with blanks takes this road for its first
      // token (its warning waits on it); once a token was handed over and
      // the line's words may be taken as one stretch, the run ends here and
      // the next one takes them so.
      if (lean && start && mainLine && StretchReady(true)) {
        handedBack = true;
        break;
      }
    }
    if (handedBack) break;
    // The tokens a tap sees, or a line the machine reads its full way, go
    // on past a fold or a closed comment here too.
    if (resumed || k >= most || length_ >= kTokenBufferSize || !byteMode_) break;
    if (mainLine ? parser_->state() != 0 || parser_->derState() != 0 : !parser_->PassesValue()) break;
    const uint32_t step = PassedValueStep(data + k, most - k, mainLine, lean);
    k += step;
    // A lean run goes on in the next call, which may take the stretch at
    // once.
    if (step > 0 && lean) handedBack = true;
    if (step == 0 || lean) break;
  }
  runGoesOn_ = handedBack && k < most;
  if (k > 0) {
    RunTaken();
  }
  return k;
}

bool MIMETokenizer::StretchReady(bool mainLine) const {
  return (!fold_ || state_ == 5) &&
         (!mainLine || (parser_->LineTokensAppendOnly() && offset_ > 0 && !(state_ == 32 && tokenStart_ == 0)));
}

uint32_t MIMETokenizer::PassedValueRun(const uint8_t* data, uint32_t most, uint8_t stops, bool mainLine) {
  // Every token of the stretch is handed over in PlainRun's loop and the
  // machine only keeps the last one handed as its current token; the
  // tokenizer is left holding the stretch's last token, unfinished. Both
  // are found from the stretch's end.
  uint32_t e = FindPlainStop(data, most, stops);
  const uint8_t* cls = kPassClasses.cls;
  if (mainLine) {
    // An object identifier's tag moves the DER detection: from it on the
    // bytes go through the loop. Blanks handed over on a line still empty
    // before any header defer a warning.
    if (const void* tag = memchr(data, 0x06, e)) e = uint32_t(static_cast<const uint8_t*>(tag) - data);
    if (state_ == 32 && length_ == 1 && uint8_t(buffer_[0]) == 0x06) return 0;
    if (e > 0 && parser_->LineEmptyBeforeHeaders() && (state_ == 5 || (state_ == 0 && cls[data[0]] == kPassBlank))) {
      return 0;
    }
  }
  // A token that could fill the buffer is left to the loop.
  if (e == 0 || length_ + e >= kTokenBufferSize) return 0;
  const uint32_t base = offset_;
  const uint32_t state = state_;
  bool joined = false;
  const uint32_t last = PassTokenStart(data, e, state, &joined);
  auto mapped = [](uint8_t raw) { return raw == 0 ? uint8_t(' ') : raw; };
  if (joined) {
    // The token being read only grew: nothing was handed over.
    if (state == 32) {
      memcpy(buffer_ + length_, data, e);
    } else {
      for (uint32_t i = 0; i < e; ++i) buffer_[length_ + i] = char(mapped(data[i]));
      blanks_ += e;
      lastBlank_ = mapped(data[e - 1]);
    }
    length_ += e;
  } else {
    const bool special = cls[data[e - 1]] == kPassSpecial;
    // The last token handed over: the special that ends the stretch, the
    // token before the stretch's last one, or the token the run began in.
    bool handed = true;
    uint32_t code = kTokSpecial, start = base + e - 1, length = 1;
    if (!special) {
      if (last > 0) {
        bool before = false;
        const uint32_t from = PassTokenStart(data, last, state, &before);
        code = PassTokenCode(cls[data[last - 1]]);
        start = before ? tokenStart_ : base + from;
        length = before ? length_ + last : last - from;
      } else if (state == 32 || state == 5) {
        code = state == 32 ? kTokAtom : kTokLwsp;
        start = tokenStart_;
        length = length_;
      } else {
        handed = false;
      }
    }
    // The last run of blanks sets their count and kind.
    uint32_t lb = e;
    while (lb > 0 && cls[data[lb - 1]] != kPassBlank) --lb;
    if (lb > 0) {
      bool before = false;
      const uint32_t from = PassTokenStart(data, lb, state, &before);
      blanks_ = (before ? blanks_ : 0) + (lb - from);
      lastBlank_ = mapped(data[lb - 1]);
    }
    if (state == 5) fold_ = false;
    if (handed && mainLine) {
      // The atoms and specials handed over, in order, without the blanks:
      // the pending atom the run began in, then the stretch's up to its
      // last token (the special that ends it included). The line keeps
      // its first bytes only.
      // What the line has no room for is never looked at (a line folded
      // many times, such as indented text, fills it at once).
      char appended[TokLineText::kLimit];
      const uint32_t room = parser_->LineRoom();
      uint32_t size = 0;
      const bool pendingAtom = state == 32;
      if (pendingAtom) {
        size = std::min<uint32_t>(length_, room);
        memcpy(appended, buffer_, size);
      }
      const uint32_t appendEnd = special ? e : last;
      uint32_t first = 0;
      while (first < appendEnd && cls[data[first]] == kPassBlank) ++first;
      uint32_t i = first;
      while (i < appendEnd && size < room) {
        // Eight bytes at a time where eight fit: those before the first
        // blank among them are kept and the blank is dropped.
        if (i + 8 <= appendEnd && size + 8 <= room) {
          uint64_t v;
          memcpy(&v, data + i, 8);
          const uint64_t blank = ZeroBytes(v) | ZeroBytes(v ^ (kEachByte * ' ')) | ZeroBytes(v ^ (kEachByte * '\t'));
          memcpy(appended + size, data + i, 8);
          if (blank == 0) {
            size += 8;
            i += 8;
          } else {
            const uint32_t kept = uint32_t(__builtin_ctzll(blank)) / 8;
            size += kept;
            i += kept + 1;
          }
          continue;
        }
        // Each byte is written and kept unless it is a blank.
        appended[size] = char(data[i]);
        size += cls[data[i]] != kPassBlank;
        ++i;
      }
      const uint32_t firstStart = pendingAtom ? tokenStart_ : base + first;
      const uint32_t firstPrevious = pendingAtom || (first == 0 && state != 5) ? parser_->previousCode() : kTokLwsp;
      parser_->LineTokensPassed(appended, size, firstStart, firstPrevious, code, buffer_, length, start, line_);
      byteMode_ = parser_->byteModeWanted;
      afterBreak_ = false;
    } else if (handed) {
      parser_->PlainToken(code, buffer_, length, start, line_);
      byteMode_ = parser_->byteModeWanted;
      afterBreak_ = false;
    }
    if (special) {
      buffer_[0] = char(data[e - 1]);
      length_ = 0;
      state_ = 0;
      tokenStart_ = base + e;
    } else {
      for (uint32_t i = last; i < e; ++i) buffer_[i - last] = char(mapped(data[i]));
      length_ = e - last;
      tokenStart_ = base + last;
      state_ = cls[data[e - 1]] == kPassBlank ? 5 : 32;
    }
  }
  offset_ = base + e;
  previous_ = data[e - 1];
  RunTaken();
  return e;
}

void MIMETokenizer::HandOverPending(bool lean) {
  if (state_ == 32) {
    HandOverPlain(kTokAtom, length_, lean);
  } else if (state_ == 5) {
    HandOverPlain(kTokLwsp, length_, lean);
    fold_ = false;
  }
}

uint32_t MIMETokenizer::PassedValueStep(const uint8_t* data, uint32_t most, bool mainLine, bool lean) {
  // As PlainRun leaves it: the token being read is an atom or blanks (or
  // none), no CR came last, nothing stopped.
  if (most < 2 || previous_ == '\r' || stop_ || length_ >= kTokenBufferSize - 1 || !(state_ == 32 || state_ == 5 || (state_ == 0 && length_ == 0))) {
    return 0;
  }
  const uint8_t c = data[0];
  if (c == '(') {
    // On a main header line a comment is no header token: it may end the
    // parse, so it takes the byte road.
    if (mainLine || !parser_->comments) return 0;
    // A comment the machine reads as one token: it ends at its closing
    // parenthesis with every nested one closed. One that holds a line
    // break (escaped or not) or would fill the token buffer takes the
    // byte road, as does one not closed within the bytes given.
    const uint32_t j = FindCommentClose(data, std::min<uint32_t>(most, kTokenBufferSize - 1));
    if (j == 0) return 0;
    // The atom or blanks before it go first, then the comment with its
    // parentheses (NUL read as a space).
    HandOverPending(lean);
    for (uint32_t i = 0; i <= j; ++i) buffer_[i] = data[i] == 0 ? ' ' : char(data[i]);
    length_ = j + 1;
    tokenStart_ = offset_;
    HandOverPlain(kTokComment, length_, lean);
    offset_ += j + 1;
    tokenStart_ = offset_;
    depth_ = 0;
    previous_ = data[j];
    RunTaken();
    return j + 1;
  }
  if (c == '\n' && (data[1] == ' ' || data[1] == '\t') && parser_->headerMode) {
    // A LF and a blank fold the value: the token before the break is handed
    // over and the blanks with the break begin the next one. Where the
    // break would warn (another line style in a header already seen), or
    // ends a line holding one tab, or follows a break, bytes decide.
    const uint32_t style = style_ == 0 && !parser_->binary ? 2 : style_;
    if (WarnCondition() && style != 2) return 0;
    if (state_ == 5 && !afterBreak_ && fold_ && blanks_ == 1 && lastBlank_ == '\t') return 0;
    if (state_ == 0 && afterBreak_) return 0;
    style_ = style;
    breakLength_ = 1;
    HandOverPending(lean);
    buffer_[0] = '\n';
    buffer_[1] = char(data[1]);
    length_ = 2;
    tokenStart_ = offset_;
    ++line_;
    blanks_ = 1;
    fold_ = true;
    lastBlank_ = data[1];
    state_ = 5;
    offset_ += 2;
    previous_ = data[1];
    RunTaken();
    return lean ? 2 + FoldedLines(data, most, mainLine) : 2;
  }
  return 0;
}

uint32_t MIMETokenizer::FoldedLines(const uint8_t* data, uint32_t most, bool mainLine) {
  // data[0..2) is the break and blank just taken. Where the machine does
  // nothing with a line's tokens but take them as its current token (a
  // value passed by; a header line already full, its tokens only offered
  // to a line that keeps no more), the lines that follow are passed whole
  // while each ends in another LF and blank: the state at the last such
  // fold is the state right after the fold step there, as the tokens in
  // between are all replaced by the next one handed over. A line ends the
  // pass (its fold is not taken) when a byte of it could matter: a CR, a
  // colon or an object identifier's tag on a header line, a comment not
  // closed on its line (or any on a header line, where it ends the parse),
  // an opener of a structured value, a line too long for the token buffer,
  // a line of one tab after it (it ends the header block).
  if (style_ != 2 || !parser_->headerMode || parser_->structured) return 0;
  if (mainLine ? !parser_->LineTokensAppendOnly() || parser_->LineRoom() != 0 : !parser_->PassesValue()) return 0;
  const bool comments = parser_->comments;
  const uint8_t stops = uint8_t(1 | (mainLine ? 8 : 0) | (comments ? 2 : 0));
  uint32_t fold = 0, folds = 0;  // the last fold passed to (its LF), and how many
  uint32_t line = 2;             // where the line being looked at begins
  uint32_t p = 2;
  while (p < most) {
    const uint32_t stop = p + FindPlainStop(data + p, most - p, stops);
    if (stop >= most) break;
    if (mainLine && memchr(data + p, 0x06, stop - p)) break;
    const uint8_t c = data[stop];
    if (c == '(') {
      if (mainLine) break;
      // A comment closed on its line is one more token.
      const uint32_t close = FindCommentClose(data + stop, most - stop);
      if (close == 0) break;
      p = stop + close + 1;
      continue;
    }
    if (c != '\n' || stop + 2 >= most || (data[stop + 1] != ' ' && data[stop + 1] != '\t')) break;
    // A line of one tab: this one (the fold's own blank), or the next.
    if ((stop == line && data[line - 1] == '\t') || (data[stop + 1] == '\t' && data[stop + 2] == '\n')) break;
    if (stop - line + 2 >= kTokenBufferSize / 2) break;
    fold = stop;
    ++folds;
    line = p = stop + 2;
  }
  if (folds == 0) return 0;
  // As the fold step leaves it at the last fold.
  const uint32_t base = offset_ - 2;
  buffer_[0] = '\n';
  buffer_[1] = char(data[fold + 1]);
  length_ = 2;
  tokenStart_ = base + fold;
  line_ += folds;
  blanks_ = 1;
  fold_ = true;
  lastBlank_ = data[fold + 1];
  state_ = 5;
  offset_ = base + fold + 2;
  previous_ = data[fold + 1];
  depth_ = 0;
  afterBreak_ = false;
  return fold;
}

uint32_t MIMETokenizer::DerLines(const uint8_t* data, uint32_t n) {
  // An atom is being read (not the prefix: it begins otherwise), short
  // enough that no piece of it reaches the machine on the way; no fold is
  // open; the line style is settled (or not taken from binary data), so
  // the breaks leave it alone.
  if (state_ != 32 || length_ == 0 || length_ > kTokenBufferSize / 2 || fold_ || stop_ || !parser_ ||
      !parser_->DerLinesAllowed()) {
    return 0;
  }
  if (style_ == 0 && !parser_->binary) return 0;
  if (uint8_t(buffer_[0]) == 0x2A) return 0;
  // A pass that found no line start already looked at these bytes.
  if (offset_ < derChecked_) return 0;
  // A delimiter (such as the tag) is only ever an atom's first byte.
  const uint8_t first = uint8_t(buffer_[length_ - 1]);
  uint32_t most = n;
  if (scanLimit_ != 0) most = std::min<uint32_t>(most, scanLimit_ > offset_ ? scanLimit_ - offset_ : 0);
  if (most < 2) return 0;
  const bool comments = parser_->comments;
  auto blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == 0; };
  DerTally tally;
  // The atom being read is the tag when the next byte ends it.
  tally.tags = length_ == 1 && first == 0x06 && kTokStarts.delimiter[data[0]] ? 1 : 0;
  // Only these bytes change what is counted or end the pass: line breaks,
  // colons, tags, the prefix's first byte and, while the machine reads
  // comments, the opening parenthesis. Runs of the others are stepped over
  // 64 bytes at a time; every 64 bytes also say whether they hold a byte
  // up to the space (a delimiter), so that no atom can fill the token
  // buffer unseen: the pass ends once 2048 bytes went by without one.
  uint32_t lowSeen = 0;
#if defined(__x86_64__)
  const bool wide = decomposer::DecHasAvx2();
#endif
  bool stop = false;
  uint32_t j = 0;
  while (j < most && !stop) {
    uint32_t width = std::min<uint32_t>(16, most - j);
    uint64_t mask = 0;
    bool low = false;
#if defined(__x86_64__)
    // The steps and their marks are passed in one call.
    if (wide && most - j >= 64) {
      // A mark that ends the pass ends it as the step's own walk would.
      bool broke = false;
      if (DerSkip64(data, &j, most, comments, &lowSeen, &broke, first, &tally)) {
        j += 64;
        break;
      }
      if (broke || j >= most) break;
      continue;  // the narrower steps take the rest
    } else
#endif
    {
#if defined(__SSE2__)
      auto marks16 = [comments](const uint8_t* at, bool* lowByte) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x06)));
        __m128i hit = _mm_or_si128(_mm_or_si128(breaks, marks), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x2A)));
        if (comments) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('(')));
        *lowByte = *lowByte || _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v)) != 0;
        return uint64_t(uint32_t(_mm_movemask_epi8(hit)));
      };
      if (most - j >= 64) {
        width = 64;
        mask = marks16(data + j, &low) | marks16(data + j + 16, &low) << 16 | marks16(data + j + 32, &low) << 32 |
               marks16(data + j + 48, &low) << 48;
      } else if (width == 16) {
        mask = marks16(data + j, &low);
      } else
#endif
      {
        for (uint32_t k = 0; k < width; ++k) {
          const uint8_t c = data[j + k];
          if (c == '\n' || c == '\r' || c == ':' || c == 0x06 || c == 0x2A || (c == '(' && comments)) {
            mask |= uint64_t(1) << k;
          }
          low = low || c <= 0x20;
        }
      }
      if (low) {
        lowSeen = j + width;
      } else if (j + width - lowSeen >= 2048) {
        break;
      }
    }
    if (!DerMarks(data, mask, j, most, first, &tally)) stop = true;
    j += width;
  }
  const uint32_t at = tally.at, atLines = tally.atLines, atTags = tally.atTags, atBreak = tally.atBreak;
  if (at == 0) {
    derChecked_ = offset_ + std::min(j, most);
    return 0;
  }
  // The last blank before the line start, as the blank runs noted it, and
  // the blank count: that run's length, or 0 from a LF after it.
  uint8_t lastBlank = lastBlank_;
  uint32_t blankCount = blanks_;
  bool counted = false;
  for (uint32_t k = at - 1; k-- > 0;) {
    const uint8_t c = data[k];
    if (c == '\n' && !counted) {
      blankCount = 0;
      counted = true;
    } else if (blank(c)) {
      lastBlank = c == '\t' ? '\t' : ' ';
      if (!counted) {
        blankCount = 1;
        while (blankCount <= k && blank(data[k - blankCount])) ++blankCount;
      }
      break;
    }
  }
  // As ScanByte leaves it after the line start's byte: the break handed
  // over, the new atom begun.
  const uint32_t startOffset = offset_ + at - 1;  // of the line start's byte
  line_ += atLines;
  buffer_[0] = char(data[at - 1]);
  parser_->DerLinesPassed(atTags, buffer_, atBreak, startOffset - atBreak, line_ - 1);
  length_ = 1;
  state_ = 32;
  tokenStart_ = startOffset;
  offset_ = startOffset + 1;
  previous_ = data[at - 1];
  breakLength_ = atBreak;
  blanks_ = blankCount;
  lastBlank_ = lastBlank;
  afterBreak_ = true;
  RunTaken();
  return at;
}

void MIMETokenizer::Reset() {
  length_ = 0;
  state_ = 0;
}

size_t MIMETokenizer::SkipBlock(const uint8_t* data, size_t size, size_t from, uint32_t base, bool last) {
  if (from >= size || size - from < 4) {
    byteMode_ = true;
    return from;
  }
  size_t land = size - 3;
  bool found = false;
  bool lineStart = false;
  if (data[from] == '-' && data[from + 1] == '-') {
    land = from;
    found = true;
    lineStart = afterBreak_ || (from > 0 && (data[from - 1] == '\n' || data[from - 1] == '\r'));
  } else {
    // A line break followed by two hyphens.
    size_t at = from + 1;
    while (at + 1 < size) {
      const void* hit = memchr(data + at, '-', size - 1 - at);
      if (!hit) break;
      size_t p = size_t(static_cast<const uint8_t*>(hit) - data);
      if (data[p + 1] == '-' && (data[p - 1] == '\n' || data[p - 1] == '\r')) {
        land = p;
        found = true;
        lineStart = true;
        const uint8_t before = p >= 2 ? data[p - 2] : previous_;  // the window may start mid-break
        breakLength_ = data[p - 1] == '\n' && before == '\r' ? 2 : 1;
        break;
      }
      at = p + 1;
    }
  }
  if (!found && last) land = size - 3;
  offset_ = tokenStart_ = base + uint32_t(land);
  length_ = 0;
  afterBreak_ = false;
  byteMode_ = true;
  state_ = 0;
  fallback_ = kConsumed;
  if (found) {
    fold_ = false;
    previous_ = 0;
  }
  parser_->lineStart = lineStart;
  return land;
}

int32_t MIMETokenizer::EndOfInput(uint32_t total) {
  if (!parser_) return 0;
  uint32_t code = 0xFFFFFFFF;
  switch (state_) {
    case 1: case 2: code = kTokEol; break;
    case 5: code = kTokLwsp; break;
    default:
      if ((state_ >= 8 && state_ <= 12) || (state_ >= 14 && state_ <= 18) || (state_ >= 20 && state_ <= 24) ||
          (state_ >= 26 && state_ <= 30) || state_ == 32) {
        code = kTokAtom;
      }
  }
  if (code != 0xFFFFFFFF && length_ > 0) {
    int32_t r = HandOver(code, length_, tokenStart_);
    if (r < 0) {
      Reset();
      return r;
    }
  }
  Reset();
  offset_ = tokenStart_ = total;
  int32_t r = HandOver(kTokEof, 0, total);
  Reset();
  return r;
}

int32_t RunTokenPass(DecFile input, uint32_t start, uint32_t end, MIMETokenizer* tokenizer) {
  if (!input || !tokenizer || start > end) return -1;
  constexpr size_t kBlock = 65536;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
  if (!block) return -6;
  if (dec_fseek64(input, start, SEEK_SET) != 0) return -1;
  tokenizer->SetOrigin(start);
  uint32_t base = start;
  int32_t r = 1;
  bool more = true;
  while (more && base < end) {
    size_t want = std::min<size_t>(kBlock, end - base);
    size_t got = dec_fread(block.get(), 1, want, input);
    if (got == 0) return -1;
    const bool lastBlock = base + got >= end;
    size_t i = 0;
    while (i < got) {
      // A token that began in an earlier block is finished byte by byte.
      const bool carried = tokenizer->pendingLength() > 0 && tokenizer->tokenStart() < base;
      if (!tokenizer->byteMode() && !carried) {
        // A pending token started in this block is scanned again.
        size_t from = i;
        if (tokenizer->pendingLength() > 0 && tokenizer->tokenStart() >= base && tokenizer->tokenStart() - base <= i) {
          from = tokenizer->tokenStart() - base;
        }
        // The window's last bytes are fed byte by byte.
        if (got - from >= 4) {
          i = tokenizer->SkipBlock(block.get(), got, from, base, lastBlock);
          if (i >= got) break;
        }
      }
      r = tokenizer->ScanByte(block[i]);
      ++i;
      if (r < 0) return r;
      if (r == 0 || r == 3) {
        more = false;
        break;
      }
    }
    base += uint32_t(got);
  }
  // Not mail: the scan stopped before any header block ended.
  if (r == 0 && !tokenizer->stopped()) return 0;
  return tokenizer->EndOfInput(end);
}

}  // namespace mimetok
