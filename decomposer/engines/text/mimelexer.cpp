/*
 * Recognises a mail message by scoring its header lines, then lists, extracts and edits its parts.
 * Init sets up the shared state; ScanByte or ScanBlock then feed the recogniser until it gives a
 * verdict, and IdentifyDone runs the token machine over the message found. FirstPart takes the
 * parts from the token work file when that is usable, with the line walk running beside it, and
 * otherwise from the line walk alone. Each step fills part_, and the extract, replace, insert and
 * delete calls work on that current part and fail while havePart_ is false. Edits do not change
 * the message here: they are handed to the reader as marks over byte ranges whose end is
 * inclusive.
 */
#include "decomposer/engines/text/mimelexer.h"

#include <cctype>
#include <cstring>
#include <new>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mimecodec.h"
#include "decomposer/engines/text/mimetokenizer.h"
#include "decomposer/engines/text/mimeinterface.h"
#include "decomposer/engines/text/mimewords.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"

using namespace mimeparse;

namespace {

constexpr uint32_t kOptStrength = 1024;
constexpr uint32_t kOptFuzzyMainHeader = 1017;
constexpr uint32_t kOptTranslateNull = 1019;
constexpr uint32_t kOptMinMIMEScanBytes = 1022;
// Only the first 1024 bytes of a line are stored, so a huge line cannot grow memory; lineLength_
// still counts every byte, and it alone decides whether a line is blank.
constexpr size_t kLineKeep = 1024;
constexpr uint32_t kDerSearchLimit = 1u << 20;
constexpr const char* kDisableTextBodies = "MIME_Disable_Text_Bodies";

// Limits for one strength level: the first three are minimums and the last two maximums, and
// Decide() needs all five to hold.
struct Thresholds {
  uint32_t minKnown, minScore, minKnownPercent, maxWarningPercent, maxWarnings;
};
// Indexed by the strength level. Level 0 never reaches the table, because Decide() accepts on a
// single known field there.
const Thresholds kThresholds[6] = {{2, 60, 50, 60, 20},  {2, 0, 20, 90, 100}, {3, 40, 30, 70, 40},
                                   {4, 60, 50, 60, 20},  {5, 165, 70, 45, 10}, {5, 300, 100, 10, 3}};

// The weight of a known header field in the identification score; -1 for
// a field that counts only with the X- prefix.
int32_t FieldWeight(uint32_t code, bool xPrefix) {
  // Line() treats -1 as no weight: such a field brings 50 points as a known one if it has the X-
  // prefix, else 2 points as an unknown one.
  switch (code) {
    case 14: case 24: case 40: return 80;
    case 15: case 23: return 30;
    case 16: case 158: return 40;
    case 18: case 21: case 22: case 29: case 134: return 20;
    case 19: return 5;
    case 36: case 37: case 38: case 39: case 41: case 135: case 139: case 157: case 144: case 145: case 174:
      return 100;
    case 136: case 137: case 138: case 166: case 167: case 168: case 170: case 178: return 50;
    case 156: case 169: return 70;
    case 163: return 40;
    case 161: case 162: return xPrefix ? 100 : 60;
    case 159: case 160: case 164: case 165: case 171: case 172: case 173: case 176: case 177:
      return xPrefix ? 100 : -1;
    case 17: case 20: case 25: case 26: case 27: case 28: case 42: case 131: case 132: case 133: case 175:
      return 10;
    default:
      return -1;
  }
}

// Printable ASCII without space and colon. Blanks between the name and its colon are cut off by
// Line() before this test.
bool NameChar(uint8_t c) { return c > 32 && c < 127 && c != ':'; }

}  // namespace

// Gives the final verdict from the counts gathered by Line(), so it never returns kScanMore. A
// strength above 5 is taken as level 3, which also keeps the table index in range.
int32_t MIMEHeaderRecognizer::Decide() {
  if (known_ == 0) return kScanNotMine;
  uint32_t level = strength_ > 5 ? 3 : strength_;
  if (level == 0) return kScanFoundDone;
  const Thresholds& t = kThresholds[level];
  uint32_t all = known_ + unknown_;
  uint32_t knownPercent = all ? known_ * 100 / all : 0;
  uint32_t warningPercent = warnings_ + all ? warnings_ * 100 / (warnings_ + all) : 0;
  // At level 3, 5 known fields, 3 unknown ones and 2 warnings give 62 percent known (500 / 8) and
  // 20 percent warnings (200 / 10). Both pass, so the score then has to reach 60.
  if (known_ >= t.minKnown && warnings_ <= t.maxWarnings && warningPercent <= t.maxWarningPercent &&
      knownPercent >= t.minKnownPercent && score_ >= t.minScore) {
    return kScanFoundDone;
  }
  return kScanNotMine;
}

// Counts a warning towards the verdict and passes it to the sink if one is set. Repeated line
// break warnings still reach the sink each time; only the count is held to one.
void MIMEHeaderRecognizer::Warn(uint32_t code, uint32_t argument, const std::string& text) {
  // Line breaks of another style count once for the decision.
  if (code == mimewarn::kCrLineBreak || code == mimewarn::kLfLineBreak) {
    if (!lineBreakWarned_) ++warnings_;
    lineBreakWarned_ = true;
  } else {
    ++warnings_;
  }
  if (sink_) sink_->Add(code, argument, offset_, lineNumber_, text.data(), uint32_t(text.size()), headersSeen_);
}

// Styles are 1 for a lone CR, 2 for a lone LF and 3 for CRLF. The first break seen sets the style
// of the message, and later ones are compared with it, but deviations are reported only after a
// known header field has been seen.
void MIMEHeaderRecognizer::Break(uint32_t style) {
  if (style_ == 0) {
    style_ = style;
    return;
  }
  if (!headersSeen_ || style == style_) return;
  // A CRLF that deviates is reported under the message's own style, CR or LF, while a lone CR or
  // LF is reported under the style of the break itself.
  if (style == 3) {
    Warn(style_ == 1 ? mimewarn::kCrLineBreak : mimewarn::kLfLineBreak, 2, std::string());
  } else if (style == 1) {
    Warn(mimewarn::kCrLineBreak, 1, std::string());
  } else {
    Warn(mimewarn::kLfLineBreak, 2, std::string());
  }
}

// Judges one finished line and resets the line buffer for the next. A blank line ends the header
// and forces the verdict, but before any known field it is skipped, so leading blank lines do no
// harm.
int32_t MIMEHeaderRecognizer::Line() {
  std::string text;
  text.swap(line_);
  uint32_t length = lineLength_;
  lineLength_ = 0;
  ++lineNumber_;
  if (length == 0) return headersSeen_ ? Decide() : kScanMore;
  // A leading blank marks a folded continuation of the field above, which adds nothing to the
  // score. Before the first known field there is nothing to continue, so it counts as a warning.
  if (text[0] == ' ' || text[0] == '\t') {
    if (!headersSeen_) Warn(mimewarn::kMainHeaderToken, 0, text);
    return kScanMore;
  }
  size_t colon = text.find(':');
  size_t nameEnd = colon;
  // Steps back over blanks before the colon, so "Subject : x" has its colon at 8 but its name ends
  // at 7.
  while (nameEnd != std::string::npos && nameEnd > 0 && (text[nameEnd - 1] == ' ' || text[nameEnd - 1] == '\t')) {
    --nameEnd;
  }
  bool field = colon != std::string::npos && nameEnd > 0;
  for (size_t i = 0; field && i < nameEnd; ++i) field = NameChar(uint8_t(text[i]));
  if (!field) {
    if (!headersSeen_) {
      // SMTP transcripts: HELO and DATA lines before the headers.
      if (text.size() >= 4 && (strncasecmp(text.c_str(), "HELO", 4) == 0 || strncasecmp(text.c_str(), "DATA", 4) == 0)) {
        return kScanMore;
      }
      // Before a known field one malformed line rules the message out; after it the same line
      // costs only a warning, so a damaged header can still pass.
      return kScanNotMine;
    }
    Warn(mimewarn::kMainHeaderToken, 3, text);
    return kScanMore;
  }
  mimewords::Lookup lookup = mimewords::LookupKeyword(std::string_view(text).substr(0, nameEnd), 0);
  int32_t weight = lookup.code == mimewords::kUnknownWord ? -1 : FieldWeight(lookup.code, lookup.xPrefix);
  if (weight < 0) {
    // Fields with the X- prefix that have no weight count on every occurrence, as do unknown
    // fields. Only weighted fields are tracked for repeats.
    if (lookup.xPrefix) {
      ++known_;
      score_ += 50;
    } else {
      ++unknown_;
      score_ += 2;
    }
  } else {
    // One bit per field code, so a repeated field scores once. Code 178 lands in word 2, bit 50; a
    // weighted code of 192 or more would need a fourth word in seenFields_.
    uint64_t& word = seenFields_[lookup.code / 64];
    uint64_t bit = uint64_t(1) << (lookup.code % 64);
    if (!(word & bit)) {
      word |= bit;
      ++known_;
      score_ += uint32_t(weight);
    }
  }
  // Unknown fields alone do not set this, so a blank line after them does not yet bring a verdict.
  if (known_ > 0) headersSeen_ = true;
  return kScanMore;
}

// Searches DER data for an embedded message. It keeps the latest bytes in a sliding window, waits
// for the kOid bytes, and then tests the text before each colon for a known header name. On a
// match it leaves DER mode with the name already in line_, so normal line parsing carries on from
// there.
int32_t MIMEHeaderRecognizer::DerByte(uint8_t c) {
  static const uint8_t kOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7};
  if (windowFill_ == sizeof window_) {
    memmove(window_, window_ + 1, sizeof window_ - 1);
    --windowFill_;
  }
  if (c == ':' && derChecked_) {
    // The longest known header name that ends right before the colon.
    for (uint32_t len = std::min<uint32_t>(windowFill_, 26); len >= 2; --len) {
      const uint8_t* name = window_ + windowFill_ - len;
      bool ok = true;
      for (uint32_t i = 0; i < len && ok; ++i) ok = NameChar(name[i]);
      if (!ok) continue;
      mimewords::Lookup lookup =
          mimewords::LookupKeyword(std::string_view(reinterpret_cast<const char*>(name), len), 0);
      if (lookup.code == mimewords::kUnknownWord || lookup.xPrefix) continue;
      // offset_ is still that of the colon, as Feed() advances it only after this call, so
      // subtracting the name's length gives the first byte of the message.
      messageStart_ = offset_ - len;
      // The message is the content of a DER OCTET STRING: its length
      // bounds the message.
      const uint8_t* h = name;
      uint32_t before = windowFill_ - len;
      // Reads the byte k places before the name, or -1 when the window does not reach back that
      // far, so a missing byte never matches a tag or length form.
      auto at = [&](uint32_t k) -> int { return k <= before ? h[-int(k)] : -1; };
      uint32_t content = 0;
      // Short form first, then lengths of one, two and three bytes. The bytes 04 82 01 F4 before
      // the name give 0x01F4, so the message is 500 bytes long.
      if (at(2) == 0x04 && at(1) >= 0 && at(1) < 0x80) {
        content = uint32_t(at(1));
      } else if (at(3) == 0x04 && at(2) == 0x81) {
        content = uint32_t(at(1));
      } else if (at(4) == 0x04 && at(3) == 0x82) {
        content = uint32_t(at(2)) << 8 | uint32_t(at(1));
      } else if (at(5) == 0x04 && at(4) == 0x83) {
        content = uint32_t(at(3)) << 16 | uint32_t(at(2)) << 8 | uint32_t(at(1));
      }
      // The end is exclusive. If no length form matches, messageEnd_ is left as it was and
      // FirstPart falls back on the end of the file.
      if (content) messageEnd_ = messageStart_ + content;
      inDer_ = false;
      line_.assign(reinterpret_cast<const char*>(name), len);
      lineLength_ = len;
      return kScanMore;
    }
  }
  window_[windowFill_++] = c;
  if (!derChecked_ && windowFill_ >= 5 &&
      memcmp(window_ + windowFill_ - 5, kOid, 5) == 0) {
    derChecked_ = true;
  }
  // Gives up early on data that merely starts with 0x30, which is also the character "0": the kOid
  // bytes must be complete by offset 64.
  if (!derChecked_ && offset_ >= 64) return kScanNotMine;
  if (offset_ >= kDerSearchLimit) return kScanNotMine;
  return kScanMore;
}

// Drives the recogniser byte by byte and stops right after the byte that brings a verdict,
// reporting in used how many were taken. Its state lives in members, so lines and CRLF pairs may
// be split across calls.
int32_t MIMEHeaderRecognizer::Feed(const uint8_t* data, size_t length, size_t* used) {
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = data[i];
    int32_t r = kScanMore;
    if (offset_ == 0 && c == 0x30) inDer_ = true;
    if (inDer_) {
      r = DerByte(c);
      if (!inDer_) {
        // The colon after the name found inside the DER data.
        line_ += ':';
        ++lineLength_;
      }
    } else if (c == '\n') {
      // The CR has already ended this line, so the LF only completes the pair. Calling Line()
      // again would see a false blank line and end the header early.
      if (lastCR_) {
        lastCR_ = false;
        Break(3);
      } else {
        Break(2);
        r = Line();
      }
    } else if (c == '\r') {
      // Whether a CR stands alone is known only from the byte after it, so its style is recorded
      // here or in the branch for ordinary bytes.
      if (lastCR_) Break(1);
      r = Line();
      lastCR_ = true;
    } else {
      if (lastCR_) Break(1);
      lastCR_ = false;
      if (line_.size() < kLineKeep) line_ += char(c);
      ++lineLength_;
    }
    ++offset_;
    if (r != kScanMore) {
      *used = i + 1;
      return r;
    }
  }
  *used = length;
  return kScanMore;
}

// Takes a last line without a line break as a full line, then decides on what was gathered. Input
// still in DER mode held no message.
int32_t MIMEHeaderRecognizer::End() {
  if (inDer_) return kScanNotMine;
  if (lineLength_ > 0) {
    int32_t r = Line();
    if (r != kScanMore) return r;
  }
  return headersSeen_ ? Decide() : kScanNotMine;
}

CMIMELexer::CMIMELexer(uint32_t scanLimit) : scanLimit_(scanLimit) { byteMode_ = false; }

CMIMELexer::~CMIMELexer() = default;

// Prepares the object for a new container; false means out of memory. Without a decomposer or its
// strength option the strength is 0, the most lenient level.
bool CMIMELexer::Init(TextContainerReader* reader, CTextEngine*, IDecomposerEx* decomposer,
                      IDecContainerObjectEx* container) {
  reader_ = reader;
  container_ = container;
  decomposer_ = decomposer;
  tokParts_.reset();
  tokMode_ = false;
  tokens_.reset();
  uint32_t strength = 0;
  if (!decomposer || decomposer->GetOption(kOptStrength, &strength) < 0) strength = 0;
  recognizer_ = MIMEHeaderRecognizer(strength);
  mime_.reset(new (std::nothrow) CMIME());
  if (!mime_) return false;
  warnings_.reset(new (std::nothrow) mimewarn::MIMEWarnings(
      TextSettings().logWarnings.load() != 0,
      [reader](std::string* path) {
        char name[kDecNameSize] = {};
        if (!reader || reader->CreateWorkFile(".wrn", name) < 0) return false;
        *path = name;
        return true;
      },
      container));
  if (!warnings_) return false;
  // Has to follow the assignment of a fresh recogniser above, which would otherwise drop the sink
  // again.
  recognizer_.SetWarnings(warnings_.get());
  mime_->SetDocument(this);
  // The text body of a message being decomposed is not read as a message
  // again when the host asks so (EnhancedTextID bit 0x10).
  disabled_ = false;
  IDecObject* parent = nullptr;
  uint32_t disable = 0;
  // The parent property read here is the one NoteTextBody() sets on its own container while the
  // parts are listed, so a child text body learns of it from the message around it.
  if (container && reader && (reader->textFlags & 0x10) && container->GetParent(&parent) >= 0 && parent &&
      parent->GetProperty(kDisableTextBodies, &disable) >= 0 && disable == 1) {
    disabled_ = true;
  }
  return true;
}

// Hands out a pointer this object still owns: it goes stale when the lexer is destroyed or Init()
// runs again.
int32_t CMIMELexer::GetEngineInterface(void** out) {
  if (!out) return -1;
  *out = mime_.get();
  return 1;
}

// Shared by the byte and block paths. Once a message is found, later input is taken in unread, so
// the verdict is returned just once here.
int32_t CMIMELexer::Scan(const uint8_t* data, size_t length, size_t* used) {
  if (found_) {
    *used = length;
    return kScanMore;
  }
  int32_t r = recognizer_.Feed(data, length, used);
  fed_ += uint32_t(*used);
  if (r == kScanFoundDone) {
    found_ = true;
    return r;
  }
  // A limit of 0 means none. The check comes after the feed, so a verdict reached within the same
  // block wins, and a block may run past the limit before the scan gives up.
  if (r == kScanMore && scanLimit_ != 0 && fed_ > scanLimit_) return kScanNotMine;
  return r;
}

int32_t CMIMELexer::ScanByte(uint8_t byte) {
  if (disabled_) return kScanNotMine;
  size_t used = 0;
  return Scan(&byte, 1, &used);
}

int32_t CMIMELexer::ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  if (disabled_) return kScanNotMine;
  if (*left == 0) return kScanMore;
  size_t used = 0;
  int32_t r = Scan(block + *position, *left, &used);
  // Keeps used - 1 from wrapping below zero. After 100 bytes used the position moves by 99, and
  // the engine's own step adds the last.
  if (used == 0) used = 1;
  // The engine's own advance by one byte follows.
  *position += uint32_t(used - 1);
  *left -= uint32_t(used - 1);
  *count += uint32_t(used - 1);
  return r;
}

int32_t CMIMELexer::EndOfInput(uint32_t) {
  if (disabled_) return kScanNotMine;
  if (found_) return kScanFoundDone;
  int32_t r = recognizer_.End();
  if (r == kScanFoundDone) found_ = true;
  return r;
}

int32_t CMIMELexer::IdentifyDone(int32_t result) {
  // Runs the token machine at most once per Init(), and only if the reader settled on MIME; in
  // other cases there is nothing to do, which counts as success.
  if (result != 0 || !found_ || !reader_ || reader_->foundKind != kTextKindMIME || tokens_) return 1;
  return RunTokenMachine();
}

// Writes the message's parts to a work file that FirstPart reads later. If there is no message
// range or no memory it still returns 1, because the line walk can list the parts without tokens;
// a work file that fails gives -1.
int32_t CMIMELexer::RunTokenMachine() {
  DecFile input = reader_->input;
  uint32_t start = 0, end = 0;
  const int64_t position = input ? dec_ftell64(input) : -1;
  if (!MessageRange(input, &start, &end)) return 1;
  mimetok::TokenOptions options;
  uint32_t value = 0;
  // An option that cannot be read leaves the default in TokenOptions untouched.
  if (decomposer_ && decomposer_->GetOption(kOptFuzzyMainHeader, &value) >= 0) options.fuzzy = value != 0;
  if (decomposer_ && decomposer_->GetOption(kOptTranslateNull, &value) >= 0) options.translateNull = uint8_t(value);
  if (decomposer_ && decomposer_->GetOption(kOptMinMIMEScanBytes, &value) >= 0) options.minScanBytes = value;
  options.enhancedTextId = reader_->textFlags;
  // The recogniser recorded the main header's warnings; the machine
  // records those of the parts.
  options.mainHeaderWarnings = false;
  TextContainerReader* reader = reader_;
  tokens_.reset(new (std::nothrow) mimetok::MIMETokenParser(
      options,
      [reader](std::string* path) {
        char name[kDecNameSize] = {};
        if (reader->CreateWorkFile(".tok", name) < 0) return false;
        *path = name;
        return true;
      },
      warnings_.get(), container_));
  if (!tokens_) return 1;
  mimetok::MIMETokenizer tokenizer(tokens_.get(), scanLimit_);
  mimetok::RunTokenPass(input, start, end, &tokenizer);
  lineStyle_ = tokenizer.lineStyle();
  // The pass moves the shared input file, so the position found on entry is put back.
  if (position >= 0) dec_fseek64(input, position, SEEK_SET);
  return tokens_->CloseWorkFile() && !tokens_->failed() ? 1 : -1;
}

int32_t CMIMELexer::Finish() {
  if (warnings_) warnings_->Close();
  return 1;
}

const char* CMIMELexer::LineEnding() const {
  // The style comes from whichever reader of the message is in charge, with CRLF when there is
  // none, so inserted header lines match those around them.
  switch (tokMode_ ? lineStyle_ : parser_ ? parser_->lineEndingKind() : 3) {
    case 1:
      return "\r";
    case 2:
      return "\n";
    default:
      return "\r\n";
  }
}

// Fills the host's record from part_. The two names are new arrays placed in info, and on
// kLexNoMemory one of them may already be there.
int32_t CMIMELexer::Describe(TextPartInfo* info) {
  info->name = new (std::nothrow) char[part_.name.size() + 1];
  info->name2 = new (std::nothrow) char[part_.name2.size() + 1];
  if (!info->name || !info->name2) return kLexNoMemory;
  memcpy(info->name, part_.name.c_str(), part_.name.size() + 1);
  memcpy(info->name2, part_.name2.c_str(), part_.name2.size() + 1);
  info->nameCharset = part_.charset;
  // bodyEnd is inclusive: a body from 100 to 149 is 50 bytes, and an empty one ends at 99 and
  // gives 0.
  int64_t length = part_.bodyEnd - int64_t(part_.bodyStart) + 1;
  info->compressedSize = length > 0 ? uint32_t(length) : 0;
  info->uncompressedSize = kTextSizeUnknown;
  info->partKind = part_.partKind;
  info->attributes = 0;
  info->attributeType = 0;
  if (tokens_) {
    // The Date field as the token machine read it.
    const mimetok::TokenDate& date = tokens_->date();
    info->year = date.year;
    info->month = date.month;
    info->day = date.day != 0 ? date.day : 1;  // a Date field without its day
    info->hour = date.hour;
    info->minute = date.minute;
    info->second = date.second;
  } else {
    const MessageDate& date = parser_->date();
    info->year = date.year;
    info->month = date.month;
    info->day = date.day;
    info->hour = date.hour;
    info->minute = date.minute;
    info->second = date.second;
  }
  info->millisecond = 0;
  if (reader_) reader_->nameCharset = part_.charset;
  return kLexOk;
}

int32_t CMIMELexer::FirstPart(DecFile input, TextPartInfo* info) {
  if (!input) return kLexFailed;
  if (dec_fseek64(input, 0, SEEK_END) != 0) return kLexFailed;
  int64_t size = dec_ftell64(input);
  // Offsets are 32 bits wide and 0xFFFFFFFF stands for an unset message end, so larger files are
  // refused.
  if (size < 0 || size > 0xFFFFFFFE) return kLexFailed;
  uint32_t end = uint32_t(size);
  uint32_t start = recognizer_.messageStart();
  if (recognizer_.messageEnd() != 0xFFFFFFFF && recognizer_.messageEnd() < end) end = recognizer_.messageEnd();
  if (start > end) return kLexFailed;
  containerEnd_ = uint32_t(size);
  // A fresh parser restarts the walk on every call, while attachedBlocks_ belongs to this object
  // and lives on across the restarts.
  parser_.reset(new (std::nothrow) CMIMEParser(input, start, end, container_));
  if (!parser_) return kLexNoMemory;
  parser_->AttachAttributesTo(&attachedBlocks_);
  // Warnings of the structure are recorded by the token machine, or else
  // by the first walk.
  tokMode_ = TokensUsable();
  // Only the first walk gets the sink, and only without tokens, so listing the parts again does
  // not record the same warnings twice.
  if (!walked_ && !tokMode_) parser_->SetWarnings(warnings_.get());
  walked_ = true;
  walkerDone_ = false;
  if (tokMode_) {
    parser_->SetReportKinds(false);  // the token machine reported them
    if (!tokParts_) {
      tokParts_.reset(new (std::nothrow) mimetok::MIMETokenParts(tokens_->tokPath()));
      if (!tokParts_) return kLexNoMemory;
    }
    return TokenStep(tokParts_->FirstPart(&tokPart_), info);
  }
  return NextPart(info);
}

// An empty path or a failed pass sends the listing to the line walk instead.
bool CMIMELexer::TokensUsable() const {
  return tokens_ && !tokens_->tokPath().empty() && !tokens_->failed();
}

void CMIMELexer::NoteTextBody(bool text) {
  if (container_) container_->SetProperty(kDisableTextBodies, text ? 1 : 0);
}

// Turns a result of the token part reader into the current part: 1 is a part, 0 the end of the
// list, and other values are errors.
int32_t CMIMELexer::TokenStep(int32_t r, TextPartInfo* info) {
  // The line walk keeps one part ahead: the header blocks it attaches and
  // the kind it reports are there before the part is handed out.
  auto walk = [this]() {
    Part ignored;
    if (!walkerDone_ && (!parser_ || parser_->NextPart(&ignored) != 1)) walkerDone_ = true;
  };
  walk();
  havePart_ = r == 1;
  if (r != 1) {
    // At the end the walk is run out, so that header blocks after the last token part are attached
    // too.
    if (r == 0) {
      while (!walkerDone_) walk();
      return 0;
    }
    return r == kLexNoMemory ? kLexNoMemory : kLexFailed;
  }
  part_ = Part();
  part_.headerStart = tokPart_.headerStart;
  // With a delimiter the part is deleted along with its header; without one only the body goes, as
  // the header is then not the part's own.
  part_.deleteStart = tokPart_.hasDelimiter ? tokPart_.headerStart : tokPart_.start;
  part_.bodyStart = tokPart_.start;
  part_.bodyEnd = tokPart_.end;
  part_.encoding = tokPart_.encoding;
  part_.encrypted = tokPart_.encoding == kEncEncrypted;
  part_.name = tokPart_.name;
  part_.name2 = tokPart_.name2;
  part_.charset = tokPart_.charset;
  part_.partKind = tokPart_.partKind;
  NoteTextBody(!tokPart_.attachment && (tokPart_.contentType == 76 || tokPart_.contentType == -1));
  return Describe(info);
}

int32_t CMIMELexer::NextPart(TextPartInfo* info) {
  if (tokMode_ && tokParts_) return TokenStep(tokParts_->NextPart(&tokPart_), info);
  if (!parser_) return kLexFailed;
  int32_t r = parser_->NextPart(&part_);
  havePart_ = r == 1;
  if (r != 1) return r == 0 ? 0 : kLexFailed;
  // A part without a Content-Type counts as text here, and one marked as an attachment never does.
  NoteTextBody(part_.dispositionValue.type != "attachment" &&
               (part_.type.type.empty() || part_.type.type == "text"));
  return Describe(info);
}

// Nothing to move: the next NextPart() call steps past the current part whether or not it was
// extracted.
int32_t CMIMELexer::SkipPart() { return kLexOk; }

// Decodes the current body into path. Encodings other than base64 and quoted-printable are handed
// on as plain.
int32_t CMIMELexer::ExtractPart(const char* path, DecFile input) {
  if (!havePart_ || !path) return kLexFailed;
  const TextLimits limits = CurrentTextLimits();
  if (part_.encoding == kEncEncrypted) return kLexEncrypted;
  // Only a body that ends before it starts is empty; one byte is one byte.
  if (part_.bodyEnd < int64_t(part_.bodyStart)) {
    DecFile out = dec_fopen(path, "w+b");
    if (!out) return kLexFailed;
    return dec_fclose(out) == 0 ? kLexOk : kLexFailed;
  }
  mimecodec::Encoding encoding = part_.encoding == kEncBase64 ? mimecodec::Encoding::kBase64
                                 : part_.encoding == kEncQP   ? mimecodec::Encoding::kQuotedPrintable
                                                              : mimecodec::Encoding::kPlain;
  return mimecodec::ExtractRangeToFile(encoding, input, part_.bodyStart, uint32_t(part_.bodyEnd), path, limits);
}

// Accepts exactly one type and one subtype and replaces anything else as a whole. "text/plain;
// charset=x" and "a/b/c" both become application/octet-stream, so a host's string cannot bring
// parameters or line breaks into the header.
std::string MIMESafeContentType(const std::string& type) {
  auto token = [](const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
      // The range test comes first, so a zero byte never reaches strchr, which would match it
      // against the end of the set.
      if (c <= 32 || c >= 127 || strchr("()<>@,;:\\\"/[]?=", c)) return false;
    }
    return true;
  };
  size_t slash = type.find('/');
  if (slash == std::string::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return type;
}

// Builds attribute and value for a header parameter. Plain ASCII is quoted; anything else takes
// the percent-encoded form, where the bytes are labelled UTF-8 without conversion, so the value
// must be UTF-8 already. A filename of C3 A9 followed by ".txt" becomes
// filename*=utf-8''%C3%A9.txt.
std::string MIMEQuotedParameter(const std::string& attribute, const std::string& value) {
  bool ascii = true;
  for (unsigned char c : value) ascii = ascii && c < 128;
  if (!ascii) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = attribute + "*=utf-8''";
    for (unsigned char c : value) {
      if (c < 32 || c == 127) continue;
      if (isalnum(c) || strchr("!#$&+-.^_`|~", c)) {
        out += char(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  std::string out = attribute + "=\"";
  for (unsigned char c : value) {
    if (c < 32 || c == 127) continue;  // controls, CR and LF among them, are dropped
    // A quote or backslash would end or alter the quoted string, so a"b is written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += char(c);
  }
  out += '"';
  return out;
}

int32_t CMIMELexer::ReplacePart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken) {
  if (!havePart_ || !change || !reader_) return kLexFailed;
  const uint32_t kind = reader_->foundKind;
  if ((kind == kTextKindMIME || kind == kTextKindUUE || kind == kTextKindBinHex) &&
      (part_.encoding == kEncUUE || part_.encoding == kEnc7bit)) {
    // A part without a transfer encoding field is not taken as it is: the
    // new bytes may be binary, so they go in base64 under an inserted
    // field.
    change->useAsIs = 1;
  }
  const uint32_t bodyEnd = uint32_t(part_.bodyEnd);  // bodyStart - 1 for an empty body: an insertion
  // Here the mark names the host's own file and the header stays as it is. The two out flags are
  // set on this path alone; the encoded paths below use a work file instead.
  if (change->useAsIs || change->partKind > 1) {
    if (!change->dataFile) return kLexFailed;
    change->start = part_.bodyStart;
    change->end = bodyEnd;
    if (reader_->WriteMarkReplace(*change) < 0) return kLexFailed;
    if (keepExtracted) *keepExtracted = 1;
    if (newFileTaken) *newFileTaken = 1;
    return kLexOk;
  }
  if (tokMode_) return ReplaceTokenPart(change, keepExtracted, newFileTaken);
  char rep[kDecNameSize];
  if (reader_->CreateWorkFile(".rep", rep) < 0) return kLexFailed;
  DecFile in = change->dataFile ? dec_fopen(change->dataFile, "rb") : nullptr;
  DecFile out = dec_fopen(rep, "wb");
  bool ok = in && out && mimecodec::EncodeBase64File(in, out) == 1;
  if (in) dec_fclose(in);
  // A failed close can mean that buffered data was not written, so it counts as a failed encode.
  if (out && dec_fclose(out) != 0) ok = false;
  if (!ok) {
    dec_remove(rep);
    return kLexFailed;
  }
  // The header edits, each a literal mark over the field it rewrites.
  const std::string eol = LineEnding();
  const std::string newName = change->newName && change->name ? change->name : "";
  auto literal = [&](uint32_t start, uint32_t end, const std::string& text) {
    TextPartChange edit;
    edit.literal = text.c_str();
    edit.literalLength = uint32_t(text.size());
    edit.start = start;
    edit.end = end;
    return reader_->WriteMarkReplace(edit) >= 0;
  };
  // Rebuilds a whole field from its parsed form: the type, the kept parameters each on a folded
  // line, and the name last. Only a field that already had the name parameter gets one back.
  auto rebuildField = [&](const char* field, const ContentField& value, bool withSubtype, const char* nameKey,
                          const std::string& type) {
    std::string text = std::string(field) + ": ";
    if (!type.empty()) {
      text += type;
    } else {
      text += value.type.empty() ? (withSubtype ? "application" : "attachment") : value.type;
      if (withSubtype) text += "/" + (value.subtypeRaw.empty() ? std::string("octet-stream") : value.subtypeRaw);
    }
    bool hadName = false;
    std::string oldName;
    for (const Param& param : value.params) {
      if (param.name == nameKey) {
        hadName = true;
        continue;
      }
      // Parameters such as charset or boundary describe the old content and would be false under a
      // new type.
      if (!type.empty()) continue;  // a new type keeps only the name
      std::string raw;
      for (char c : param.raw) {
        // Folds inside a parameter take the message's line ending: LF becomes eol and CR is
        // dropped, so CRLF does not turn into two breaks.
        if (c == '\n') {
          raw += eol;
        } else if (c != '\r') {
          raw += c;
        }
      }
      text += ";" + eol + "\t" + raw;
    }
    if (hadName) {
      const std::string& name = !newName.empty() ? newName
                                : std::string(nameKey) == "name" ? part_.name
                                                                 : part_.name2;
      text += ";" + eol + "\t" + MIMEQuotedParameter(nameKey, name);
    }
    return text;
  };
  bool edited = true;
  const std::string contentType = change->contentType && change->contentType[0]
                                      ? MIMESafeContentType(change->contentType)
                                      : std::string();
  if (part_.contentType.present && (!contentType.empty() || !newName.empty())) {
    // The field's end is exclusive and a mark's end inclusive, hence the minus one here and in the
    // edits below.
    edited = edited && literal(part_.contentType.start, part_.contentType.end - 1,
                               rebuildField("Content-Type", part_.type, true, "name", contentType));
  }
  if (edited && part_.disposition.present && !newName.empty()) {
    edited = literal(part_.disposition.start, part_.disposition.end - 1,
                     rebuildField("Content-Disposition", part_.dispositionValue, false, "filename", ""));
  }
  // The new body is base64, so the header has to say so, or a mail reader would show the encoded
  // text.
  if (edited && part_.transferEncoding.present) {
    edited = literal(part_.transferEncoding.start, part_.transferEncoding.end - 1,
                     "Content-Transfer-Encoding: base64");
  } else if (edited && part_.hasBlank) {
    // The end lies one before the start, so no byte is replaced and the line goes in ahead of the
    // blank line. It brings its own eol, which the rewritten field above does not.
    edited = literal(part_.blankStart, part_.blankStart - 1, "Content-Transfer-Encoding: base64" + eol);
  }
  if (!edited) {
    dec_remove(rep);
    return kLexFailed;
  }
  // A copy, so the host's dataFile pointer is left alone; only start and end are handed back. On
  // success the work file stays on disk, as the mark refers to it.
  TextPartChange body = *change;
  body.literal = nullptr;
  body.dataFile = rep;
  body.start = part_.bodyStart;
  body.end = bodyEnd;
  if (reader_->WriteMarkReplace(body) < 0) {
    dec_remove(rep);
    return kLexFailed;
  }
  change->start = body.start;
  change->end = body.end;
  return kLexOk;
}

namespace {

// Where the parameter whose "=" is at equals begins: the name's bytes
// before it (letters, digits, "*", "-", "_"), within 128 bytes.
uint32_t TokParameterStart(DecFile input, uint32_t equals) {
  if (!input || equals == 0) return equals;
  const int64_t saved = dec_ftell64(input);
  const uint32_t from = equals > 128 ? equals - 128 : 0;
  uint8_t bytes[128];
  uint32_t at = equals;
  if (dec_fseek64(input, from, SEEK_SET) == 0) {
    size_t got = dec_fread(bytes, 1, equals - from, input);
    // A short read leaves the start at the "=" itself, and the saved file position is restored
    // either way.
    if (got == equals - from) {
      while (at > from) {
        uint8_t c = bytes[at - 1 - from];
        // For "; filename*0=" with the "=" at 40 the loop stops at the blank and returns 30, the
        // start of "filename*0".
        if (!(isalnum(c) || c == '*' || c == '-' || c == '_')) break;
        --at;
      }
    }
  }
  if (saved >= 0) dec_fseek64(input, saved, SEEK_SET);
  return at;
}

}  // namespace

// The counterpart of the header edits in ReplacePart for parts listed from tokens: the token
// reader says which header ranges to rewrite, and the body is again replaced by a base64 work
// file.
int32_t CMIMELexer::ReplaceTokenPart(TextPartChange* change, uint8_t*, uint8_t*) {
  char rep[kDecNameSize];
  if (reader_->CreateWorkFile(".rep", rep) < 0) return kLexFailed;
  DecFile in = change->dataFile ? dec_fopen(change->dataFile, "rb") : nullptr;
  DecFile out = dec_fopen(rep, "wb");
  bool ok = in && out && mimecodec::EncodeBase64File(in, out) == 1;
  if (in) dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  std::vector<mimetok::TokHeaderEdit> edits;
  const std::string newName = change->newName && change->name ? change->name : "";
  const std::string newType = change->contentType && change->contentType[0]
                                  ? MIMESafeContentType(change->contentType)
                                  : std::string();
  if (ok) {
    // A null pointer tells the rewriter that the name or type is not being changed.
    ok = tokParts_->RewriteHeaders(tokPart_, newName.empty() ? nullptr : &newName,
                                   newType.empty() ? nullptr : &newType, LineEnding(), &edits) == 1;
  }
  // Each edit is a literal mark over the header bytes it rewrites; names
  // enter quoted and escaped, never as header lines of their own.
  for (size_t i = 0; ok && i < edits.size(); ++i) {
    mimetok::TokHeaderEdit& edit = edits[i];
    if (edit.nameKey && edit.text.empty()) {
      // MIMEQuotedParameter() writes the parameter's name and "=" itself, perhaps as name*=, so
      // the mark has to begin at the old name and not at its "=".
      edit.start = TokParameterStart(reader_->input, edit.start);
      edit.text = MIMEQuotedParameter(edit.nameKey, newName);
    } else if (edit.nameKey) {
      // The text already holds the start of a rebuilt field, and the name is appended to it.
      // Without a new name the part keeps its present one.
      edit.text += MIMEQuotedParameter(edit.nameKey, newName.empty() ? part_.name : newName);
    }
    TextPartChange mark;
    mark.literal = edit.text.c_str();
    mark.literalLength = uint32_t(edit.text.size());
    mark.start = edit.start;
    mark.end = edit.end;
    ok = reader_->WriteMarkReplace(mark) >= 0;
  }
  if (ok) {
    TextPartChange body = *change;
    body.literal = nullptr;
    body.dataFile = rep;
    body.start = part_.bodyStart;
    body.end = uint32_t(part_.bodyEnd);
    ok = reader_->WriteMarkReplace(body) >= 0;
    change->start = body.start;
    change->end = body.end;
  }
  if (!ok) {
    dec_remove(rep);
    return kLexFailed;
  }
  return kLexOk;
}

// A new part's bytes go in right before the current part's body: the mark
// covers no byte (end = start - 1), so the body's first byte stays.
int32_t CMIMELexer::InsertPart(TextPartChange* change) {
  if (!havePart_ || !change || !change->dataFile || !reader_) return kLexFailed;
  change->start = part_.bodyStart;
  change->end = part_.bodyStart - 1;
  return reader_->WriteMarkInsert(*change) < 0 ? kLexFailed : kLexOk;
}

int32_t CMIMELexer::DeletePart(TextPartChange* change) {
  if (!havePart_ || !change || !reader_) return kLexFailed;
  // The range is filled in before the emptiness test, so the host gets it even when no mark is
  // written.
  change->start = part_.deleteStart;
  change->end = uint32_t(part_.bodyEnd);
  if (part_.bodyEnd < int64_t(part_.deleteStart)) return kLexOk;  // nothing to remove
  return reader_->WriteMarkDelete(*change) < 0 ? kLexFailed : kLexOk;
}
