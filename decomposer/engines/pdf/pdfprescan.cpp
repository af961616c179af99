#include "decomposer/engines/pdf/pdfprescan.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The parser's white space and delimiters.
bool IsSpaceT(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0; }
bool IsDelimiter(int c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
      return true;
    default:
      return false;
  }
}
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
// What the rebuild of a damaged table counts as white space (C isspace).
bool IsCSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The document's bytes by position, through one cached block.
class ByteReader {
 public:
  ByteReader(DecFile file, int64_t size) : file_(file), size_(size), block_(kBlock) {}
  // The byte at `pos`; -1 past the end or when the file cannot be read.
  int At(int64_t pos) {
    if (pos < 0 || pos >= size_) return -1;
    if (pos < start_ || pos >= start_ + int64_t(filled_)) {
      if (!Load(pos)) return -1;
    }
    return static_cast<unsigned char>(block_[size_t(pos - start_)]);
  }
  bool failed() const { return failed_; }
  // The cached bytes from `pos` on (loading them when needed); 0 past the
  // end or when the file cannot be read. Valid until the next call.
  size_t Span(int64_t pos, const unsigned char** data) {
    if (At(pos) == -1) return 0;
    *data = reinterpret_cast<const unsigned char*>(block_.data()) + (pos - start_);
    return size_t(start_ + int64_t(filled_) - pos);
  }
  // Up to `n` bytes just before `pos` into `out` (the last at out[n - 1]);
  // how many there are. The cached block is kept.
  size_t Before(int64_t pos, char* out, size_t n) {
    pos = std::min(pos, size_);
    n = size_t(std::min<int64_t>(int64_t(n), pos));
    const int64_t from = pos - int64_t(n);
    if (from >= start_ && pos <= start_ + int64_t(filled_)) {
      memcpy(out, block_.data() + (from - start_), n);
      return n;
    }
    if (dec_fseek64(file_, from, SEEK_SET) != 0) return 0;
    return dec_fread(out, 1, n, file_) == n ? n : 0;
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  bool Load(int64_t pos) {
    start_ = pos;
    filled_ = 0;
    if (dec_fseek64(file_, pos, SEEK_SET) != 0) return Fail();
    filled_ = dec_fread(block_.data(), 1, size_t(std::min<int64_t>(kBlock, size_ - pos)), file_);
    return filled_ > 0 || Fail();
  }
  bool Fail() {
    failed_ = true;
    return false;
  }
  DecFile file_;
  int64_t size_;
  std::vector<char> block_;
  int64_t start_ = 0;
  size_t filled_ = 0;
  bool failed_ = false;
};

// One token as the parser's lexer reads it, enough to tell numbers, words
// and the start of an array.
struct Token {
  enum Kind { kEnd, kInt, kOtherNumber, kWord, kOpenArray, kOther } kind = kEnd;
  int64_t value = 0;  // kInt: saturated at 2^40
  std::string word;   // kWord
};

class Lexer {
 public:
  Lexer(ByteReader& in, int64_t pos) : in_(in), pos_(pos) {}
  int64_t pos() const { return pos_; }

  Token Next() {
    Token t;
    // White space and comments.
    for (;;) {
      const int c = in_.At(pos_);
      if (c == -1) return t;
      if (IsSpaceT(c)) {
        ++pos_;
      } else if (c == '%') {
        while (in_.At(pos_) != -1 && in_.At(pos_) != '\n' && in_.At(pos_) != '\r') ++pos_;
      } else {
        break;
      }
    }
    const int c = in_.At(pos_);
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      bool negative = c == '-', real = c == '.';
      if (c == '+' || c == '-' || c == '.') ++pos_;
      int64_t value = 0;
      bool digits = false;
      for (int d; (d = in_.At(pos_)) != -1; ++pos_) {
        if (IsDigit(d)) {
          digits = true;
          value = std::min<int64_t>(value * 10 + (d - '0'), int64_t(1) << 40);
        } else if (d == '.' && !real) {
          real = true;
        } else {
          break;
        }
      }
      t.kind = (digits && !real && !negative) ? Token::kInt : Token::kOtherNumber;
      t.value = value;
      return t;
    }
    if (c == '[') {
      ++pos_;
      t.kind = Token::kOpenArray;
      return t;
    }
    if (!IsDelimiter(c)) {
      t.kind = Token::kWord;
      for (int d; (d = in_.At(pos_)) != -1 && !IsSpaceT(d) && !IsDelimiter(d) && t.word.size() < 32; ++pos_)
        t.word += char(d);
      return t;
    }
    ++pos_;
    t.kind = Token::kOther;
    return t;
  }

 private:
  ByteReader& in_;
  int64_t pos_;
};

// Bytes where a count can start: digits, "xref", a name.
constexpr std::array<bool, 256> kWatched = [] {
  std::array<bool, 256> watched{};
  for (int c = '0'; c <= '9'; ++c) watched[size_t(c)] = true;
  watched['x'] = watched['/'] = true;
  return watched;
}();

class Scan {
 public:
  Scan(DecFile file, int64_t size) : in_(file, size), size_(size), limit_(PDFMaxObjectCount(size)) {}

  bool Plausible() {
    int previous = -1;
    int64_t pos = 0;
    while (pos < size_) {
      // Through the cached block, until a check (which may load others)
      // is due.
      const unsigned char* data = nullptr;
      const size_t n = in_.Span(pos, &data);
      if (n == 0) return false;
      size_t k = 0;
      int c = -1;
      for (; k < n; ++k) {
        c = data[k];
        if (!kWatched[c]) continue;
        if (!IsDigit(c)) break;
        // A number is looked at where it starts; five digits or fewer are
        // below the smallest limit.
        if (IsDigit(k > 0 ? data[k - 1] : previous)) continue;
        size_t end = k + 1;
        while (end < n && end - k < 6 && IsDigit(data[end])) ++end;
        if (end == n || end - k == 6) break;
        k = end - 1;
      }
      if (k == n) {
        previous = data[n - 1];
        pos += int64_t(n);
        continue;
      }
      pos += int64_t(k);
      if (IsDigit(c)) {
        if (!ObjectHeaderPlausible(pos)) return false;
      } else if (c == 'x') {
        if (!XrefSectionPlausible(pos)) return false;
      } else if (!NamedCountPlausible(pos)) {
        return false;
      }
      previous = c;
      ++pos;
    }
    return !in_.failed();
  }

 private:
  // "N G obj" as the rebuild of a damaged table finds it; a number past
  // int's range wraps there, so eleven digits or more count as too large.
  bool ObjectHeaderPlausible(int64_t pos) {
    int64_t value = 0;
    int digits = 0;
    for (; IsDigit(in_.At(pos)); ++pos, ++digits) value = std::min<int64_t>(value * 10 + (in_.At(pos) - '0'), int64_t(1) << 40);
    if (digits < 11 && value <= limit_) return true;
    if (!IsCSpace(in_.At(pos))) return true;
    while (IsCSpace(in_.At(pos))) ++pos;
    if (!IsDigit(in_.At(pos))) return true;
    while (IsDigit(in_.At(pos))) ++pos;
    while (IsCSpace(in_.At(pos))) ++pos;
    return !(in_.At(pos) == 'o' && in_.At(pos + 1) == 'b' && in_.At(pos + 2) == 'j');
  }

  // A cross-reference section read as the parser reads it: each
  // subsection's first number and count, then its entries.
  bool XrefSectionPlausible(int64_t pos) {
    if (!(in_.At(pos + 1) == 'r' && in_.At(pos + 2) == 'e' && in_.At(pos + 3) == 'f')) return true;
    const int after = in_.At(pos + 4);
    if (after != -1 && !IsSpaceT(after) && !IsDelimiter(after)) return true;
    // The tail of "startxref": read from there (only a bad offset sends
    // the parser to it), its first number is the offset of the last
    // section, which a valid document holds, and its "count" the first
    // number after "%%EOF" (the comment is passed over): the first object
    // of an incremental update. Such a section sizes the table by at most
    // the document's size and the limit.
    const bool startxref = pos >= 5 && in_.At(pos - 5) == 's' && in_.At(pos - 4) == 't' &&
                           in_.At(pos - 3) == 'a' && in_.At(pos - 2) == 'r' && in_.At(pos - 1) == 't';
    Lexer lex(in_, pos + 4);
    for (bool firstSection = true;; firstSection = false) {
      const Token first = lex.Next();
      if (first.kind != Token::kInt) return true;
      const Token count = lex.Next();
      if (count.kind != Token::kInt) return true;
      if (startxref && firstSection && first.value <= size_) {
        if (count.value > limit_) return false;
      } else if (first.value + count.value > limit_) {
        return false;
      }
      for (int64_t i = 0; i < count.value; ++i) {
        if (lex.Next().kind != Token::kInt || lex.Next().kind != Token::kInt) return true;
        const Token type = lex.Next();
        if (type.kind != Token::kWord || (type.word != "n" && type.word != "f")) return true;
      }
    }
  }

  // /Size and /Index, the name spelled with #xx escapes or not.
  bool NamedCountPlausible(int64_t pos) {
    const int64_t start = pos;
    std::string name;
    ++pos;
    for (int c; (c = in_.At(pos)) != -1 && !IsSpaceT(c) && !IsDelimiter(c) && name.size() < 8; ++pos) {
      if (c == '#' && HexValue(in_.At(pos + 1)) >= 0 && HexValue(in_.At(pos + 2)) >= 0) {
        c = HexValue(in_.At(pos + 1)) * 16 + HexValue(in_.At(pos + 2));
        pos += 2;
      }
      name += char(c);
    }
    const int end = in_.At(pos);
    if (end != -1 && !IsSpaceT(end) && !IsDelimiter(end)) return true;
    if (name == "Size") {
      // An embedded file's parameters give its length as /Size: no count.
      if (InParams(start)) return true;
      Lexer lex(in_, pos);
      const Token t = lex.Next();
      return t.kind != Token::kInt || t.value <= limit_;
    }
    if (name == "Index") {
      Lexer lex(in_, pos);
      if (lex.Next().kind != Token::kOpenArray) return true;
      for (;;) {
        const Token first = lex.Next();
        if (first.kind != Token::kInt) return true;
        const Token count = lex.Next();
        if (count.kind != Token::kInt) return true;
        if (first.value + count.value > limit_) return false;
      }
    }
    return true;
  }

  // Whether the dictionary around the name at `pos` is the value of
  // /Params: back to the "<<" that opens it (nested dictionaries skipped),
  // within the few KiB such a dictionary takes.
  bool InParams(int64_t pos) {
    char back[4096];
    const size_t n = in_.Before(pos, back, sizeof back);
    int depth = 0;
    size_t i = n;
    for (;;) {
      if (i < 2) return false;
      if (back[i - 1] == '>' && back[i - 2] == '>') {
        ++depth;
        i -= 2;
      } else if (back[i - 1] == '<' && back[i - 2] == '<') {
        i -= 2;
        if (depth-- == 0) break;
      } else {
        --i;
      }
    }
    while (i > 0 && IsSpaceT(static_cast<unsigned char>(back[i - 1]))) --i;
    static const char kKey[] = "/Params";
    const size_t length = sizeof kKey - 1;
    return i >= length && memcmp(back + i - length, kKey, length) == 0;
  }

  ByteReader in_;
  int64_t size_;
  int64_t limit_;
};

}  // namespace

int64_t PDFMaxObjectCount(int64_t size) { return std::clamp<int64_t>(size / 2, int64_t(1) << 19, int64_t(1) << 23); }

bool PDFObjectCountsPlausible(DecFile file, int64_t size) {
  if (!file || size <= 0) return false;
  return Scan(file, size).Plausible();
}
