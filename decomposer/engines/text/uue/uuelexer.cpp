#include "decomposer/engines/text/uue/uuelexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define UUE_WIDE_SCAN 1
#endif

#include "decomposer/core/decomposer.h"
#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/decstream.h"
#include "decomposer/engines/text/textoptions.h"

namespace {

constexpr uint32_t kUueOptNonUUEThreshold = 1021;
constexpr uint32_t kUueNameCharset = 150;
constexpr size_t kUueLineMax = 1000;
constexpr uint32_t kUueDefaultThreshold = 1024;

// The lexer's threshold: the option's value, or its own default.
uint32_t UueThreshold(IDecomposerEx* decomposer) {
  uint32_t value = 0;
  if (decomposer && decomposer->GetOption(kUueOptNonUUEThreshold, &value) >= 0) return value;
  return kUueDefaultThreshold;
}

bool UueIsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
uint8_t UueLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }
bool UueStartsNoCase(const char* text, uint32_t length, const char* word) {
  const size_t n = strlen(word);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (UueLower(uint8_t(text[i])) != uint8_t(word[i])) return false;
  }
  return true;
}

// The container read line by line through a buffer, with its offsets.
class UueLineInput {
 public:
  explicit UueLineInput(DecFile file) : file_(file), buffer_(65536) {}
  bool Seek(uint64_t offset) {
    if (!file_ || dec_fseek64(file_, int64_t(offset), SEEK_SET) != 0) {
      error_ = true;
      return false;
    }
    base_ = offset;
    position_ = length_ = 0;
    eof_ = false;
    return true;
  }
  uint64_t Tell() const { return base_ + position_; }
  int Get() {
    if (position_ == length_) {
      base_ += length_;
      position_ = 0;
      length_ = dec_fread(buffer_.data(), 1, buffer_.size(), file_);
      if (length_ == 0) {
        if (dec_ferror(file_)) error_ = true;
        eof_ = true;
        return EOF;
      }
    }
    return buffer_[position_++];
  }
  void Unget() {
    if (position_ > 0) --position_;
  }
  // One line: zero bytes skipped, LF, CR LF or CR ends it. At most `max`
  // characters are kept; a longer line is read to its end and flagged.
  // False when nothing was left to read.
  bool Line(std::string* line, bool* lineEnd, bool* tooLong, size_t max) {
    line->clear();
    *lineEnd = false;
    *tooLong = false;
    bool any = false;
    for (;;) {
      // The bytes up to the next line end or zero byte, taken as one run.
      size_t run = 0;
      while (position_ + run < length_) {
        const uint8_t b = buffer_[position_ + run];
        if (b == '\n' || b == '\r' || b == 0) break;
        ++run;
      }
      if (run > 0) {
        any = true;
        const size_t room = line->size() < max ? max - line->size() : 0;
        line->append(reinterpret_cast<const char*>(buffer_.data() + position_), run < room ? run : room);
        if (run > room) *tooLong = true;
        position_ += run;
        continue;
      }
      const int c = Get();
      if (c == EOF) return any;
      any = true;
      if (c == 0) continue;
      if (c == '\n') {
        *lineEnd = true;
        return true;
      }
      if (c == '\r') {
        const int next = Get();
        if (next != '\n' && next != EOF) Unget();
        *lineEnd = true;
        return true;
      }
      if (line->size() < max) {
        line->push_back(char(c));
      } else {
        *tooLong = true;
      }
    }
  }
  bool error() const { return error_; }
  bool eof() const { return eof_; }

 private:
  DecFile file_;
  std::vector<uint8_t> buffer_;
  uint64_t base_ = 0;
  size_t position_ = 0, length_ = 0;
  bool error_ = false, eof_ = false;
};

}  // namespace

// ---------------------------------------------------------------- parser

namespace {

// The standard alphabet: a character's value is its code less 32, modulo
// 64; control characters have none.
constexpr auto kUueStandardTable = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[size_t(c)] = c < 32 ? 0xFF : uint8_t((c - 32) & 63);
  return table;
}();

}  // namespace

CUUEParser::CUUEParser() { memcpy(table_, kUueStandardTable.data(), sizeof table_); }

void CUUEParser::Setup(TextContainerReader* reader, uint32_t window) {
  *this = CUUEParser();
  reader_ = reader;
  window_ = window;
}

void CUUEParser::EnterData(bool strict) {
  state_ = kData;
  atLineStart_ = true;
  strict_ = strict;
}

bool CUUEParser::LineShapeValid(const uint8_t* line, size_t length) {
  if (length == 0) return false;
  const uint8_t c = line[0];
  if (c >= 'a') return false;
  const uint32_t x = uint32_t(c - 32) & 63;
  const uint64_t f = 4 * ((x + 2) / 3);
  const uint64_t d = length - 1;
  return d == f || d == f + 1 || (x % 3 != 0 && d + 3 >= f && d < f);
}

int32_t CUUEParser::CheckScannedLine(const char* text, uint32_t length, uint32_t offset) {
  if (length == 0 || uint8_t(text[0]) >= 'a') return 0;
  DecFile in = reader_ ? reader_->input : nullptr;
  if (!in) return LineShapeValid(reinterpret_cast<const uint8_t*>(text), length) ? 1 : 0;
  const uint32_t x = uint32_t(uint8_t(text[0]) - 32) & 63;
  const size_t room = std::max<size_t>(x + 61, size_t(length) + 1);
  std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[room]);
  if (!line) return -6;
  const int64_t here = dec_ftell64(in);
  bool valid = false;
  bool indented = false;
  if (offset > 0 && dec_fseek64(in, int64_t(offset) - 1, SEEK_SET) == 0) {
    const int before = dec_fgetc(in);
    indented = before == ' ' || before == '\t';
  }
  if (!indented && dec_fseek64(in, offset, SEEK_SET) == 0) {
    size_t got = dec_fread(line.get(), 1, room, in);
    size_t n = 0;
    while (n < got && line[n] != '\r' && line[n] != '\n') ++n;
    valid = LineShapeValid(line.get(), n);
  }
  dec_clearerr(in);
  if (here < 0 || dec_fseek64(in, here, SEEK_SET) != 0) return -1;
  return valid ? 1 : 0;
}

int32_t CUUEParser::Check(uint32_t, const char* text, uint32_t length, uint32_t offset) {
  if (atLineStart_) {
    if (length > 0 && (uint8_t(text[0]) < 0x20 || uint8_t(text[0]) >= 0x80)) return 1;
    atLineStart_ = false;
  }
  if (found_) return 1;
  if (strict_) {
    found_ = true;
    return 2;
  }
  const int32_t valid = CheckScannedLine(text, length, offset);
  if (valid < 0) return valid;
  if (valid == 0) return 0;
  if (++validTokens_ > 1) {
    found_ = true;
    return 2;
  }
  return 1;
}

int32_t CUUEParser::OnToken(uint32_t type, const char* text, uint32_t length, uint32_t offset) {
  const bool end = type == kEndOfInput;
  auto loose = [&]() { state_ = kLooseRest; };
  auto endOfBeginLine = [&]() -> int32_t {
    state_ = kMidLine;
    return 0;
  };
  auto collect = [&]() {
    for (uint32_t i = 0; i < length && tableCount_ < 64; ++i) table_[uint8_t(text[i])] = uint8_t(tableCount_++);
  };
  switch (state_) {
    case kMidLine:
      if (type == kBreak) state_ = kLineStart;
      return 1;
    case kLineStart:
      switch (type) {
        case kBlanks: case kWord: state_ = kMidLine; break;
        case kBegin: state_ = kAfterBegin; break;
        case kEnd: state_ = kAfterEnd; break;
        case kSection: case kSum: state_ = kSkipLine; break;
        case kTable: state_ = kAfterTable; break;
        case kEndOfInput: return 0;
        default: break;
      }
      return 1;
    case kAfterBegin:
      if (end) return endOfBeginLine();
      if (type == kBreak) {
        EnterData(false);
      } else if (type == kBlanks && length == 1 && text[0] == ' ') {
        state_ = kBegin1;
      } else if (type == kBlanks && length == 2 && text[0] == ' ' && text[1] == ' ') {
        state_ = kBegin2;
      } else {
        loose();
      }
      return 1;
    case kBegin1:
      if (end) return endOfBeginLine();
      if (type == kBreak) {
        EnterData(false);
      } else if (type == kWord && length > 0 && text[0] >= '0' && text[0] <= '7') {
        state_ = kMode;
      } else {
        loose();
      }
      return 1;
    case kBegin2:
    case kNameSep:
      if (end) return endOfBeginLine();
      if (type == kBreak) {
        EnterData(state_ == kNameSep);
      } else if (type == kWord && length > 0) {
        state_ = kName;
      } else {
        loose();
      }
      return 1;
    case kMode:
      if (end) return endOfBeginLine();
      if (type == kBreak) {
        EnterData(true);
      } else if (type == kBlanks && length == 1) {
        state_ = kNameSep;
      } else {
        loose();
      }
      return 1;
    case kName:
      if (end) return endOfBeginLine();
      if (type == kBreak) {
        EnterData(true);
      } else if (type != kBlanks && type != kWord) {
        loose();
      }
      return 1;
    case kLooseRest:
      if (end) return endOfBeginLine();
      if (type == kBreak) EnterData(false);
      return 1;
    case kData:
      switch (type) {
        case kBreak: atLineStart_ = true; return 1;
        case kBegin: state_ = kAfterBegin; return 1;
        case kEnd: case kEndOfInput: state_ = kMidLine; return 1;
        default: return Check(type, text, length, offset);
      }
    case kAfterEnd:
      state_ = kMidLine;
      return 1;
    case kSkipLine:
      if (type == kBreak) state_ = kLineStart;
      return 1;
    case kAfterTable:
      if (type == kBreak || end) {
        state_ = kTable1;
        tableCount_ = 0;
      } else {
        state_ = kMidLine;
      }
      return 1;
    case kTable1:
      if (type == kBreak || end) {
        state_ = kTable2;
      } else {
        collect();
      }
      return 1;
    case kTable2:
      if (type == kBreak || end) {
        if (tableCount_ != 0 && tableCount_ != 64) memcpy(table_, kUueStandardTable.data(), sizeof table_);
        state_ = kLineStart;
      } else {
        collect();
      }
      return 1;
  }
  return 1;
}

bool CUUEParser::ParseBeginLine(const std::string& line, std::string* name) {
  name->clear();
  if (line.size() <= 4 || line.compare(0, 5, "begin") != 0) return false;
  if (line.size() == 5 || !UueIsBlank(uint8_t(line[5]))) return true;
  size_t i = 6;
  if (i < line.size() && line[i] >= '0' && line[i] <= '7') {
    while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
    if (i == line.size()) return true;
    if (!UueIsBlank(uint8_t(line[i]))) return false;
  }
  while (i < line.size() && UueIsBlank(uint8_t(line[i]))) ++i;
  *name = line.substr(i, kUueLineMax);
  return true;
}

int32_t CUUEParser::FirstChild(DecFile input, std::string* name) {
  input_ = input;
  searchOffset_ = sectionStart_ = sectionEnd_ = 0;
  return NextChild(name);
}

int32_t CUUEParser::NextChild(std::string* name) {
  if (!input_) return -1;
  UueLineInput in(input_);
  const uint64_t window = window_ ? window_ : 1024;
  if (!in.Seek(searchOffset_)) return -1;
  const uint64_t windowEnd = searchOffset_ + window;
  std::string line;
  for (;;) {
    const uint64_t start = in.Tell();
    if (start >= windowEnd) return -1;
    bool lineEnd = false, tooLong = false;
    const bool any = in.Line(&line, &lineEnd, &tooLong, kUueLineMax);
    if (in.error()) return -1;
    if (lineEnd && ParseBeginLine(line, name)) {
      sectionStart_ = start;
      endSeen_ = false;
      if (name->empty()) {
        char unknown[32];
        snprintf(unknown, sizeof unknown, "Unknown%08X.data", uint32_t(start));
        *name = unknown;
      }
      return 1;
    }
    if (!any || in.eof()) return -1;
    searchOffset_ = in.Tell();
    if (searchOffset_ >= windowEnd) return -1;
  }
}

int32_t CUUEParser::Decode(DecFile out) {
  UueLineInput in(input_);
  if (!input_ || !in.Seek(sectionStart_)) return -1;
  const TextLimits limits = CurrentTextLimits();
  std::vector<uint8_t> buffer;
  buffer.reserve(32768);
  uint64_t decoded = 0;
  auto flush = [&]() -> bool {
    if (out && !buffer.empty() && dec_fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) return false;
    buffer.clear();
    return true;
  };
  std::string line;
  bool lineEnd = false, tooLong = false;
  endSeen_ = false;
  in.Line(&line, &lineEnd, &tooLong, kUueLineMax);
  if (in.error()) return -1;
  uint64_t stop = in.Tell();
  if (lineEnd) {
    for (;;) {
      const uint64_t lineStart = in.Tell();
      const bool any = in.Line(&line, &lineEnd, &tooLong, 2 * kUueLineMax);
      if (in.error()) return -1;
      if (!any) break;
      stop = in.Tell();
      if (line.empty()) continue;
      const uint8_t c = uint8_t(line[0]);
      if (UueStartsNoCase(line.data(), uint32_t(line.size()), "end")) {
        endSeen_ = true;
        stop = lineStart > 0 ? lineStart - 1 : 0;
        break;
      }
      if (c == '`' || c < ' ' || c > '`' || tooLong) continue;
      // Inside a section a line is decoded as its length character says,
      // whatever follows the characters it needs (checksums, padding):
      // uudecode and Python read such lines so, and a few characters added
      // to every line must not empty the member. Recognition stays strict.
      if (!LineShapeValid(reinterpret_cast<const uint8_t*>(line.data()), line.size()) &&
          line.size() - 1 < 4 * (((uint32_t(c - 32) & 63) + 2) / 3))
        continue;
      uint32_t left = uint32_t(c - 32) & 63;
      size_t i = 1;
      // A line holds at most 63 bytes: decode it whole, then account once.
      uint8_t decodedLine[64];
      uint32_t produced = 0;
      while (left > 0) {
        uint8_t v[4];
        bool bad = false;
        for (int k = 0; k < 4; ++k) {
          const size_t at = i + size_t(k);
          uint8_t ch = at < line.size() ? uint8_t(line[at]) : uint8_t('`');
          v[k] = table_[ch];
          if (v[k] == 0xFF) {
            if (left > 2) bad = true;
            v[k] = 0;
          }
        }
        if (bad) break;
        i += 4;
        const uint8_t bytes[3] = {uint8_t(v[0] << 2 | v[1] >> 4), uint8_t(v[1] << 4 | v[2] >> 2),
                                  uint8_t(v[2] << 6 | v[3])};
        const uint32_t n = left < 3 ? left : 3;
        memcpy(decodedLine + produced, bytes, n);
        produced += n;
        left -= n;
      }
      if (produced > 0) {
        if (buffer.size() + produced > 32768 && !flush()) return -1;
        buffer.insert(buffer.end(), decodedLine, decodedLine + produced);
        decoded += produced;
        if (limits.Aborted()) return -2;
        if (limits.maxSize != 0 && decoded > limits.maxSize) return -3;
      }
      if (!lineEnd && in.eof()) break;
    }
  }
  if (!flush()) return -1;
  sectionEnd_ = searchOffset_ = stop;
  return 1;
}

int32_t CUUEParser::EncodeFile(DecFile in, DecFile out, const char* name) {
  std::string text = "begin 644 ";
  text += name ? name : "";
  text += "\r\n";
  if (dec_fwrite(text.data(), 1, text.size(), out) != text.size()) return -1;
  uint8_t chunk[45];
  for (;;) {
    const size_t n = dec_fread(chunk, 1, sizeof chunk, in);
    if (n == 0) break;
    char line[1 + 60 + 2];
    size_t k = 0;
    line[k++] = char(n + 32);
    for (size_t i = 0; i < n; i += 3) {
      const uint8_t a = chunk[i], b = i + 1 < n ? chunk[i + 1] : 0, c = i + 2 < n ? chunk[i + 2] : 0;
      const uint8_t v[4] = {uint8_t(a >> 2), uint8_t((a & 3) << 4 | b >> 4), uint8_t((b & 15) << 2 | c >> 6),
                            uint8_t(c & 63)};
      for (uint8_t x : v) line[k++] = x == 0 ? '`' : char(x + 32);
    }
    line[k++] = '\r';
    line[k++] = '\n';
    if (dec_fwrite(line, 1, k, out) != k) return -1;
    if (n < sizeof chunk) break;
  }
  if (dec_ferror(in)) return -1;
  return dec_fwrite("`\r\n", 1, 3, out) == 3 ? 1 : -1;
}

int32_t CUUEParser::Replace(TextPartChange* change) {
  if (!change || !change->dataFile || !reader_) return -1;
  std::unique_ptr<char[]> work(new (std::nothrow) char[kDecNameSize]);
  if (!work) return -6;
  if (reader_->CreateWorkFile(".dat", work.get()) < 0) return -1;
  int32_t rc = -1;
  {
    DecStream in(dec_fopen(change->dataFile, "rb"));
    DecStream out(dec_fopen(work.get(), "wb"));
    if (in && out && EncodeFile(in.get(), out.get(), change->name) == 1 && DecCloseStream(out)) rc = 1;
  }
  if (rc == 1) {
    change->dataFile = work.get();
    change->start = uint32_t(sectionStart_);
    change->end = uint32_t(endSeen_ ? sectionEnd_ : sectionEnd_ - 1);
    if (sectionEnd_ == 0 || reader_->WriteMarkReplace(*change) < 0) rc = -1;
  }
  if (rc != 1) dec_remove(work.get());
  return rc;
}

int32_t CUUEParser::Insert(TextPartChange* change) {
  if (!change || !reader_) return -1;
  change->start = change->end = uint32_t(sectionStart_);
  return reader_->WriteMarkInsert(*change) < 0 ? -1 : 1;
}

int32_t CUUEParser::Delete(TextPartChange* change) {
  if (!change || !reader_ || !input_) return -1;
  UueLineInput in(input_);
  if (!in.Seek(sectionEnd_)) return -1;
  uint64_t end = sectionEnd_;
  for (;;) {
    const uint64_t at = in.Tell();
    const int c = in.Get();
    if (c == EOF) {
      if (in.error()) return -1;
      end = at > 0 ? at - 1 : 0;
      break;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '`') continue;
    const int e2 = in.Get(), e3 = e2 == EOF ? EOF : in.Get();
    if (UueLower(uint8_t(c)) == 'e' && e2 != EOF && UueLower(uint8_t(e2)) == 'n' && e3 != EOF && UueLower(uint8_t(e3)) == 'd') {
      end = at + 2;
    } else {
      end = at > 0 ? at - 1 : 0;
    }
    break;
  }
  if (end < sectionStart_) return -1;
  change->start = uint32_t(sectionStart_);
  change->end = uint32_t(end);
  return reader_->WriteMarkDelete(*change) < 0 ? -1 : 1;
}

// ----------------------------------------------------------------- lexer

namespace {

#ifdef UUE_WIDE_SCAN
// The wide steps of SkipPlainLines on processors that have them: the same
// test as its sixteen-byte step (a line break at q + i whose next byte is a
// blank or a keyword's initial), 32 or 64 bytes at a time. The next byte's
// class comes from two nibble tables whose entries share a bit only for
// those ten bytes: ' ' (2,0), '\t' (0,9), 'b' 'e' (4 or 6; 2 or 5) and
// 's' 't' (5 or 7; 3 or 4), upper or lower case; a byte of 0x80 or more
// meets an empty row of the high table.
// Each advances q while q + width <= limit and notes in end the line start
// after the last break passed; a hit returns the line start it found, or
// else 0 (a hit is never at 0: it follows a break).
alignas(64) constexpr uint8_t kUueStopLow[64] = {
    1, 0, 4, 8, 8, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 4, 8, 8, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,
    1, 0, 4, 8, 8, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 4, 8, 8, 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
alignas(64) constexpr uint8_t kUueStopHigh[64] = {
    2, 0, 1, 0, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,
    2, 0, 1, 0, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((target("avx2"))) uint32_t UueSkipLines32(const uint8_t* bytes, uint32_t* at, uint32_t limit,
                                                        uint32_t* end) {
  const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'), nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(kUueStopLow));
  const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(kUueStopHigh));
  const __m256i zero = _mm256_setzero_si256();
  uint32_t q = *at;
  for (; q + 32 <= limit; q += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + q));
    const uint32_t breaks =
        uint32_t(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr))));
    if (breaks == 0) continue;
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + q + 1));
    const __m256i classes = _mm256_and_si256(
        _mm256_shuffle_epi8(low, w), _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(w, 4), nibble)));
    const uint32_t stops = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, zero)));
    if (const uint32_t hit = breaks & stops) {
      *at = q;
      return q + uint32_t(std::countr_zero(hit)) + 1;
    }
    *end = q + 32 - uint32_t(std::countl_zero(breaks));
  }
  *at = q;
  return 0;
}

__attribute__((target("avx512f,avx512bw"))) uint32_t UueSkipLines64(const uint8_t* bytes, uint32_t* at,
                                                                    uint32_t limit, uint32_t* end) {
  const __m512i lf = _mm512_set1_epi8('\n'), cr = _mm512_set1_epi8('\r'), nibble = _mm512_set1_epi8(0x0F);
  const __m512i low = _mm512_load_si512(kUueStopLow);
  const __m512i high = _mm512_load_si512(kUueStopHigh);
  uint32_t q = *at;
  for (; q + 64 <= limit; q += 64) {
    const __m512i v = _mm512_loadu_si512(bytes + q);
    const uint64_t breaks = _mm512_cmpeq_epi8_mask(v, lf) | _mm512_cmpeq_epi8_mask(v, cr);
    if (breaks == 0) continue;
    const __m512i w = _mm512_loadu_si512(bytes + q + 1);
    const __m512i classes = _mm512_and_si512(
        _mm512_shuffle_epi8(low, w), _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(w, 4), nibble)));
    const uint64_t stops = _mm512_test_epi8_mask(classes, classes);
    if (const uint64_t hit = breaks & stops) {
      *at = q;
      return q + uint32_t(std::countr_zero(hit)) + 1;
    }
    *end = q + 64 - uint32_t(std::countl_zero(breaks));
  }
  *at = q;
  return 0;
}

#endif

}  // namespace

CUUELexer::CUUELexer(uint32_t scanLimit) : scanLimit_(scanLimit) { byteMode_ = false; }

bool CUUELexer::Init(TextContainerReader* reader, CTextEngine*, IDecomposerEx* decomposer, IDecContainerObjectEx*) {
  reader_ = reader;
  // The reader stops at a control byte only between the calls it makes:
  // when it is asked to, the lexer takes one byte per call.
  byteMode_ = reader && (reader->textFlags & 0x8);
  state_ = kStart;
  found_ = false;
  fed_ = 0;
  length_ = 0;
  tokenOffset_ = 0;
  uint32_t value = 0;
  uint32_t window = 4096;
  if (decomposer && decomposer->GetOption(kUueOptNonUUEThreshold, &value) >= 0) {
    threshold_ = value;
    window = value;
  }
  parser_.Setup(reader, window);
  return true;
}

int32_t CUUELexer::GetEngineInterface(void** out) {
  if (!out) return -1;
  *out = nullptr;
  return 1;
}

int32_t CUUELexer::Send(uint32_t type, uint32_t length) {
  const char saved = token_[length];
  token_[length] = 0;
  const int32_t r = parser_.OnToken(type, token_, length, tokenOffset_);
  token_[length] = saved;
  tokenOffset_ += length;
  // What follows the sent characters (a re-dispatched byte) moves up.
  memmove(token_, token_ + length, length_ - length);
  length_ -= length;
  if (r == 2) {
    found_ = true;
    return 3;
  }
  return r;
}

int32_t CUUELexer::Byte(uint8_t c) {
  if (length_ > 511) {
    state_ = kStart;
    const int32_t r = Send(CUUEParser::kWord, length_);
    if (r != 1) return r;
  }
  if (length_ == 0) tokenOffset_ = fed_;
  token_[length_++] = char(c);
  auto classify = [&](uint32_t n) -> uint32_t {
    const char* w = token_;
    // Every keyword begins with b, e, s or t: most words are passed at once.
    const uint8_t first = UueLower(uint8_t(w[0]));
    if (n == 0 || (first != 'b' && first != 'e' && first != 's' && first != 't')) return CUUEParser::kWord;
    if (n > 4 && UueStartsNoCase(w, n, "begin")) return n == 5 ? CUUEParser::kBegin : CUUEParser::kWord;
    if (UueStartsNoCase(w, n, "end")) return CUUEParser::kEnd;
    if (UueStartsNoCase(w, n, "table")) return CUUEParser::kTable;
    if (UueStartsNoCase(w, n, "section")) return CUUEParser::kSection;
    if (UueStartsNoCase(w, n, "sum")) return CUUEParser::kSum;
    return CUUEParser::kWord;
  };
  for (;;) {
    switch (state_) {
      case kStart:
        if (c == '\r') {
          state_ = kAfterCR;
        } else if (c == '\n') {
          return Send(CUUEParser::kBreak, length_);
        } else if (c == ' ' || c == '\t') {
          state_ = kBlank;
        } else {
          state_ = kWord;
        }
        return 1;
      case kAfterCR: {
        if (c == '\n') {
          state_ = kStart;
          return Send(CUUEParser::kBreak, length_);
        }
        state_ = kStart;
        const int32_t r = Send(CUUEParser::kBreak, length_ - 1);
        if (r != 1) return r;
        continue;  // the byte starts the next token
      }
      case kBlank: {
        if (c == ' ' || c == '\t') return 1;
        state_ = kStart;
        const int32_t r = Send(CUUEParser::kBlanks, length_ - 1);
        if (r != 1) return r;
        continue;
      }
      case kWord: {
        if (c >= 0x21 && c <= 0x7E) return 1;
        state_ = kStart;
        const int32_t r = Send(classify(length_ - 1), length_ - 1);
        if (r != 1) return r;
        continue;
      }
    }
  }
}

int32_t CUUELexer::ScanByte(uint8_t byte) {
  const int32_t r = Byte(byte);
  ++fed_;
  if (r == 1 && !found_ && ((scanLimit_ && fed_ > scanLimit_) || (threshold_ && fed_ > threshold_))) return 0;
  return r;
}

// Whole lines from `from` that only a word other than a keyword opens (or
// that are empty): each takes the parser from kLineStart through kMidLine
// back to kLineStart and leaves the lexer in kStart with nothing kept, so
// they change nothing but the count. Returns the start of the first line
// that a blank or a keyword's initial opens, or else the last line start
// before the block's last byte and within the scan room: the threshold
// still ends the scan at the same byte, and the block's last byte is taken
// as usual. A CR LF may be taken as a CR ending a line and an empty line:
// the parser ignores a break at a line start, so stopping between the two
// changes nothing.
uint32_t CUUELexer::SkipPlainLines(const uint8_t* bytes, uint32_t from, uint32_t n) const {
  static constexpr auto kStops = [] {
    std::array<bool, 256> stops{};
    for (const char c : {' ', '\t', 'b', 'B', 'e', 'E', 's', 'S', 't', 'T'}) stops[uint8_t(c)] = true;
    return stops;
  }();
  if (from + 1 >= n || kStops[bytes[from]]) return from;
  const uint64_t room = TextScanRoom(found_, fed_, scanLimit_, threshold_);
  // Line starts up to `limit` may be reached: bytes[limit] is in the block.
  const uint32_t limit = uint32_t(std::min<uint64_t>(n - 1, from + room));
  uint32_t end = from;
  uint32_t q = from;
#ifdef UUE_WIDE_SCAN
  // The narrower steps take what the wider leave before the limit.
  if (const int level = decomposer::DecVectorLevel()) {
    if (level > 1) {
      if (const uint32_t hit = UueSkipLines64(bytes, &q, limit, &end)) return hit;
    }
    if (const uint32_t hit = UueSkipLines32(bytes, &q, limit, &end)) return hit;
  }
#endif
#ifdef __SSE2__
  // Sixteen bytes and the sixteen after each: a break whose next byte
  // opens a line with a blank or an initial ends the run.
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t'), lower = _mm_set1_epi8(0x20);
  const __m128i b = _mm_set1_epi8('b'), e = _mm_set1_epi8('e'), s = _mm_set1_epi8('s'), t = _mm_set1_epi8('t');
  for (; q + 16 <= limit; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q));
    const uint32_t breaks = uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    if (breaks == 0) continue;
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q + 1));
    const __m128i folded = _mm_or_si128(w, lower);
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(w, space), _mm_cmpeq_epi8(w, tab));
    const __m128i initial = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, b), _mm_cmpeq_epi8(folded, e)),
                                         _mm_or_si128(_mm_cmpeq_epi8(folded, s), _mm_cmpeq_epi8(folded, t)));
    const uint32_t stops = uint32_t(_mm_movemask_epi8(_mm_or_si128(blank, initial)));
    if (const uint32_t hit = breaks & stops) return q + uint32_t(std::countr_zero(hit)) + 1;
    end = q + 32 - uint32_t(std::countl_zero(breaks));
  }
#endif
  for (; q < limit; ++q) {
    if (bytes[q] != '\n' && bytes[q] != '\r') continue;
    if (kStops[bytes[q + 1]]) return q + 1;
    end = q + 1;
  }
  return end;
}

int32_t CUUELexer::ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  const uint32_t n = *left;
  const uint8_t* bytes = block + *position;
  for (uint32_t i = 0; i < n; ++i) {
    // Plain lines at a line start are passed whole; the byte after them
    // (always inside the block) is taken below as usual.
    if (state_ == kStart && length_ == 0 && parser_.lineStart()) {
      const uint32_t end = SkipPlainLines(bytes, i, n);
      if (end > i) {
        fed_ += end - i;
        tokenOffset_ = fed_;
        i = end;
      }
    }
    // In the middle of a line the parser waits for the line break: the
    // words and blanks before it are passed over at once. The break then
    // starts a token of its own at its offset, as it would after them.
    if (state_ != kAfterCR && parser_.midLine()) {
      const uint32_t room = TextScanRoom(found_, fed_, scanLimit_, threshold_);
      const uint32_t j = TextFindBreak(bytes, i, uint32_t(std::min<uint64_t>(n - 1, uint64_t(i) + room)));
      if (j > i) {
        fed_ += j - i;
        state_ = kStart;
        length_ = 0;
        i = j;
      }
    }
    // Blanks after blanks only grow the blanks token (indented text): they
    // are appended at once while it stays within its size.
    if (state_ == kBlank && length_ > 0 && length_ <= 511) {
      const uint32_t room = TextScanRoom(found_, fed_, scanLimit_, threshold_);
      const uint32_t stop = uint32_t(std::min<uint64_t>({n - 1, uint64_t(i) + room, uint64_t(i) + 512 - length_}));
      uint32_t j = i;
      while (j < stop && (bytes[j] == ' ' || bytes[j] == '\t')) token_[length_++] = char(bytes[j++]);
      fed_ += j - i;
      i = j;
    }
    const int32_t r = CUUELexer::ScanByte(bytes[i]);
    if (r != 1 || i + 1 == n) {
      *position += i;
      *left -= i;
      *count += i;
      return r;
    }
  }
  return 1;
}

namespace {

// Whether the five bytes at p are "begin" in any case, ending the token the
// lexer reads there: the byte after them is not a word's (0x21 to 0x7E), or
// the text ends with them.
bool UueBeginWordAt(const uint8_t* data, uint32_t p, uint32_t size) {
  if (size - p < 5) return false;
  if ((data[p] | 0x20) != 'b' || (data[p + 1] | 0x20) != 'e' || (data[p + 2] | 0x20) != 'g' ||
      (data[p + 3] | 0x20) != 'i' || (data[p + 4] | 0x20) != 'n')
    return false;
  return size - p == 5 || data[p + 5] < 0x21 || data[p + 5] > 0x7E;
}

#ifdef UUE_WIDE_SCAN
// Per byte of 32 from at: 0xFF where a CR or LF is followed by 'b' or 'B'.
__attribute__((target("avx2"), always_inline)) inline __m256i UueBreakB32(const uint8_t* at) {
  const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'), bit5 = _mm256_set1_epi8(0x20);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i w = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)), bit5);
  return _mm256_and_si256(_mm256_cmpeq_epi8(w, _mm256_set1_epi8('b')),
                          _mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)));
}

// Whether a "begin" word follows one of the pairs marked in the 64 bytes
// from q (low: the first 32, high: the next).
__attribute__((target("avx2"), always_inline)) inline bool UueBeginAfterPairs(const uint8_t* data, uint32_t q, uint32_t size, __m256i low,
                                                        __m256i high) {
  uint64_t hits = uint64_t(uint32_t(_mm256_movemask_epi8(low))) | uint64_t(uint32_t(_mm256_movemask_epi8(high))) << 32;
  for (; hits != 0; hits &= hits - 1) {
    if (UueBeginWordAt(data, q + uint32_t(std::countr_zero(hits)) + 1, size)) return true;
  }
  return false;
}

// The line-start search of MayFind 128 bytes (and the byte after them) at
// a time, then 64: sets *hit when a "begin" word follows a break, else
// answers where the narrower steps go on. The pairs of a break and a 'b'
// after it are formed in the vectors themselves, so a step that holds none
// (nearly every step of any text) costs one test and no branch on the
// letters.
__attribute__((target("avx2"))) uint32_t UueFindLineBeginWide(const uint8_t* data, uint32_t size, bool* hit) {
  uint32_t q = 0;
  for (; q + 129 <= size; q += 128) {
    const __m256i a = UueBreakB32(data + q), b = UueBreakB32(data + q + 32);
    const __m256i c = UueBreakB32(data + q + 64), d = UueBreakB32(data + q + 96);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (_mm256_testz_si256(any, any)) continue;
    if (UueBeginAfterPairs(data, q, size, a, b) || UueBeginAfterPairs(data, q + 64, size, c, d)) {
      *hit = true;
      return q;
    }
  }
  if (q + 65 <= size) {
    const __m256i a = UueBreakB32(data + q), b = UueBreakB32(data + q + 32);
    if (UueBeginAfterPairs(data, q, size, a, b)) {
      *hit = true;
      return q;
    }
    q += 64;
  }
  return q;
}
#endif

}  // namespace

bool CUUELexer::MayFind(const uint8_t* data, uint32_t size) {
  // The parser leaves its line-start state for a section only at the
  // token "begin" in any case (the lexer's whole word: a longer word, or a
  // piece of one cut at 512 bytes, never is), and it is at a line start
  // only before the text's first token or after a line break's (a CR, an
  // LF or both): the other lines' states end at a break too. Without such
  // a word at the start or right after a CR or LF no section is entered.
  if (size < 5) return false;
  if (UueBeginWordAt(data, 0, size)) return true;
  uint32_t q = 0;
#ifdef UUE_WIDE_SCAN
  if (decomposer::DecHasAvx2()) {
    bool hit = false;
    q = UueFindLineBeginWide(data, size, &hit);
    if (hit) return true;
  }
#endif
#ifdef __SSE2__
  // Sixteen bytes and the sixteen after each: a break followed by a 'b'.
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), bit5 = _mm_set1_epi8(0x20);
  const __m128i b = _mm_set1_epi8('b');
  for (; q + 17 <= size; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q));
    const uint32_t breaks = uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    if (breaks == 0) continue;
    const __m128i w = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q + 1)), bit5);
    for (uint32_t hits = breaks & uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(w, b))); hits != 0; hits &= hits - 1) {
      if (UueBeginWordAt(data, q + uint32_t(std::countr_zero(hits)) + 1, size)) return true;
    }
  }
#endif
  for (; q + 1 < size; ++q) {
    if ((data[q] == '\n' || data[q] == '\r') && UueBeginWordAt(data, q + 1, size)) return true;
  }
  return false;
}

bool CUUELexer::BeginWordAt(const uint8_t* data, uint32_t p, uint32_t size) {
  return p <= size && UueBeginWordAt(data, p, size);
}

uint32_t CUUELexer::ScanCap(IDecomposerEx* decomposer, uint32_t scanLimit) {
  return TextScanCap(scanLimit, UueThreshold(decomposer));
}

uint32_t CUUELexer::ScanCap(const TextOptionCache& options, uint32_t scanLimit) {
  uint32_t value = 0;
  return TextScanCap(scanLimit, options.Get(kUueOptNonUUEThreshold, &value) ? value : kUueDefaultThreshold);
}

int32_t CUUELexer::EndOfInput(uint32_t total) {
  length_ = 0;
  tokenOffset_ = total;
  const int32_t r = parser_.OnToken(CUUEParser::kEndOfInput, "", 0, total);
  if (r == 2) {
    found_ = true;
    return 3;
  }
  if (r == 1 && found_) return 2;
  return r == 1 ? 0 : r;
}

int32_t CUUELexer::IdentifyDone(int32_t) { return 1; }

int32_t CUUELexer::Finish() { return 1; }

int32_t CUUELexer::FillInfo(const std::string& name, TextPartInfo* info) {
  info->name = new (std::nothrow) char[name.size() + 1];
  if (!info->name) return -6;
  memcpy(info->name, name.c_str(), name.size() + 1);
  info->name2 = nullptr;
  info->nameCharset = 0;
  info->compressedSize = info->uncompressedSize = kTextSizeUnknown;
  info->partKind = 0;
  info->attributes = info->attributeType = 0;
  info->year = 1980;
  info->month = info->day = 1;
  info->hour = info->minute = info->second = info->millisecond = 0;
  return 1;
}

int32_t CUUELexer::FirstPart(DecFile input, TextPartInfo* info) {
  if (!input || !info) return -1;
  if (reader_) reader_->nameCharset = kUueNameCharset;
  std::string name;
  const int32_t r = parser_.FirstChild(input, &name);
  return r == 1 ? FillInfo(name, info) : r;
}

int32_t CUUELexer::NextPart(TextPartInfo* info) {
  if (!info) return -1;
  if (reader_) reader_->nameCharset = kUueNameCharset;
  std::string name;
  const int32_t r = parser_.NextChild(&name);
  return r == 1 ? FillInfo(name, info) : r;
}

int32_t CUUELexer::SkipPart() { return parser_.Decode(nullptr); }

int32_t CUUELexer::ExtractPart(const char* path, DecFile) {
  if (!path) return -1;
  DecStream out(dec_fopen(path, "wb"));
  if (!out) return -1;
  int32_t r = parser_.Decode(out.get());
  if (!DecCloseStream(out) && r == 1) r = -1;
  if (r != 1) dec_remove(path);
  return r;
}

int32_t CUUELexer::ReplacePart(TextPartChange* change, uint8_t*, uint8_t*) { return parser_.Replace(change); }

int32_t CUUELexer::InsertPart(TextPartChange* change) { return parser_.Insert(change); }

int32_t CUUELexer::DeletePart(TextPartChange* change) { return parser_.Delete(change); }
