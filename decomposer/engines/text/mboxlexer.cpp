/*
 * Recognises Unix mailbox text byte by byte, remembers where its messages lie, then lists,
 * extracts, replaces and deletes them by those offsets. Byte gathers tokens and passes them
 * through Event to CMBOXParser::OnToken, which checks the words of a "From " line and appends to
 * the message list. EndOfInput has to follow the last byte, because it closes the final message.
 * FirstPart then resets the cursor current_, NextPart advances it, and the extract, replace and
 * delete calls act on the message it points at. ExtractPart also notes the line ends it saw, which
 * ReplacePart uses for the same message.
 */
#include "decomposer/engines/text/mboxlexer.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/decomposer.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/engines/text/textoptions.h"

namespace {

constexpr uint32_t kMboxOptNonMIMEThreshold = 1006;
constexpr uint32_t kMboxNameCharset = 150;
constexpr uint32_t kMboxTokenMax = CMBOXLexer::kTokenMax;
constexpr size_t kMboxCopyChunk = 32768;

// Matches a word of exactly three characters, ignoring case, against a list that must end in
// nullptr. "Mon" and "MON" match "mon"; "Mon," does not, as it has four.
bool MboxOneOf(const std::string& word, const char* const* list) {
  if (word.size() != 3) return false;
  for (; *list; ++list) {
    if (strncasecmp(word.c_str(), *list, 3) == 0) return true;
  }
  return false;
}

bool MboxWeekday(const std::string& w) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};
  return MboxOneOf(w, kDays);
}

bool MboxMonth(const std::string& w) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
  return MboxOneOf(w, kMonths);
}

// The first index in [from, stop) of a CR or LF, or stop.
uint32_t MboxLineBreak(const uint8_t* bytes, uint32_t from, uint32_t stop) {
  uint32_t j = from;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  // Only whole 16-byte blocks that end by stop are loaded, so nothing at or past stop is read; the
  // byte loop below takes the remainder.
  for (; j + 16 <= stop; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
    // Bit k of the mask stands for byte j + k, so the lowest set bit is the earliest line break in
    // the block.
    if (const uint32_t hit = uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)))))
      return j + uint32_t(std::countr_zero(hit));
  }
#endif
  while (j < stop && bytes[j] != '\r' && bytes[j] != '\n') ++j;
  return j;
}

// strtol stops at the first character that is no digit and gives 0 when there is no number at all,
// so the callers' range and length checks decide what counts.
long MboxNumber(const std::string& w) { return strtol(w.c_str(), nullptr, 10); }

bool MboxDay(const std::string& w) {
  long v = MboxNumber(w);
  return v >= 1 && v <= 31;
}

// Accepts h:mm with optional seconds, 3 to 8 characters. For "10:30:15" the first colon is at 2,
// giving hour 10; the rest "30:15" splits again into minute 30 and second 15.
bool MboxTime(const std::string& w) {
  if (w.size() < 3 || w.size() > 8) return false;
  size_t c1 = w.find(':');
  if (c1 == std::string::npos) return false;
  long h = MboxNumber(w.substr(0, c1));
  if (h < 0 || h > 23) return false;
  std::string rest = w.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string minutes = c2 == std::string::npos ? rest : rest.substr(0, c2);
  if (!minutes.empty()) {
    long m = MboxNumber(minutes);
    if (m < 0 || m > 59) return false;
  }
  // Seconds are checked only when something follows the second colon, so "10:30:" passes on its
  // hour and minute.
  if (c2 != std::string::npos && c2 + 1 < rest.size()) {
    long s = MboxNumber(rest.substr(c2 + 1));
    if (s < 0 || s > 59) return false;
  }
  return true;
}

// The length picks the range: four characters for 1971 to 2099, two for 0 to 99. Zone words such
// as "EST" or "+0100" have other lengths and so can never be taken for a year.
bool MboxYear(const std::string& w) {
  long v = MboxNumber(w);
  if (w.size() == 4) return v >= 1971 && v <= 2099;
  if (w.size() == 2) return v >= 0 && v <= 99;
  return false;
}

}  // namespace

std::string CMBOXParser::MessageName(uint32_t candidate) {
  // The candidate offset is printed as eight hex digits: 66 gives "Unknown00000042.data", 20
  // characters, which fits the buffer with its terminator.
  char name[32];
  snprintf(name, sizeof name, "Unknown%08X.data", candidate);
  return name;
}

void CMBOXParser::Close() {
  // A message closed early by a "From " line that ended after its sender
  // may be closed again by the next accepted separator: the second close
  // lists only the bytes after the first, never the same bytes twice.
  if (!messages_.empty() && messageStart_ <= messages_.back().end) messageStart_ = messages_.back().end + 1;
  // messageEnd_ is exclusive here while Message::end is inclusive. Start 40 and end 100 are stored
  // as 40 to 99; a range of fewer than two bytes is not listed at all.
  if (messageStart_ + 1 < messageEnd_) {
    if (messages_.size() >= kMaxMessages) {
      // The messages already listed stay usable; FirstPart reads this flag and reports the
      // container as malformed.
      overflow_ = true;
    } else {
      messages_.push_back(Message{messageStart_, messageEnd_ - 1, closeCandidate_});
    }
  }
  open_ = false;
}

// One step of the separator grammar. It returns 2 just once, at the line start that confirms the
// first separator, and 1 otherwise. Any word that does not fit sends the state back to kIdle, so
// the text is then treated as part of the current message.
int32_t CMBOXParser::OnToken(uint32_t type, const char* text, uint32_t length, uint32_t offset) {
  std::string word;
  word.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    // Word tokens arrive with the blank or line end that finished them, so these are stripped
    // before the word is compared.
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') word += c;
  }
  // Two blanks in a row produce a word with nothing in it; skipping it keeps the state where it
  // was. An empty last word still passes, since it marks the end of the line.
  if (type == kWord && word.empty()) return 1;
  // With LF line ends, the line start that confirms the mailbox is a token already holding the
  // message's first byte. If that byte is at 40, startCandidate_ becomes 40 + 1, and the 1 is
  // taken off again here. bodyEvents_ is not reset between messages, so the correction ends once a
  // second body event is counted.
  auto startOfMessage = [&]() { return bodyEvents_ == 1 ? startCandidate_ - 1 : startCandidate_; };
  // The previous message is closed only now, when the new "From " line has proved itself up to its
  // year. A body line that merely begins with "From " fails earlier and closes nothing here.
  auto toYear = [&]() {
    state_ = kYear;
    yearWords_ = 0;
    if (listing_ && open_) {
      closeCandidate_ = startCandidate_;
      Close();
    }
  };
  switch (state_) {
    case kIdle:
      senderWords_ = 0;
      yearWords_ = 0;
      if (type == kFrom) {
        state_ = kSender;
      } else if (listing_ && (type == kSeparator || type == kEnd)) {
        // A separator seen while idle follows a "From " line that was rejected, so the message
        // runs on: its end moves forward to this offset and its start stays as it was.
        messageEnd_ = offset;
        messageStart_ = startOfMessage();
        // A message whose later "From " lines were all rejected still ends
        // with the file.
        if (pending_ || (type == kEnd && open_)) {
          closeCandidate_ = startCandidate_;
          Close();
          pending_ = false;
        }
      }
      return 1;
    case kSender:
      if (type == kWord) {
        // A first word with both '@' and '.' is always the sender. Without them a weekday name is
        // read as the date itself, which allows "From Mon Jan 1 ..." with no sender.
        bool address = word.find('@') != std::string::npos && word.find('.') != std::string::npos;
        state_ = !address && MboxWeekday(word) ? kWeekday : kAfterSender;
      } else {
        state_ = kIdle;
      }
      return 1;
    case kAfterSender:
      if (type == kLastWord) {
        // The line ended before any date. The message is then closed at the next separator or at
        // the end of input, without waiting for a full date.
        pending_ = listing_;
        state_ = kIdle;
        return 1;
      }
      // The weekday has to be among the first five words after the sender; the sixth word gives
      // the line up. A number from 1 to 31 ahead of the weekday also rejects it.
      if (++senderWords_ > 5) {
        senderWords_ = 0;
        state_ = kIdle;
        return 1;
      }
      if (type == kWord) {
        if (MboxWeekday(word)) {
          state_ = kWeekday;
        } else if (MboxDay(word)) {
          state_ = kIdle;
        }
      }
      return 1;
    case kWeekday:
      state_ = type == kWord && MboxMonth(word) ? kMonth : kIdle;
      return 1;
    case kMonth:
      state_ = type == kWord && MboxDay(word) ? kDay : kIdle;
      return 1;
    case kDay:
      state_ = type == kWord && MboxTime(word) ? kTime : kIdle;
      return 1;
    case kTime:
    case kZone1:
    case kZone2:
      // The year is tried first, so zone words are optional. In "10:30:15 EST 2024" the word "EST"
      // moves kTime to kZone1 and "2024" then matches. Two zone words are allowed; a third word
      // that is no year rejects the line.
      if ((type == kWord || type == kLastWord) && MboxYear(word)) {
        toYear();
      } else if (type == kWord && state_ != kZone2) {
        state_ = state_ == kTime ? kZone1 : kZone2;
      } else {
        state_ = kIdle;
      }
      return 1;
    case kYear:
      if (type == kWord || type == kLastWord) {
        // Up to two further words may follow the year and the third rejects the line. A last word
        // left empty by a trailing blank is not counted.
        if (!word.empty() && ++yearWords_ > 2) state_ = kIdle;
        return 1;
      }
      if (type == kLineStart) {
        bool recognised = !listing_;
        listing_ = true;
        state_ = kInMessage;
        startCandidate_ = offset + length;
        return recognised ? 2 : 1;
      }
      state_ = kIdle;
      return 1;
    case kInMessage:
      ++bodyEvents_;
      if (!listing_) {
        state_ = kIdle;
        return 1;
      }
      // The bounds are only noted and open_ set, because the "From " line that starts here may
      // still be rejected. The state then returns to kIdle, ready for the kFrom event the lexer
      // sends next.
      if (type == kSeparator) {
        open_ = true;
        messageEnd_ = offset;
        messageStart_ = startOfMessage();
      } else if (type == kEnd) {
        messageEnd_ = offset;
        messageStart_ = startOfMessage();
        closeCandidate_ = startCandidate_;
        Close();
      }
      state_ = kIdle;
      return 1;
  }
  return 1;
}

CMBOXLexer::CMBOXLexer(uint32_t scanLimit) : scanLimit_(scanLimit) { byteMode_ = false; }

bool CMBOXLexer::Init(TextContainerReader* reader, CTextEngine*, IDecomposerEx* decomposer,
                      IDecContainerObjectEx*) {
  reader_ = reader;
  state_ = kLineStart;
  found_ = false;
  rejected_ = false;
  // Read once per Init; ScanByte then uses the stored value for each byte, and 0 switches this
  // limit off.
  threshold_ = Threshold(decomposer);
  parser_ = CMBOXParser();
  return true;
}

uint32_t CMBOXLexer::Threshold(IDecomposerEx* decomposer) {
  uint32_t value = 0;
  if (decomposer && decomposer->GetOption(kMboxOptNonMIMEThreshold, &value) >= 0) return value;
  return 4096;
}

uint32_t CMBOXLexer::Threshold(const TextOptionCache& options) {
  uint32_t value = 0;
  return options.Get(kMboxOptNonMIMEThreshold, &value) ? value : 4096;
}

bool CMBOXLexer::TurnsAwayAt(const uint8_t* data, uint32_t size, uint32_t room, uint32_t* at) {
  if (!data || size == 0 || !at) return false;
  const uint8_t first = data[0];
  if (first == 'F' || first == 'f') return false;
  // The byte that decides: the first one when it is a blank (no line of
  // a mailbox begins so), else the first byte of the second line. The
  // first line's start is the parser's first event, which never confirms
  // a separator, so the lexer rejects it and answers at the next line
  // start unless that line may be a "From " line.
  uint32_t decides = 0;
  // In "Subject: x\nTo: y" the LF is at 10, so the deciding byte is the 'T' at 11, and 11 is the
  // answer if room is at least that much.
  if (first != ' ' && first != '\t') {
    const uint32_t brk = MboxLineBreak(data, 0, size);
    if (brk >= size) {
      decides = size;
    } else if (data[brk] == '\n') {
      decides = brk + 1;
    } else {
      // A CR: the line ends there, with the LF after it if there is one,
      // which needs the next byte in view.
      decides = brk + 1 < size && data[brk + 1] == '\n' ? brk + 2 : brk + 1;
      if (brk + 1 >= size) decides = size;
    }
    // A possible "From " line inside the scan room can only be judged by the real lexer.
    if (decides < size && (data[decides] == 'F' || data[decides] == 'f') && decides < room) return false;
  }
  // Every byte before the deciding one answers "more" until the scan room
  // is used up: the byte at `room` answers "not mine".
  const uint32_t answer = room < decides ? room : decides;
  // The byte that would answer is not in view yet.
  if (answer >= size) return false;
  *at = answer;
  return true;
}

int32_t CMBOXLexer::GetEngineInterface(void** out) {
  if (!out) return -1;
  *out = nullptr;
  return 1;
}

// Sends the gathered token, or an empty one placed at emptyOffset. A sent token is cleared
// afterwards, so the next byte starts a new one with its own offset.
int32_t CMBOXLexer::Event(uint32_t type, bool withToken, uint32_t emptyOffset) {
  int32_t r = withToken ? parser_.OnToken(type, token_, tokenLength_, tokenOffset_)
                        : parser_.OnToken(type, "", 0, emptyOffset);
  if (withToken) tokenLength_ = 0;
  return r;
}

// Advances the state machine by one byte: 1 asks for more, 2 reports the mailbox recognised, 0
// means not a mailbox, negative is a failure. The byte joins the token before the state is
// examined, so a word carries its delimiter.
int32_t CMBOXLexer::Byte(uint8_t c) {
  const uint32_t pos = fed_;
  if (tokenLength_ >= kMboxTokenMax) tokenLength_ = 0;  // dropped without an event
  if (tokenLength_ == 0) tokenOffset_ = pos;
  token_[tokenLength_++] = char(c);
  // The byte that ended a token begins the next one, read as line content.
  auto restart = [&]() {
    token_[0] = char(c);
    tokenLength_ = 1;
    tokenOffset_ = pos;
    state_ = kLine;
  };
  int32_t result = 1;
  // A byte that breaks a pattern is read again in the new state. In "Fr\n" the LF is not the
  // expected 'o', so it is reread as line content and still ends the line.
  for (bool again = true; again;) {
    again = false;
    switch (state_) {
      case kLine:
        // A line break stays in the token while any other byte clears it. The separator token is
        // therefore "\nFrom " or "\r\nFrom ", and its offset is that of the break. For "ab\nFrom "
        // with 'a' at 40, messageEnd_ is 42 and the message is 40 to 41, without its last line
        // break.
        if (c == '\r') {
          state_ = kAfterCR;
        } else if (c == '\n') {
          state_ = kLineStart;
        } else {
          tokenLength_ = 0;
        }
        break;
      case kAfterCR:
        state_ = kLineStart;
        again = c != '\n';  // a lone CR ended the line
        break;
      case kLineStart:
        if (c == 'F' || c == 'f') {
          state_ = kF;
        } else if (c == ' ' || c == '\t') {
          if (!found_) return 0;
          tokenLength_ = 0;
          state_ = kLine;
        } else {
          if (!found_) {
            // One line that is not a "From " line is tolerated before recognition; the start of a
            // second one turns the text away.
            if (rejected_) return 0;
            int32_t r = Event(CMBOXParser::kLineStart, true, 0);
            if (r == -1 || r == -6) {
              state_ = kLine;
              return r;
            }
            if (r == 2 || r == 3) {
              found_ = true;
              result = 2;
            } else {
              rejected_ = true;
            }
          }
          restart();
          again = true;
        }
        break;
      case kF:
      case kFr:
      case kFro: {
        static const char kNext[] = {'r', 'o', 'm'};
        // The state doubles as the index of the expected letter, so kF, kFr, kFro and kFrom must
        // stay consecutive in the enum. Case is ignored.
        if (tolower(c) == kNext[state_ - kF]) {
          state_ = State(state_ + 1);
        } else {
          restart();
          again = true;
        }
        break;
      }
      case kFrom:
        if (c == ' ') {
          if (found_) {
            // The order matters: kSeparator takes the parser out of kInMessage into kIdle, and
            // only there does kFrom begin a sender. The other way round, kFrom would be used up as
            // a body event.
            if (Event(CMBOXParser::kSeparator, true, 0) == -1) return -1;
            if (Event(CMBOXParser::kFrom, false, pos + 1) == -1) return -1;
          } else if (Event(CMBOXParser::kFrom, true, 0) == -1) {
            return -1;
          }
          state_ = kFromLine;
        } else {
          restart();
          again = true;
        }
        break;
      case kFromLine:
        if (c == '\r') {
          state_ = kFromLineCR;
        } else if (c == '\n') {
          if (Event(CMBOXParser::kLastWord, true, 0) == -1) return -1;
          // Before recognition no line start is sent here; the first byte of the next line brings
          // it from kLineStart instead.
          if (found_ && Event(CMBOXParser::kLineStart, false, pos + 1) == -1) return -1;
          state_ = kLineStart;
        } else if (c == ' ' || c == '\t') {
          if (Event(CMBOXParser::kWord, true, 0) == -1) return -1;
        }
        break;
      case kFromLineCR:
        if (c == '\n') {
          if (Event(CMBOXParser::kLastWord, true, 0) == -1) return -1;
          int32_t r = Event(CMBOXParser::kLineStart, false, pos + 1);
          if (r == -1) return -1;
          if (r == 2 || r == 3) {
            found_ = true;
            result = 2;
          }
          state_ = kLineStart;
          if (!found_) {
            // The LF read again at the line start: another line start.
            if (rejected_) return 0;
            token_[0] = '\n';
            tokenLength_ = 1;
            tokenOffset_ = pos;
            int32_t r2 = Event(CMBOXParser::kLineStart, true, 0);
            if (r2 == -1) return -1;
            if (r2 == 2 || r2 == 3) {
              found_ = true;
              result = 2;
            } else {
              rejected_ = true;
            }
          }
        } else {
          // A CR without LF does not end the "From " line. The word gathered so far is replaced by
          // one beginning with this byte.
          token_[0] = char(c);
          tokenLength_ = 1;
          tokenOffset_ = pos;
          state_ = kFromLine;
        }
        break;
    }
  }
  return result;
}

int32_t CMBOXLexer::ScanByte(uint8_t byte) {
  int32_t r = Byte(byte);
  // Raised after Byte, which uses fed_ as the offset of the current byte.
  ++fed_;
  // With a limit of 4096 the byte at index 4096 is the first to answer 0. A recognition on that
  // same byte still wins, since only "more" is overridden.
  if (r == 1 && !found_ && ((scanLimit_ && fed_ > scanLimit_) || (threshold_ && fed_ > threshold_))) return 0;
  return r;
}

int32_t CMBOXLexer::ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  const uint32_t n = *left;
  const uint8_t* bytes = block + *position;
  for (uint32_t i = 0; i < n; ++i) {
    // Inside a line only the line break matters: the bytes before it are
    // passed over at once (never the block's last byte). Before the
    // mailbox is recognised each of them answers "more" only while the
    // scan limits leave room, so no more are passed than that.
    if (state_ == kLine && tokenLength_ == 0 && i + 1 < n) {
      // The sum is done in 64 bits so that a large scan room cannot wrap it. Capping at n - 1
      // leaves the last byte to ScanByte, which provides the block's answer.
      const uint32_t stop = uint32_t(std::min<uint64_t>(n - 1, uint64_t(i) + TextScanRoom(found_, fed_, scanLimit_, threshold_)));
      const uint32_t j = MboxLineBreak(bytes, i, stop);
      // The skipped bytes still count, as token offsets and both limits depend on fed_.
      fed_ += j - i;
      i = j;
    }
    const int32_t r = CMBOXLexer::ScanByte(bytes[i]);
    // The counters stop at the answering byte, not after it: an answer at index 5 of 8 adds 5 to
    // position and count and leaves 3.
    if (r != 1 || i + 1 == n) {
      *position += i;
      *left -= i;
      *count += i;
      return r;
    }
  }
  return 1;
}

int32_t CMBOXLexer::EndOfInput(uint32_t total) {
  // An unfinished token is dropped. The total serves as the exclusive end, so a message still
  // being read ends at total - 1.
  tokenLength_ = 0;
  tokenOffset_ = total;
  state_ = kLine;
  int32_t r = parser_.OnToken(CMBOXParser::kEnd, "", 0, total);
  if (r == 1 && found_) return 2;
  return r == 1 ? 0 : r;
}

int32_t CMBOXLexer::IdentifyDone(int32_t) { return 1; }

int32_t CMBOXLexer::Finish() { return 1; }

int32_t CMBOXLexer::FirstPart(DecFile input, TextPartInfo* info) {
  if (!input) return -1;
  input_ = input;
  // NextPart increments before it reads, so it starts at message 0.
  current_ = -1;
  if (reader_) reader_->nameCharset = kMboxNameCharset;
  if (parser_.overflow() && reader_ && reader_->container) reader_->container->SetMalformed(40, 1);
  return NextPart(info);
}

int32_t CMBOXLexer::NextPart(TextPartInfo* info) {
  ++current_;
  const auto& messages = parser_.messages();
  if (current_ < 0 || size_t(current_) >= messages.size()) return -1;
  const CMBOXParser::Message& m = messages[size_t(current_)];
  std::string name = CMBOXParser::MessageName(m.candidate);
  // The name is a new[] array handed over through info; -6 reports that it could not be allocated.
  info->name = new (std::nothrow) char[name.size() + 1];
  if (!info->name) return -6;
  memcpy(info->name, name.c_str(), name.size() + 1);
  info->name2 = nullptr;
  info->nameCharset = kMboxNameCharset;
  // Both sizes count the bytes in the mailbox. The extracted file can be larger, because bare LFs
  // gain a CR.
  info->compressedSize = info->uncompressedSize = m.end - m.start + 1;
  info->partKind = 0;
  info->attributes = info->attributeType = 0;
  // The parser keeps no date from the separator, so the parts all get this fixed one.
  info->year = 1980;
  info->month = info->day = 1;
  info->hour = info->minute = info->second = info->millisecond = 0;
  return 1;
}

int32_t CMBOXLexer::SkipPart() { return 1; }

int32_t CMBOXLexer::ExtractPart(const char* path, DecFile input) {
  if (!path || !path[0]) return -6;
  const auto& messages = parser_.messages();
  if (current_ < 0 || size_t(current_) >= messages.size() || !input) return -1;
  const CMBOXParser::Message& m = messages[size_t(current_)];
  const TextLimits limits = CurrentTextLimits();
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kMboxCopyChunk]);
  // Twice the input size covers the worst case, a chunk made up entirely of bare LFs.
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kMboxCopyChunk * 2]);
  if (!in || !out) return -6;
  DecFile file = dec_fopen(path, "wb");
  if (!file) return -1;
  int32_t result = 1;
  if (dec_fseek64(input, m.start, SEEK_SET) != 0) result = -1;
  uint64_t remaining = uint64_t(m.end) - m.start + 1;
  uint64_t read = 0;
  bool lastCR = false;  // carried across chunks, so a CR LF cut by a chunk stays one pair
  // Cleared first and set again only on success, so a failed extraction never steers ReplacePart's
  // line end handling.
  extracted_ = -1;
  extractedBareLF_ = extractedCRLF_ = false;
  while (result == 1 && remaining > 0) {
    size_t want = remaining < kMboxCopyChunk ? size_t(remaining) : kMboxCopyChunk;
    if (dec_fread(in.get(), 1, want, input) != want) {
      result = -1;
      break;
    }
    // Runs up to each LF are copied whole; a LF without its CR gets one.
    size_t n = 0;
    for (size_t i = 0; i < want;) {
      const void* lf = memchr(in.get() + i, '\n', want - i);
      const size_t end = lf ? size_t(static_cast<const uint8_t*>(lf) - in.get()) : want;
      memcpy(out.get() + n, in.get() + i, end - i);
      n += end - i;
      // An empty run leaves lastCR alone: when a chunk begins with LF, the CR that ended the chunk
      // before still counts.
      if (end > i) lastCR = in[end - 1] == '\r';
      if (!lf) break;
      if (lastCR) {
        extractedCRLF_ = true;
      } else {
        extractedBareLF_ = true;
        out[n++] = '\r';
      }
      out[n++] = '\n';
      lastCR = false;
      i = end + 1;
    }
    if (dec_fwrite(out.get(), 1, n, file) != n) {
      result = -1;
      break;
    }
    remaining -= want;
    read += want;
    // The limit is compared with source bytes read, not with the CRs added.
    if (limits.maxSize != 0 && limits.maxSize < read) result = -3;
    else if (limits.Aborted()) result = -2;
  }
  if (dec_fclose(file) != 0 && result == 1) result = -1;
  // A partial file is not left behind after an error, a limit or an abort.
  if (result != 1) dec_remove(path);
  if (result == 1) extracted_ = current_;
  return result;
}

namespace {

// `from` into `to` with every CR LF pair written as LF.
bool CopyWithoutCR(const char* from, const char* to) {
  DecFile in = dec_fopen(from, "rb");
  if (!in) return false;
  DecFile out = dec_fopen(to, "wb");
  bool ok = out != nullptr;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kMboxCopyChunk]);
  ok = ok && buffer;
  bool heldCR = false;  // a CR at the end of a piece, written once the next byte is known
  while (ok) {
    const size_t got = dec_fread(buffer.get(), 1, kMboxCopyChunk, in);
    if (got == 0) {
      // A read of nothing means either the end or an error, and only the latter fails the copy.
      ok = !dec_ferror(in);
      break;
    }
    size_t n = 0;
    const uint8_t* b = buffer.get();
    uint8_t* o = buffer.get();
    size_t i = 0;
    if (heldCR && b[0] != '\n') o[n++] = '\r';
    heldCR = false;
    for (; i < got; ++i) {
      // A CR in the last place is held back, which also keeps b[i + 1] within the bytes read.
      if (b[i] == '\r' && i + 1 == got) {
        heldCR = true;
      } else if (!(b[i] == '\r' && b[i + 1] == '\n')) {
        o[n++] = b[i];
      }
    }
    ok = dec_fwrite(o, 1, n, out) == n;
  }
  if (ok && heldCR) ok = dec_fwrite("\r", 1, 1, out) == 1;
  dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  return ok;
}

}  // namespace

int32_t CMBOXLexer::ReplacePart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken) {
  const auto& messages = parser_.messages();
  if (!change || !change->dataFile || current_ < 0 || size_t(current_) >= messages.size() || !reader_) return -1;
  change->start = messages[size_t(current_)].start;
  change->end = messages[size_t(current_)].end;
  // A message of LF lines was read with a CR before each LF: its new copy
  // (the bytes its rebuild kept and the ones it wrote alike) goes back with
  // LF lines, as the mailbox holds them.
  if (extracted_ == current_ && extractedBareLF_ && !extractedCRLF_) {
    char lf[kDecNameSize];
    if (reader_->CreateWorkFile(".msg", lf) < 0) return -1;
    if (!CopyWithoutCR(change->dataFile, lf)) {
      dec_remove(lf);
      return -1;
    }
    TextPartChange converted = *change;
    converted.dataFile = lf;
    if (reader_->WriteMarkReplace(converted) < 0) {
      dec_remove(lf);
      return -1;
    }
    // The two flags are left untouched here, because the mark was written for the converted copy
    // and not for change->dataFile.
    return 1;
  }
  if (reader_->WriteMarkReplace(*change) < 0) return -1;
  if (keepExtracted) *keepExtracted = 1;
  if (newFileTaken) *newFileTaken = 1;
  return 1;
}

// Adding messages to a mailbox is refused.
int32_t CMBOXLexer::InsertPart(TextPartChange*) { return -1; }

int32_t CMBOXLexer::DeletePart(TextPartChange* change) {
  const auto& messages = parser_.messages();
  if (!change || current_ < 0 || size_t(current_) >= messages.size() || !reader_) return -1;
  change->start = messages[size_t(current_)].start;
  change->end = messages[size_t(current_)].end;
  return reader_->WriteMarkDelete(*change) < 0 ? -1 : 1;
}
