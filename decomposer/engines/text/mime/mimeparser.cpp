/*
 * Walks a MIME message line by line and hands back its leaf parts one at a time, so a whole
 * message never has to be in memory. NextPart drives the walk through phase_: it reads a header
 * block, decides whether the block opens a multipart, opens an enclosed message or describes a
 * leaf, and skips the text between parts. The open boundaries form a stack that each delimiter
 * line is matched against; a delimiter of an outer boundary silently ends the inner ones. Offsets
 * are positions in the container, and the input stream is shared, so code that reads seeks first.
 * On the way the walk can also fill a list of layout records, give header blocks to the container
 * and report warnings.
 */
#include "decomposer/engines/text/mime/mimeparser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <strings.h>

#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/io/deccalls.h"

namespace mimeparse {

namespace {

// Size of the line reader's buffer, not a limit on lines: a longer line is taken in pieces, since
// Next uses up the buffer before it asks for more.
constexpr size_t kReadSize = 65536;
// Bounds the memory one header field can claim; parameters past this number are not parsed.
constexpr size_t kMaxParams = 4096;

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold for bytes above 0x7F.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && IsBlank(text[a])) ++a;
  while (b > a && IsBlank(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

// Skips blanks and (nested) comments.
void SkipBlanks(const std::string& v, size_t* i) {
  while (*i < v.size()) {
    if (IsBlank(v[*i])) {
      ++*i;
    } else if (v[*i] == '(') {
      // The opening parenthesis is read again inside the loop and raises depth to 1, so the
      // matching one brings it back to 0. A comment that is never closed swallows the rest of the
      // value.
      int depth = 0;
      while (*i < v.size()) {
        char c = v[(*i)++];
        if (c == '\\') {
          if (*i < v.size()) ++*i;  // a backslash at the very end escapes nothing
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
    } else {
      break;
    }
  }
}

}  // namespace

// A null input is recorded as a read failure, so Next returns false at once and callers see
// failed() rather than an ordinary end.
LineReader::LineReader(DecFile input, uint32_t start, uint32_t end, uint32_t keep)
    : input_(input), position_(start), end_(end), keep_(keep) {
  buffer_.resize(kReadSize);
  if (!input_) failed_ = true;
}

// Moves the unread bytes to the front and reads more behind them. position_ is the container
// offset of buffer_[0], so it must grow by the same at_ bytes that are dropped. Returns false when
// nothing was added: at end_, with a full buffer, or after a failure, which is the one case that
// sets failed_.
bool LineReader::Fill() {
  if (failed_) return false;
  if (at_ > 0) {
    memmove(buffer_.data(), buffer_.data() + at_, size_ - at_);
    position_ += at_;
    size_ -= at_;
    at_ = 0;
  }
  uint64_t filledTo = position_ + size_;
  if (filledTo >= end_) return false;
  size_t room = buffer_.size() - size_;
  if (room == 0) return false;
  size_t want = size_t(std::min<uint64_t>(room, end_ - filledTo));
  // The stream is shared with the part decoders, which move it.
  if (dec_fseek64(input_, int64_t(filledTo), SEEK_SET) != 0) {
    failed_ = true;
    return false;
  }
  size_t got = dec_fread(buffer_.data() + size_, 1, want, input_);
  // Getting no bytes without a stream error means that the input is shorter than end_, which
  // counts as its end.
  if (got == 0 && dec_ferror(input_)) failed_ = true;
  size_ += got;
  return got > 0;
}

// Splits at LF, CR or CRLF. length counts all the bytes of the line while text holds at most keep_
// of them, so offsets must be computed from length, not from text.size().
bool LineReader::Next(Line* line) {
  // Leaves before line is touched, so after a false return the caller still holds the previous
  // line; ReadHeader computes the end of its block from that.
  if (at_ >= size_ && !Fill()) return false;
  ++lineNumber_;
  line->offset = uint32_t(position_ + at_);
  line->length = 0;
  line->ending = 0;
  line->text.clear();
  for (;;) {
    if (at_ >= size_ && !Fill()) return true;  // the last line, without an ending
    const uint8_t* p = buffer_.data() + at_;
    size_t n = size_ - at_;
    size_t k = 0;
    while (k < n && p[k] != '\n' && p[k] != '\r') ++k;
    if (line->text.size() < keep_) {
      line->text.append(reinterpret_cast<const char*>(p), std::min<size_t>(k, keep_ - line->text.size()));
    }
    line->length += uint32_t(k);
    at_ += k;
    // The buffer ran out before an ending was found; the next pass refills it and goes on with the
    // same line.
    if (k == n) continue;
    if (buffer_[at_] == '\n') {
      line->ending = 1;
      ++at_;
      // Only the first ending met is remembered: 1 for CR, 2 for LF, 3 for CRLF.
      if (!endingKind_) endingKind_ = 2;
      return true;
    }
    // A CR: with a following LF the pair ends the line.
    ++at_;
    // The CR may be the last byte in the buffer. Without this refill a CRLF split between two
    // reads would count as two endings and produce an extra empty line, which ReadHeader would
    // take for the end of the header.
    if (at_ >= size_) Fill();
    if (at_ < size_ && buffer_[at_] == '\n') {
      ++at_;
      line->ending = 2;
      if (!endingKind_) endingKind_ = 3;
    } else {
      line->ending = 1;
      if (!endingKind_) endingKind_ = 1;
    }
    return true;
  }
}

// Splits a field value into type, subtype and parameters. For 'Text/Plain; charset="UTF-8"' the
// type is "text", the subtype "plain", and there is one parameter, charset, whose value keeps its
// case. withSubtype is false for a disposition, which has no slash. An empty value gives an empty
// field.
ContentField ParseContentField(const std::string& v, bool withSubtype) {
  ContentField field;
  size_t i = 0;
  SkipBlanks(v, &i);
  size_t a = i;
  while (i < v.size() && v[i] != '/' && v[i] != ';' && !IsBlank(v[i])) ++i;
  field.type = Lower(std::string_view(v).substr(a, i - a));
  if (withSubtype) {
    SkipBlanks(v, &i);
    if (i < v.size() && v[i] == '/') {
      ++i;
      SkipBlanks(v, &i);
      a = i;
      while (i < v.size() && v[i] != ';' && !IsBlank(v[i]) && v[i] != '(') ++i;
      field.subtypeRaw = v.substr(a, i - a);
      field.subtype = Lower(field.subtypeRaw);
      // True only when a semicolon, space or tab comes directly after the subtype; the end of the
      // value or a folded line does not count. NoteSecureKind relies on the difference.
      field.subtypeFollowed = i < v.size() && (v[i] == ';' || v[i] == ' ' || v[i] == '\t');
    }
  }
  while (i < v.size() && field.params.size() < kMaxParams) {
    while (i < v.size() && v[i] != ';') {
      if (v[i] == '"') {  // a stray quoted text is skipped whole
        ++i;
        while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
        // Stepping over a backslash pair can move i past the end, hence the test for greater or
        // equal.
        if (i >= v.size()) break;
      }
      ++i;
    }
    if (i >= v.size()) break;
    ++i;
    SkipBlanks(v, &i);
    size_t rawStart = i;
    a = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';' && !IsBlank(v[i])) ++i;
    Param param;
    std::string attribute = v.substr(a, i - a);
    SkipBlanks(v, &i);
    // A word without "=" is dropped, and the next pass looks for the following semicolon from
    // here.
    if (i >= v.size() || v[i] != '=') continue;
    ++i;
    SkipBlanks(v, &i);
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) c = v[++i];
        // Folding inside quotes leaves line breaks and tabs in the text; they are removed so that
        // a folded boundary or name comes out in one piece.
        if (c != '\r' && c != '\n' && c != '\t') param.value += c;
        ++i;
      }
      if (i < v.size()) ++i;
    } else {
      a = i;
      while (i < v.size() && v[i] != ';' && !IsBlank(v[i])) ++i;
      param.value = v.substr(a, i - a);
    }
    // Holds the parameter as written, from its name through the value, with quotes and section
    // suffix.
    param.raw = v.substr(rawStart, i - rawStart);
    uint8_t encoded = 0, numbered = 0;
    uint32_t section = 0, nameLength = 0;
    if (CMIMEParser::ParseSectionSuffix(attribute.data(), uint32_t(attribute.size()), &encoded, &numbered, &section,
                                        &nameLength)) {
      param.extended = encoded != 0;
      param.numbered = numbered != 0;
      // The clamp keeps the number positive as an int32_t, since BuildName takes a negative
      // section for a plain parameter. A bare "name*" gets section 0 and so is handled as a
      // section too.
      param.section = int32_t(std::min<uint32_t>(section, 1u << 20));
      attribute.resize(nameLength);
    }
    param.name = Lower(attribute);
    field.params.push_back(std::move(param));
  }
  return field;
}

// Splits the RFC 2231 suffix off a parameter name of length bytes. "filename*0*" gives nameLength
// 8, section 0, numbered and encoded; "name*" gives nameLength 4 and encoded alone; "name2" has no
// asterisk and returns 0. nameLength may be null and is written only on success; the other outputs
// must be valid and are cleared first.
int32_t CMIMEParser::ParseSectionSuffix(const char* text, uint32_t length, uint8_t* encoded, uint8_t* numbered,
                                        uint32_t* section, uint32_t* nameLength) {
  *encoded = 0;
  *numbered = 0;
  *section = 0;
  if (!text || length < 2) return 0;
  // The trailing run of digits and asterisks; its leftmost asterisk.
  uint32_t run = length;
  while (run > 0 && (text[run - 1] == '*' || (text[run - 1] >= '0' && text[run - 1] <= '9'))) --run;
  uint32_t star = length;
  for (uint32_t i = run; i < length; ++i) {
    if (text[i] == '*') {
      star = i;
      break;
    }
  }
  if (star == length) return 0;
  if (star + 1 == length) {
    *encoded = 1;
  } else {
    uint32_t i = star + 1;
    // After an asterisk that is not the last character a digit has to follow, so "a**" is no
    // suffix and stays part of the name.
    if (text[i] < '0' || text[i] > '9') return 0;
    uint64_t number = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      // Stops at the largest 32-bit value instead of wrapping, so a huge number cannot turn into a
      // small section.
      number = std::min<uint64_t>(number * 10 + uint32_t(text[i] - '0'), 0xFFFFFFFFu);
      ++i;
    }
    if (i + 1 == length && text[i] == '*') {
      *encoded = 1;
    } else if (i != length) {
      return 0;
    }
    *numbered = 1;
    *section = uint32_t(number);
  }
  if (nameLength) *nameLength = star;
  return 1;
}

// Decodes an extended value in place and cuts off its charset'language' prefix: "utf-8''a%20b"
// becomes "a b" with length 3. A value without two apostrophes is left as it is, percent signs
// included.
void CMIMEParser::PercentDecode(char* value, uint32_t* length) {
  if (!value || !length) return;
  uint32_t n = *length;
  const char* first = static_cast<const char*>(memchr(value, '\'', n));
  if (!first) return;
  const char* second = static_cast<const char*>(memchr(first + 1, '\'', n - uint32_t(first + 1 - value)));
  if (!second) return;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint32_t from = uint32_t(second + 1 - value);
  uint32_t out = 0;
  for (uint32_t i = from; i < n; ++i) {
    // A percent sign without two hex digits behind it is copied literally.
    if (value[i] == '%' && i + 2 < n && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      value[out++] = char(hex(value[i + 1]) * 16 + hex(value[i + 2]));
      i += 2;
    } else {
      value[out++] = value[i];
    }
  }
  // Needs no extra room: the two apostrophes at least were dropped, so out is below the original
  // length.
  value[out] = 0;
  *length = out;
}

// Recognises each word by its shape, not its place. In "Tue, 5 Mar 2024 10:20:30 +0100" the 5 is
// the day, 2024 the year and the word with colons the time; the zone starts with a sign and is
// passed over, so the time stays as written. What is not found keeps the default of MessageDate.
MessageDate ParseDate(const std::string& text) {
  MessageDate date;
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (IsBlank(c) || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else if (word.size() < 32) {
      word += c;
    }
    // Together with the limit of 32 characters a word this bounds the work on an overlong field.
    if (words.size() > 16) break;
  }
  if (!word.empty()) words.push_back(word);
  int day = -1, month = -1, year = -1;
  for (const std::string& w : words) {
    if (w.find(':') != std::string::npos) {
      int h = mimewords::ParseDecimal(w);
      size_t c1 = w.find(':');
      int m = mimewords::ParseDecimal(w.substr(c1 + 1));
      size_t c2 = w.find(':', c1 + 1);
      int s = c2 == std::string::npos ? 0 : mimewords::ParseDecimal(w.substr(c2 + 1));
      // A time component out of range becomes 0 and the rest of the date still counts.
      date.hour = h >= 0 && h <= 23 ? uint32_t(h) : 0;
      date.minute = m >= 0 && m <= 59 ? uint32_t(m) : 0;
      date.second = s >= 0 && s <= 59 ? uint32_t(s) : 0;
      continue;
    }
    // Only three letters are compared, so a month written in full is found as well.
    mimewords::Lookup lookup = mimewords::LookupKeyword(w.substr(0, 3), 6);
    if (lookup.code >= 63 && lookup.code <= 74 && w.size() >= 3 && isalpha(static_cast<unsigned char>(w[0]))) {
      month = int(lookup.code - 62);
      continue;
    }
    if (!isdigit(static_cast<unsigned char>(w[0]))) continue;
    int value = mimewords::ParseDecimal(w);
    // The first number from 1 to 31 with at most two digits is the day; the next number is taken
    // as the year, so "5 Mar 99" gives day 5 and year 1999.
    if (day < 0 && value >= 1 && value <= 31 && w.size() <= 2) {
      day = value;
    } else if (year < 0) {
      // Two-digit years are of the 1900s; four digits stand as written.
      year = value < 100 ? value + 1900 : value;
    }
  }
  if (day >= 1) date.day = uint32_t(day);
  if (month >= 1) date.month = uint32_t(month);
  if (year >= 1980 && year <= 9999) date.year = uint32_t(year);
  return date;
}

CMIMEParser::CMIMEParser(DecFile input, uint32_t start, uint32_t end, IDecContainerObjectEx* container,
                         ParserCaps caps)
    : lines_(input, start, end, caps.lineKeep), container_(container), caps_(caps), headerStart_(start),
      deleteStart_(start) {}

// Counts the warning even when no sink is set.
void CMIMEParser::Warn(uint32_t code, uint32_t argument, const LineReader::Line& line) {
  ++warnings_;
  if (warningSink_) {
    warningSink_->Add(code, argument, line.offset, lines_.lineNumber(), line.text.data(), uint32_t(line.text.size()),
                      true);
  }
}

// At the end of the input: boundaries declared and met but never closed.
void CMIMEParser::CheckEnd() {
  // NextPart comes here on each call after the end, and the warning must be given once.
  if (endChecked_) return;
  endChecked_ = true;
  if (!boundaries_.empty() && boundarySeen_) Warn(mimewarn::kOuterNeverClosed, 11, LineReader::Line());
}

// end is the last byte itself, not the one after it. It is signed because a range can end just
// before its start, which at offset 0 means -1.
void CMIMEParser::Emit(uint32_t kind, uint32_t start, int64_t end, const Part* part) {
  if (!structure_) return;
  StructureRecord record;
  record.kind = kind;
  record.start = start;
  record.end = end;
  if (part) {
    record.encoding = part->encoding;
    record.name = part->name;
    record.name2 = part->name2;
    record.charset = part->charset;
  }
  structure_->push_back(std::move(record));
}

// boundaries_ and digests_ are parallel stacks and open_ counts how often each string is on them,
// so the three must change together. The count is needed because nested multiparts may declare the
// same boundary.
void CMIMEParser::PushBoundary(const std::string& boundary, bool digest) {
  boundaries_.push_back(boundary);
  digests_.push_back(digest);
  ++open_[boundary];
}

void CMIMEParser::PopTo(size_t size) {
  while (boundaries_.size() > size) {
    auto it = open_.find(boundaries_.back());
    // A string has to leave open_ with its last use, since MatchDelimiter takes mere presence
    // there as "open".
    if (it != open_.end() && --it->second == 0) open_.erase(it);
    boundaries_.pop_back();
    digests_.pop_back();
  }
}

// Returns the stack index of the boundary this line delimits, or -1. With "abc" open, "--abc"
// matches, and "--abc--" matches with closing set; trailing blanks are ignored.
int32_t CMIMEParser::MatchDelimiter(const LineReader::Line& line, bool* closing) {
  *closing = false;
  if (open_.empty() || line.text.size() < 2 || line.text[0] != '-' || line.text[1] != '-') return -1;
  std::string candidate = line.text.substr(2);
  while (!candidate.empty() && (candidate.back() == ' ' || candidate.back() == '\t')) candidate.pop_back();
  std::string key;
  // The full text is tried first, so a boundary that itself ends in two hyphens is not mistaken
  // for the closing line of a shorter one.
  if (open_.count(candidate)) {
    key = candidate;
  } else if (candidate.size() >= 2 && candidate.compare(candidate.size() - 2, 2, "--") == 0 &&
             open_.count(candidate.substr(0, candidate.size() - 2))) {
    key = candidate.substr(0, candidate.size() - 2);
    *closing = true;
  } else {
    return -1;
  }
  // Searches from the innermost, so a boundary declared twice closes its inner use first.
  for (size_t i = boundaries_.size(); i-- > 0;) {
    if (boundaries_[i] == key) return int32_t(i);
  }
  return -1;
}

// Moves the walk past a delimiter line. With A and B open, B innermost, a line "--A" drops B and
// starts a new header under A; "--A--" drops both and skips on to a delimiter of whatever is still
// open. Closing A while B is open is warned about.
void CMIMEParser::OnDelimiter(int32_t index, bool closing, const LineReader::Line& line) {
  boundarySeen_ = true;
  if (closing && size_t(index) + 1 != boundaries_.size()) Warn(mimewarn::kClosingOutOfOrder, 55, line);
  PopTo(size_t(index) + 1);
  main_ = false;
  if (closing) {
    PopTo(size_t(index));
    phase_ = Phase::kSkip;
  } else {
    phase_ = Phase::kHeader;
    delimiterOfDigest_ = digests_[size_t(index)];
    headerStart_ = line.offset;
    // Includes the line ending ahead of the delimiter: with previousEnding_ at 2 and the delimiter
    // at offset 100 this is 98. The callers' body and skip loops therefore update previousEnding_
    // only after the match.
    deleteStart_ = line.offset - previousEnding_;
  }
}

// Notes one header field for the container; end is exclusive. Without a container or a place to
// count blocks nothing is collected, and a failed allocation just leaves the field out.
void CMIMEParser::AddField(Header* header, uint32_t keyword, uint32_t nameOffset, uint32_t valueOffset,
                           uint32_t end) {
  if (!attached_ || !container_) return;
  if (!header->attributes) {
    header->attributes.reset(new (std::nothrow) CMIMEAttributeCollection());
    if (!header->attributes) return;
    header->attributes->SetBlockOrigin(header->blockStart);
  }
  try {
    header->attributes->AddEntry(keyword, nameOffset, valueOffset, end - valueOffset);
  } catch (const char*) {
    // An entry that cannot be made is left out; the walk goes on.
  }
  // AttachAttributes later searches the content type value for its slash, boundary and charset. If
  // the field is repeated, the last one is searched.
  if (keyword == 36) {
    header->typeValue = true;
    header->typeValueStart = valueOffset;
    header->typeValueEnd = end;
  }
}

namespace {

// The position of "word" followed by optional blanks and "=" inside
// text[from, to): the offset of the "=", or -1.
int64_t FindParameterEquals(const char* text, uint32_t from, uint32_t to, const char* word) {
  size_t n = strlen(word);
  for (uint32_t i = from; i + n < to; ++i) {
    if (strncasecmp(text + i, word, n) != 0) continue;
    // Refuses a match inside a longer name, such as "x-charset" when looking for "charset".
    if (i > from && (isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '-')) continue;
    uint32_t j = i + uint32_t(n);
    while (j < to && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < to && text[j] == '=') return j;
  }
  return -1;
}

}  // namespace

// Gives one finished header block, with its text and the places of interest in it, to the
// container. Failures here drop the collection and never stop the walk.
void CMIMEParser::AttachAttributes(Header* header) {
  if (!attached_ || !container_ || !header->blockStarted) return;
  uint32_t number = blocks_++;
  // Blocks are numbered in file order and *attached_ holds how many were given already, so a
  // repeated walk does not give them twice: at 3, blocks 0 to 2 are passed over and block 3 raises
  // it to 4.
  if (number < *attached_ || number >= caps_.collections) return;
  *attached_ = number + 1;
  std::unique_ptr<CMIMEAttributeCollection> collection = std::move(header->attributes);
  if (!collection) {
    collection.reset(new (std::nothrow) CMIMEAttributeCollection());
    if (!collection) return;
    collection->SetBlockOrigin(header->blockStart);
  }
  uint32_t length = header->blockEnd > header->blockStart ? header->blockEnd - header->blockStart : 0;
  length = std::min(length, caps_.headerText);
  char* text = static_cast<char*>(malloc(size_t(length) + 1));
  if (!text) return;
  // Moves the shared stream without putting it back, which is fine because Fill seeks before each
  // read.
  if (length && (dec_fseek64(lines_.input(), header->blockStart, SEEK_SET) != 0 ||
                 dec_fread(text, 1, length, lines_.input()) != length)) {
    free(text);
    return;
  }
  text[length] = 0;
  if (header->typeValue && header->typeValueStart >= header->blockStart) {
    uint32_t from = header->typeValueStart - header->blockStart;
    // The text may have been cut at caps_.headerText, so the value's end is held inside what was
    // read.
    uint32_t to = std::min(header->typeValueEnd - header->blockStart, length);
    for (uint32_t i = from; i < to && text[i] != ';'; ++i) {
      if (text[i] == '/') {
        collection->RecordContentTypeSlash(header->blockStart + i);
        break;
      }
    }
    int64_t equals = FindParameterEquals(text, from, to, "boundary");
    if (equals >= 0) collection->RecordParameterEquals(header->blockStart + uint32_t(equals));
    int64_t charset = FindParameterEquals(text, from, to, "charset");
    if (charset >= 0) {
      uint32_t a = uint32_t(charset) + 1;
      while (a < to && (text[a] == ' ' || text[a] == '\t' || text[a] == '"')) ++a;
      // The charset name ends at a blank, quote, semicolon or line break, at a NUL, which strchr
      // finds as its terminator, or after 80 bytes.
      uint32_t b = a;
      while (b < to && b - a < 80 && !strchr(" \t\";\r\n", text[b])) ++b;
      try {
        if (b > a) collection->RecordText(header->blockStart + a, text + a, b - a);
      } catch (const char*) {
      }
    }
  }
  collection->SetBlock(text, length);
  try {
    container_->SetAttributeSupportFull();
    container_->AddAttributeCollection(collection.get());
    // Ownership is given up only after the container accepted the collection; if the call throws,
    // the unique_ptr still deletes it.
    collection.release();
  } catch (const char*) {
    // The container's list could not grow: the collection is dropped.
  }
}

// Reads one header block, up to a blank line, a delimiter line or the end of the input, and
// returns false only for a read failure. A line holding just spaces is a continuation, not the
// end. Malformed lines are warned about and passed over.
bool CMIMEParser::ReadHeader(Header* header) {
  // Bytes counted against caps_.headerText, one budget for all the fields of the block.
  uint32_t kept = 0;
  std::string* current = nullptr;
  FieldRange* range = nullptr;
  LineReader::Line& line = line_;
  // A field is passed to AddField only when the next one starts or the block ends, because folded
  // lines still extend it. began tells whether any non-blank value was seen; a field without one
  // is not reported.
  struct OpenField {
    bool open = false, began = false;
    uint32_t keyword = 35, name = 0, value = 0, end = 0;
  } field;
  auto closeField = [&]() {
    if (field.open && field.began) AddField(header, field.keyword, field.name, field.value, field.end);
    field.open = false;
  };
  auto nonBlank = [](const std::string& text, size_t from) {
    return text.find_first_not_of(" \t", from) != std::string::npos;
  };
  for (;;) {
    if (pendingLine_) {
      pendingLine_ = false;
    } else {
      if (!lines_.Next(&line)) {
        closeField();
        if (header->blockStarted) header->blockEnd = line.offset + line.length + line.ending;
        return !lines_.failed();
      }
      previousEnding_ = line.ending;
    }
    if (!header->blockStarted) {
      header->blockStarted = true;
      header->blockStart = line.offset;
    }
    // Set before the line is judged, so a blank or delimiter line stays outside the block; an
    // accepted line moves the end behind itself further down.
    header->blockEnd = line.offset;
    if (line.length == 0) {
      closeField();
      if (line.ending == 0) return true;
      header->hasBlank = true;
      header->blankStart = line.offset;
      header->blankLength = line.ending;
      return true;
    }
    bool closing = false;
    if (!main_ || !boundaries_.empty()) {
      int32_t index = MatchDelimiter(line, &closing);
      if (index >= 0) {
        closeField();
        header->endedByDelimiter = true;
        // The delimiter stays in line_ for NextPart, which must still match it and act on it.
        pendingLine_ = true;
        return true;
      }
    }
    const std::string& text = line.text;
    header->blockEnd = line.offset + line.length + line.ending;
    if (text[0] == ' ' || text[0] == '\t') {
      if (field.open) {
        field.end = line.offset + line.length;
        if (nonBlank(text, 0)) field.began = true;
      }
      if (current && kept < caps_.headerText) {
        // Folded lines are joined with a line feed, which the value parsers treat as a blank.
        std::string piece = "\n" + text;
        if (piece.size() > caps_.headerText - kept) piece.resize(caps_.headerText - kept);
        kept += uint32_t(piece.size());
        current->append(piece);
      }
      if (range) range->end = line.offset + line.length;
      continue;
    }
    current = nullptr;
    range = nullptr;
    closeField();
    size_t colon = text.find(':');
    const uint32_t badLine = main_ ? mimewarn::kMainHeaderToken : mimewarn::kPartHeaderToken;
    if (colon == std::string::npos || colon == 0) {
      Warn(badLine, 3, line);
      continue;
    }
    std::string name = Trim(std::string_view(text).substr(0, colon));
    // Blanks before the colon were trimmed, so "Subject : x" is accepted while "Foo Bar: x" is
    // not.
    if (name.find_first_of(" \t") != std::string::npos) {
      Warn(badLine, 5, line);
      continue;
    }
    if (kept >= caps_.headerText) continue;  // later fields are not read
    uint32_t code = mimewords::LookupKeyword(name, 0).code;
    field.open = true;
    field.keyword = code == mimewords::kUnknownWord ? 35 : code;
    field.name = line.offset;
    field.value = line.offset + uint32_t(colon) + 1;
    field.end = line.offset + line.length;
    field.began = nonBlank(text, colon + 1);
    switch (code) {
      case 36:
        current = &header->contentTypeText;
        range = &header->contentType;
        break;
      case 37:
        current = &header->dispositionText;
        range = &header->disposition;
        break;
      case 39:
        current = &header->encodingText;
        range = &header->transferEncoding;
        break;
      case 19:
        current = &header->dateText;
        break;
      default:
        // Fields whose text is not kept still use up the budget.
        kept += uint32_t(text.size());
        break;
    }
    if (current) {
      // assign replaces the text of an earlier field of the same name, and the range is replaced
      // with it, so the last one counts.
      current->assign(text.substr(colon + 1, caps_.headerText - kept));
      kept += uint32_t(current->size());
    }
    if (range) {
      range->present = true;
      range->start = line.offset;
      range->end = line.offset + line.length;
    }
  }
}

void CMIMEParser::ReportKind(uint32_t kind) {
  secureKind_ = kind;
  if (container_ && reportKinds_) container_->SetProtectionKind(kind);
}

// Works out the S/MIME or PGP kind and whether the part is encrypted. An explicit smime-type
// outranks the file name, but parameters are taken in order, so a name ahead of it is reported
// first. The mode flags and kindReported_ are members and carry over to later parts.
void CMIMEParser::NoteSecureKind(const ContentField& type, const ContentField& disposition, Part* part) {
  const std::string& sub = type.subtype;
  if (type.subtypeFollowed) {
    if (sub == "x-pkcs7-mime") {
      nameMode_ = true;
      ReportKind(1);
    } else if (sub == "x-pkcs7-signature") {
      signatureMode_ = true;
      ReportKind(1);
    } else if (sub == "octet-stream") {
      signatureMode_ = true;
    }
  }
  if (sub == "pgp-encrypted") ReportKind(8);
  for (const Param& param : type.params) {
    std::string value = Lower(param.value);
    if (param.name == "smime-type") {
      nameMode_ = true;
      if (value == "enveloped-data") {
        kindReported_ = true;
        part->encrypted = true;
        ReportKind(2);
      } else if (value == "signed-data") {
        kindReported_ = true;
        ReportKind(3);
      } else if (value == "certs-only") {
        kindReported_ = true;
        ReportKind(6);
      } else if (value == "compressed-data") {
        kindReported_ = true;
        ReportKind(7);
      }
    } else if (param.name == "name" && !kindReported_) {
      // The same name means different things by mode: smime.p7m marks the part as encrypted under
      // nameMode_, but is reported as kind 3 without that mark under signatureMode_.
      if (nameMode_) {
        if (value == "smime.p7m") {
          part->encrypted = true;
          ReportKind(4);
        } else if (value == "smime.p7c") {
          ReportKind(6);
        } else if (value == "smime.p7z") {
          ReportKind(7);
        }
      } else if (signatureMode_) {
        if (value == "smime.p7s") {
          ReportKind(5);
        } else if (value == "smime.p7m") {
          ReportKind(3);
        } else if (value == "smime.p7c") {
          ReportKind(6);
        } else if (value == "smime.p7z") {
          ReportKind(7);
        }
      }
    }
  }
  if (disposition.type == "encryption" || disposition.type == "encryption-flags") part->encrypted = true;
  for (const Param& param : disposition.params) {
    if (param.name == "encryption" || param.name == "encryption-flags") part->encrypted = true;
  }
}

// Builds a name from its sections if there are any, otherwise from the plain parameter. Sections
// are joined by number, not by position: filename*1=b.txt; filename*0=a gives "ab.txt". Gaps are
// not checked. charset is written only when decoding found one.
std::string CMIMEParser::BuildName(const std::vector<Param>& params, const char* key, uint32_t* charset,
                                   bool* found) {
  std::map<int32_t, const Param*> sections;
  const Param* plain = nullptr;
  for (const Param& param : params) {
    if (param.name != key) continue;
    if (param.section < 0) {
      if (!plain) plain = &param;
    } else if (sections.size() < caps_.nameSections) {
      // emplace keeps the first of two sections with the same number.
      sections.emplace(param.section, &param);
    }
  }
  *found = false;
  std::string name;
  if (!sections.empty()) {
    bool first = true;
    for (const auto& [number, param] : sections) {
      std::string piece;
      if (param->extended) {
        uint32_t cs = 0;
        // Only the lowest section carries the charset'language' prefix; later ones, or a first one
        // that does not decode, are just percent-decoded.
        if (first && mimewords::DecodeExtendedValue(param->value, &piece, &cs)) {
          *charset = cs;
        } else {
          piece = mimewords::PercentDecode(param->value);
        }
      } else {
        piece = param->value;
      }
      first = false;
      name += piece;
      if (name.size() >= caps_.nameBytes) break;
    }
    *found = true;
  } else if (plain) {
    uint32_t cs = 0;
    bool seen = false;
    char fallback[32];
    snprintf(fallback, sizeof fallback, "Unknown%08X.data", headerStart_);
    name = mimewords::DecodeEncodedWords(plain->value, &cs, &seen, fallback);
    if (seen) *charset = cs;
    *found = true;
  }
  if (name.size() > caps_.nameBytes) name.resize(caps_.nameBytes);
  // A name ends at its first NUL.
  size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  // An empty result counts as not found, so DescribeLeaf puts its fallback name in.
  if (name.empty()) *found = false;
  return name;
}

// Completes a leaf from its header. It needs the body range and encoding already set, and must run
// before OnDelimiter, which overwrites headerStart_ and deleteStart_ with those of the next part.
void CMIMEParser::DescribeLeaf(const Header& header, Part* part) {
  part->headerStart = headerStart_;
  part->deleteStart = deleteStart_;
  part->contentType = header.contentType;
  part->disposition = header.disposition;
  part->transferEncoding = header.transferEncoding;
  part->hasBlank = header.hasBlank;
  part->blankStart = header.blankStart;
  part->blankLength = header.blankLength;
  // Marks the first leaf of the walk with 1 and later ones with 0.
  part->partKind = parts_++ == 0 ? 1 : 0;
  uint32_t charset = 0;
  bool haveName = false, haveFile = false;
  std::string name = BuildName(part->type.params, "name", &charset, &haveName);
  uint32_t fileCharset = 0;
  std::string file = BuildName(part->dispositionValue.params, "filename", &fileCharset, &haveFile);
  char fallback[32];
  // Derived from the header's offset, so it is stable between walks: a header at 0x1A2B gives
  // "Unknown00001A2B.data".
  snprintf(fallback, sizeof fallback, "Unknown%08X.data", headerStart_);
  // The disposition's filename stands in for a missing name, but not the other way round.
  if (!haveName && haveFile) {
    name = file;
    charset = fileCharset;
    haveName = true;
  }
  part->name = haveName ? name : fallback;
  part->name2 = haveFile ? file : fallback;
  part->charset = charset;
  // An empty body has bodyEnd one below bodyStart and gets no record.
  if (part->bodyEnd >= int64_t(part->bodyStart)) Emit(kRecordBody, part->bodyStart, part->bodyEnd, part);
}

// Returns 1 with the next leaf, 0 at the end and -1 after a read failure. Multiparts and enclosed
// messages are not returned; the loop goes on into them.
int32_t CMIMEParser::NextPart(Part* part) {
  LineReader::Line& line = line_;
  for (;;) {
    switch (phase_) {
      case Phase::kDone:
        if (!lines_.failed()) CheckEnd();
        return lines_.failed() ? -1 : 0;
      case Phase::kSkip: {
        for (;;) {
          if (!lines_.Next(&line)) {
            phase_ = Phase::kDone;
            break;
          }
          bool closing = false;
          int32_t index = MatchDelimiter(line, &closing);
          if (index >= 0) {
            // The preamble runs up to the byte before the delimiter line; if the delimiter follows
            // at once there is no record.
            if (preamblePending_ && line.offset > preambleStart_) {
              Emit(kRecordPreamble, preambleStart_, int64_t(line.offset) - 1);
            }
            preamblePending_ = false;
            OnDelimiter(index, closing, line);
            break;
          }
          previousEnding_ = line.ending;
        }
        continue;
      }
      case Phase::kHeader:
        break;
    }
    Header header;
    const bool wasMain = main_ && parts_ == 0 && boundaries_.empty() && nesting_ == 0;
    if (!ReadHeader(&header)) {
      phase_ = Phase::kDone;
      return -1;
    }
    AttachAttributes(&header);
    if (structure_) {
      int64_t end = header.hasBlank ? int64_t(header.blankStart) + header.blankLength - 1
                    : header.endedByDelimiter ? int64_t(line_.offset) - 1
                                              : int64_t(header.blockEnd) - 1;
      Emit(kRecordHeader, headerStart_, end);
    }
    *part = Part();
    part->type = ParseContentField(header.contentTypeText, true);
    part->digestDefault = delimiterOfDigest_ && part->type.type.empty();
    // Cleared after one header, so the header of an enclosed message does not inherit the digest
    // default of the part around it.
    delimiterOfDigest_ = false;
    part->dispositionValue = ParseContentField(header.dispositionText, false);
    // Only the outermost header dates the message; the date of an enclosed one is ignored.
    if (wasMain && !header.dateText.empty()) date_ = ParseDate(header.dateText);
    std::string encoding = Trim(header.encodingText);
    // Accepts a quoted encoding name. The size test keeps a lone quote from being cut at both
    // ends.
    if (encoding.size() >= 2 && encoding.front() == '"' && encoding.back() == '"') {
      encoding = encoding.substr(1, encoding.size() - 2);
    }
    uint32_t code = encoding.empty() ? kEncNone : mimewords::LookupKeyword(encoding, 2).code;
    part->encoding = code >= kEncBase64 && code <= kEncBinary ? code : kEncNone;
    NoteSecureKind(part->type, part->dispositionValue, part);

    // A second boundary declared in one field replaces the first.
    const std::string* boundary = nullptr;
    for (Param& param : part->type.params) {
      if (param.name != "boundary") continue;
      if (param.numbered) {
        Warn(mimewarn::kMalformedBoundary, 36, line);
      }
      if (param.extended) {
        uint32_t n = uint32_t(param.value.size());
        param.value.push_back(0);
        PercentDecode(param.value.data(), &n);
        param.value.resize(n);
      }
      // An empty boundary is ignored, since it would make a bare "--" line a delimiter.
      if (param.value.empty()) {
        Warn(mimewarn::kBoundaryAlreadySet, 36, line);
        continue;
      }
      if (boundary && *boundary != param.value) Warn(mimewarn::kBoundariesDiffer, 36, line);
      boundary = &param.value;
    }
    // A multipart without a usable boundary cannot be split and falls through to become a leaf.
    if (!header.endedByDelimiter && part->type.type == "multipart" && boundary) {
      if (++declarations_ > 30) Warn(mimewarn::kTooManyBoundaries, 36, line);
      if (boundaries_.size() < caps_.boundaries) {
        // The boundary pointer refers into *part, which the next header resets, so the stack keeps
        // its own copy.
        PushBoundary(*boundary, part->type.subtype == "digest");
        if (header.hasBlank) {
          preamblePending_ = true;
          preambleStart_ = header.blankStart + header.blankLength;
        }
        main_ = false;
        // Without a blank line the header ran to the end of the input, so there is no body to look
        // for.
        phase_ = header.hasBlank ? Phase::kSkip : Phase::kDone;
        continue;
      }
      // Too many open declarations: the body is one part, and the walk
      // says so.
      ceilingHit_ = true;
    }
    // An enclosed message is entered only if its bytes stand as they are; with base64, for
    // example, it is returned as a leaf, as it is beyond the nesting limit. phase_ stays at
    // kHeader, and the outer boundaries stay open so that their delimiters can end the inner
    // message.
    if (!header.endedByDelimiter && header.hasBlank && part->type.type == "message" &&
        part->type.subtype == "rfc822" &&
        (part->encoding == kEnc7bit || part->encoding == kEnc8bit || part->encoding == kEncBinary ||
         part->encoding == kEncNone) &&
        nesting_ < caps_.nesting) {
      ++nesting_;
      main_ = false;
      headerStart_ = header.blankStart + header.blankLength;
      deleteStart_ = headerStart_;
      continue;
    }
    // A leaf: its body runs to the next delimiter line or the end.
    if (part->encrypted) part->encoding = kEncEncrypted;
    if (header.endedByDelimiter) {
      part->bodyStart = line.offset;
      part->bodyEnd = int64_t(line.offset) - 1;
      DescribeLeaf(header, part);
      bool closing = false;
      int32_t index = MatchDelimiter(line, &closing);
      // The delimiter is used up here; left pending, it would be read again as the next header and
      // give empty parts without end.
      pendingLine_ = false;
      OnDelimiter(index, closing, line);
      return 1;
    }
    // Without a blank line the body is empty and starts behind the last header line.
    uint32_t bodyStart = header.hasBlank ? header.blankStart + header.blankLength
                                         : (line.length || line.ending ? line.offset + line.length + line.ending
                                                                       : line.offset);
    part->bodyStart = bodyStart;
    int64_t lastByte = int64_t(bodyStart) - 1;
    bool delimited = false;
    while (lines_.Next(&line)) {
      bool closing = false;
      int32_t index = line.length >= 2 ? MatchDelimiter(line, &closing) : -1;
      if (index >= 0) {
        int64_t end = int64_t(line.offset) - 1;
        // The line ending ahead of a delimiter belongs to the delimiter. A body at 200 holding
        // "hi" and CRLF, with the delimiter at 204, ends at 201. When the delimiter comes directly
        // at bodyStart, the ending before it is the header's blank line and nothing is taken off.
        if (line.offset > bodyStart) end -= previousEnding_;
        part->bodyEnd = std::max<int64_t>(end, int64_t(bodyStart) - 1);
        DescribeLeaf(header, part);
        OnDelimiter(index, closing, line);
        delimited = true;
        break;
      }
      previousEnding_ = line.ending;
      // A body that runs to the end of the input keeps its last line ending, as no delimiter
      // claims it.
      lastByte = int64_t(line.offset) + line.length + line.ending - 1;
    }
    if (!delimited) {
      if (lines_.failed()) {
        phase_ = Phase::kDone;
        return -1;
      }
      part->bodyEnd = lastByte;
      DescribeLeaf(header, part);
      // The last leaf is still returned; the next call finds kDone, checks for unclosed boundaries
      // and returns 0.
      phase_ = Phase::kDone;
    }
    return 1;
  }
}

}  // namespace mimeparse
