/*
 * Turns RTF source into plain text in one forward pass, reading bytes from a data accessor and
 * writing the printable characters of visible groups to an output file. Run handles each byte by
 * input mode; a backslash leads to Keyword, which parses the word and its number, and on to
 * Translate, which looks the word up and changes the shared state. That state is the skip flag,
 * saved at '{' and restored at '}', and the raw and hex modes. Between these methods kRtfTextEnd
 * means "go on"; other results end the pass.
 */
#include "decomposer/engines/rtf/rtftext.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "decomposer/io/deccalls.h"

namespace rtfengine {

namespace {

// kKnown marks a word that has no effect of its own but must not count as unknown after "\*".
enum class Kind { kProperty, kChar, kSpecial, kDestination, kKnown };
enum class Special { kNone, kBin, kSkipDestination, kHex };

struct Keyword {
  const char* word;
  Kind kind;
  int value;  // the character of a character keyword
  Special special;
};

// The known keywords. Property keywords change only formatting, which the
// text does not show; destinations in this table hold no document text.
const Keyword kKeywords[] = {
    {"b", Kind::kProperty, 0, Special::kNone},        {"u", Kind::kProperty, 0, Special::kNone},
    {"i", Kind::kProperty, 0, Special::kNone},        {"li", Kind::kProperty, 0, Special::kNone},
    {"ri", Kind::kProperty, 0, Special::kNone},       {"fi", Kind::kProperty, 0, Special::kNone},
    {"cols", Kind::kProperty, 0, Special::kNone},     {"sbknone", Kind::kProperty, 0, Special::kNone},
    {"sbkcol", Kind::kProperty, 0, Special::kNone},   {"sbkeven", Kind::kProperty, 0, Special::kNone},
    {"sbkodd", Kind::kProperty, 0, Special::kNone},   {"sbkpage", Kind::kProperty, 0, Special::kNone},
    {"pgnx", Kind::kProperty, 0, Special::kNone},     {"pgny", Kind::kProperty, 0, Special::kNone},
    {"pgndec", Kind::kProperty, 0, Special::kNone},   {"pgnucrm", Kind::kProperty, 0, Special::kNone},
    {"pgnlcrm", Kind::kProperty, 0, Special::kNone},  {"pgnucltr", Kind::kProperty, 0, Special::kNone},
    {"pgnlcltr", Kind::kProperty, 0, Special::kNone}, {"qc", Kind::kProperty, 0, Special::kNone},
    {"ql", Kind::kProperty, 0, Special::kNone},       {"qr", Kind::kProperty, 0, Special::kNone},
    {"qj", Kind::kProperty, 0, Special::kNone},       {"paperw", Kind::kProperty, 0, Special::kNone},
    {"paperh", Kind::kProperty, 0, Special::kNone},   {"margl", Kind::kProperty, 0, Special::kNone},
    {"margr", Kind::kProperty, 0, Special::kNone},    {"margt", Kind::kProperty, 0, Special::kNone},
    {"margb", Kind::kProperty, 0, Special::kNone},    {"pgnstart", Kind::kProperty, 0, Special::kNone},
    {"facingp", Kind::kProperty, 0, Special::kNone},  {"landscape", Kind::kProperty, 0, Special::kNone},
    {"par", Kind::kChar, '\n', Special::kNone},       {"\x0a", Kind::kChar, 10, Special::kNone},
    {"\x0d", Kind::kChar, 13, Special::kNone},        {"tab", Kind::kChar, 9, Special::kNone},
    {"ldblquote", Kind::kChar, '"', Special::kNone},  {"rdblquote", Kind::kChar, '"', Special::kNone},
    {"{", Kind::kChar, '{', Special::kNone},          {"}", Kind::kChar, '}', Special::kNone},
    {"\\", Kind::kChar, '\\', Special::kNone},        {"htmltag", Kind::kKnown, 0, Special::kNone},
    {"bin", Kind::kSpecial, 0, Special::kBin},        {"*", Kind::kSpecial, 0, Special::kSkipDestination},
    {"'", Kind::kSpecial, 0, Special::kHex},
    {"author", Kind::kDestination, 0, Special::kNone},   {"buptim", Kind::kDestination, 0, Special::kNone},
    {"colortbl", Kind::kDestination, 0, Special::kNone}, {"comment", Kind::kDestination, 0, Special::kNone},
    {"creatim", Kind::kDestination, 0, Special::kNone},  {"doccomm", Kind::kDestination, 0, Special::kNone},
    {"fonttbl", Kind::kDestination, 0, Special::kNone},  {"footer", Kind::kDestination, 0, Special::kNone},
    {"footerf", Kind::kDestination, 0, Special::kNone},  {"footerl", Kind::kDestination, 0, Special::kNone},
    {"footerr", Kind::kDestination, 0, Special::kNone},  {"footnote", Kind::kDestination, 0, Special::kNone},
    {"ftncn", Kind::kDestination, 0, Special::kNone},    {"ftnsep", Kind::kDestination, 0, Special::kNone},
    {"ftnsepc", Kind::kDestination, 0, Special::kNone},  {"header", Kind::kDestination, 0, Special::kNone},
    {"headerf", Kind::kDestination, 0, Special::kNone},  {"headerl", Kind::kDestination, 0, Special::kNone},
    {"headerr", Kind::kDestination, 0, Special::kNone},  {"info", Kind::kDestination, 0, Special::kNone},
    {"keywords", Kind::kDestination, 0, Special::kNone}, {"operator", Kind::kDestination, 0, Special::kNone},
    {"pict", Kind::kDestination, 0, Special::kNone},     {"printim", Kind::kDestination, 0, Special::kNone},
    {"private1", Kind::kDestination, 0, Special::kNone}, {"revtim", Kind::kDestination, 0, Special::kNone},
    {"rxe", Kind::kDestination, 0, Special::kNone},      {"stylesheet", Kind::kDestination, 0, Special::kNone},
    {"subject", Kind::kDestination, 0, Special::kNone},  {"tc", Kind::kDestination, 0, Special::kNone},
    {"title", Kind::kDestination, 0, Special::kNone},    {"txe", Kind::kDestination, 0, Special::kNone},
    {"xe", Kind::kDestination, 0, Special::kNone},
};
// Adding or removing a keyword means changing this number too, so an entry cannot get lost
// unnoticed.
static_assert(sizeof kKeywords / sizeof kKeywords[0] == 78);

// Compares exactly, with case, so "PAR" is not "par". Null means unknown, which Translate treats
// differently after "\*".
const Keyword* Find(const char* word) {
  for (const Keyword& k : kKeywords) {
    if (strcmp(k.word, word) == 0) return &k;
  }
  return nullptr;
}

// Good for one run: nothing resets the position or the modes. It holds a reference to the
// accessor, which must outlive it, and does not close the output.
class TextReader {
 public:
  // groups is the number of groups already open at start. It affects the result at the end of the
  // data, not which text is written.
  TextReader(dataSource::DataAccessor& accessor, int64_t start, DecFile out, int32_t groups)
      : accessor_(accessor), position_(start), out_(out), groups_(groups) {}

  RtfTextResult Run() {
    uint8_t c;
    while (Next(&c)) {
      // Raw bytes are handled before the switch, so a brace or backslash among them is not taken
      // for structure. After "\bin5 " the next five bytes come here, and the fifth returns to
      // normal input.
      if (input_ == Input::kRaw) {
        if (!Char(c)) return kRtfTextWriteFailed;
        if (--rawLeft_ <= 0) input_ = Input::kNormal;
        continue;
      }
      switch (c) {
        case '{':
          // Bounds the stack for deeply nested input: reading stops as if the data had ended.
          if (saved_.size() >= kRtfTextMaxDepth) return EndOfData();
          // Saving the flag limits a skip to its own group: text after the '}' of "{\fonttbl ...}"
          // is visible again.
          saved_.push_back(skipping_);
          ++groups_;
          break;
        case '}':
          // No '{' was read for this brace, so it closes the group in which reading started, and
          // the text is complete.
          if (saved_.empty()) return kRtfTextGroupClosed;
          skipping_ = saved_.back();
          saved_.pop_back();
          --groups_;
          break;
        case '\\': {
          RtfTextResult r = Keyword();
          if (r != kRtfTextEnd) return r;
          break;
        }
        // Line breaks in the source are layout and not text. They are also passed over between the
        // two digits of a hex character.
        case '\r':
        case '\n':
          break;
        default:
          if (input_ == Input::kNormal) {
            if (!Char(c)) return kRtfTextWriteFailed;
          } else {
            RtfTextResult r = HexDigit(c);
            if (r != kRtfTextEnd) return r;
          }
          break;
      }
    }
    return EndOfData();
  }

 private:
  enum class Input { kNormal, kRaw, kHex };

  // Groups still open, counting those the caller passed in, make the end of the data an unmatched
  // brace.
  RtfTextResult EndOfData() const { return groups_ > 0 ? kRtfTextUnmatchedBrace : kRtfTextEnd; }

  // The position moves only after a successful read, which lets Keyword give back one byte by
  // stepping back once. A negative start reads nothing.
  bool Next(uint8_t* c) {
    dataSource::Status status;
    if (position_ < 0 || !accessor_.ReadByte(uint64_t(position_), c, &status)) return false;
    ++position_;
    return true;
  }

  bool Write(const char* text, size_t n) { return dec_fwrite(text, 1, n, out_) == n; }

  // A character of the current destination: printable ones are the text.
  bool Char(uint8_t c) {
    // Control characters are dropped without an error. The CR LF of "\par" does not pass through
    // here; it is written directly.
    if (skipping_ || !isprint(c)) return true;
    char ch = char(c);
    return Write(&ch, 1);
  }

  RtfTextResult HexDigit(uint8_t c) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return kRtfTextInvalidHex;
    }
    // For "\'41" the digit 4 gives hex_ 4, then 1 gives 0x41, and 'A' is written. The counter and
    // value are then reset for the next one.
    hex_ = hex_ << 4 | v;
    if (--nibbles_ == 0) {
      if (!Char(uint8_t(hex_))) return kRtfTextWriteFailed;
      nibbles_ = 2;
      hex_ = 0;
      input_ = Input::kNormal;
    }
    return kRtfTextEnd;
  }

  RtfTextResult Keyword() {
    uint8_t c;
    if (!Next(&c)) return EndOfData();
    char word[32];
    int64_t parameter = 0;
    bool hasParameter = false;
    // A control symbol is a single character such as '*' or '{'. It takes no number, and a space
    // after it remains text.
    if (!isalpha(c)) {
      word[0] = char(c);
      word[1] = 0;
      return Translate(word, 0, false);
    }
    size_t n = 0;
    bool more = true;
    // Stops at 30 letters, so the word and its NUL fit the buffer. more tells whether c holds a
    // byte not yet used; it turns false at the end of the data.
    while (more && isalpha(c) && n < 30) {
      word[n++] = char(c);
      more = Next(&c);
    }
    word[n] = 0;
    bool negative = false;
    if (more && c == '-') {
      negative = true;
      more = Next(&c);
    }
    if (more && isdigit(c)) {
      hasParameter = true;
      int digits = 0;
      while (more && isdigit(c) && digits < 20) {
        // Digits that could overflow are read but no longer added. "-720" builds 7, 72, 720 and is
        // then negated.
        if (parameter < INT64_MAX / 10) parameter = parameter * 10 + (c - '0');
        ++digits;
        more = Next(&c);
      }
      if (negative) parameter = -parameter;
    }
    // One space belongs to the keyword and is swallowed; any other byte goes back to Run. In "\b{"
    // the brace still opens a group. At the end of the data there is nothing to give back.
    if (more && c != ' ') --position_;
    return Translate(word, parameter, hasParameter);
  }

  RtfTextResult Translate(const char* word, int64_t parameter, bool hasParameter) {
    // The method Keyword hides the type of the same name inside this class, so the word struct is
    // needed.
    const struct Keyword* k = Find(word);
    if (!k) {
      // In "{\*\abc text}" the star sets skipUnknown_, "abc" is not in the table, and the rest of
      // the group is skipped. Without the star an unknown word is ignored and its group's text
      // stays visible.
      if (skipUnknown_) skipping_ = true;
      skipUnknown_ = false;
      return kRtfTextEnd;
    }
    // The mark from "\*" covers just the next word. A known one clears it, which is why the text
    // of "{\*\htmltag ...}" is kept.
    skipUnknown_ = false;
    switch (k->kind) {
      case Kind::kChar:
        if (strcmp(word, "par") == 0) {
          if (!skipping_ && !Write("\r\n", 2)) return kRtfTextWriteFailed;
        } else if (!Char(uint8_t(k->value))) {
          return kRtfTextWriteFailed;
        }
        break;
      case Kind::kDestination:
        // Lasts until the group's closing brace restores the saved flag.
        skipping_ = true;
        break;
      case Kind::kSpecial:
        // "\bin" counts even in skipped groups, since braces in its raw bytes would otherwise
        // upset the nesting. For a skipped "\'41" the digits arrive as ordinary characters, which
        // Char drops.
        if (skipping_ && k->special != Special::kBin) break;
        if (k->special == Special::kBin) {
          // A missing, zero or negative count starts no raw input, so Run can rely on rawLeft_
          // being at least 1 in that mode.
          if (hasParameter && parameter > 0) {
            input_ = Input::kRaw;
            rawLeft_ = parameter;
          }
        } else if (k->special == Special::kSkipDestination) {
          skipUnknown_ = true;
        } else {
          input_ = Input::kHex;
          nibbles_ = 2;
          hex_ = 0;
        }
        break;
      case Kind::kProperty:
      case Kind::kKnown:
        break;
    }
    return kRtfTextEnd;
  }

  dataSource::DataAccessor& accessor_;
  int64_t position_;
  DecFile out_;
  int32_t groups_;
  std::vector<bool> saved_;  // the destination state of each open group
  bool skipping_ = false;
  bool skipUnknown_ = false;
  Input input_ = Input::kNormal;
  int64_t rawLeft_ = 0;
  int nibbles_ = 2;
  int hex_ = 0;
};

}  // namespace

// The text goes to out at its current position, and out stays open for the caller. Text written
// before an error result is not taken back.
RtfTextResult ExtractRtfText(dataSource::DataAccessor& accessor, int64_t start, DecFile out, int32_t groups) {
  TextReader reader(accessor, start, out, groups);
  return reader.Run();
}

}  // namespace rtfengine
