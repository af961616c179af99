#include "decomposer/engines/text/mimeidentify.h"

#include <algorithm>
#include <cstring>

#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mimewarn.h"
#include "decomposer/engines/text/mimewords.h"
#include "decomposer/io/deccalls.h"

bool MIMEIsCustomXmlPart(IDecContainerObjectEx* object) {
  if (!object) return false;
  // Asked of every text member: the name buffer is not cleared first.
  char name[4096];
  name[0] = 0;
  uint32_t size = sizeof name, charset = 0;
  if (object->GetName(name, &size, &charset) < 0) return false;
  name[sizeof name - 1] = 0;
  // Nearly every name fails on its first letter: the library call is left
  // for the few that begin with a 'c'.
  if (name[0] != 'c' || strncmp(name, "customXml", 9) != 0) return false;
  IDecObject* parent = nullptr;
  if (object->GetParent(&parent) < 0 || !parent) return false;
  auto* container = dynamic_cast<IDecContainerObject*>(parent);
  uint32_t type = 0, marked = 0;
  if (!container || container->GetContainerType(&type) < 0 || type != 24) return false;
  if (parent->GetProperty("31537FF2DC9443faB160A58E425D416E", &marked) < 0 || marked == 0) return false;
  char path[4096] = {};
  size = sizeof path;
  if (object->GetDataFile(path, &size) < 0 || !path[0]) return false;
  DecFile file = dec_fopen(path, "rb");
  if (!file) return false;
  char head[14];
  const bool read = dec_fread(head, 1, sizeof head, file) == sizeof head;
  dec_fclose(file);
  return read && memcmp(head, "<?xml version=", sizeof head) == 0;
}

MIMEIdentifier::MIMEIdentifier(mimetok::TokenOptions options, mimetok::MIMETokenParser::Creator creator,
                               mimewarn::MIMEWarnings* warnings, IDecContainerObjectEx* container, DecFile input,
                               uint32_t scanLimit)
    : MIMEIdentifier(options, std::move(creator), warnings, container, input, scanLimit,
                     MIMEIsCustomXmlPart(container)) {}

MIMEIdentifier::MIMEIdentifier(mimetok::TokenOptions options, mimetok::MIMETokenParser::Creator creator,
                               mimewarn::MIMEWarnings* warnings, IDecContainerObjectEx* container, DecFile input,
                               uint32_t scanLimit, bool customXml)
    : container_(container), warnings_(warnings), identifying_(options.strength != 0), scanLimit_(scanLimit), minScanBytes_(options.minScanBytes), customXml_(customXml) {
  parser_ = std::make_unique<mimetok::MIMETokenParser>(options, std::move(creator), warnings, container);
  parser_->SetInput(input);
  tokenizer_ = std::make_unique<mimetok::MIMETokenizer>(parser_.get(), scanLimit);
}

// Not mail after all: the malformed mark the header's warnings may have
// set goes again.
void MIMEIdentifier::NotMail() {
  notMine_ = true;
  if (container_ && !customXml_) container_->SetMalformed(0, 0);
}

// The main header block ended: with an identification strength the
// header's statistics decide; a message taken has its main header's
// attributes attached.
int32_t MIMEIdentifier::Decide(int32_t scanned) {
  // A DER-wrapped message is taken without a decision.
  if (identifying_ && parser_->derResume() == 0xFFFFFFFF && !parser_->IsMIMEConfirmed()) {
    NotMail();
    return 0;
  }
  if (parser_->CommitAttributes() != 1) return -1;
  found_ = true;
  return scanned == 3 ? 3 : 2;
}

void MIMEIdentifier::NoteDerResume() {
  const uint32_t resume = parser_->derResume();
  if (resume == resumeSeen_) return;
  resumeSeen_ = resume;
  messageStart_ = resume;
  // The bytes before the name: 04 and a short or long DER length.
  auto at = [&](uint32_t back) -> int {
    if (back > resume || windowEnd_ - (resume - back) > sizeof window_ || resume - back >= windowEnd_) return -1;
    return window_[(resume - back) % sizeof window_];
  };
  uint32_t content = 0;
  if (at(2) == 0x04 && at(1) >= 0 && at(1) < 0x80) {
    content = uint32_t(at(1));
  } else if (at(3) == 0x04 && at(2) == 0x81 && at(1) >= 0) {
    content = uint32_t(at(1));
  } else if (at(4) == 0x04 && at(3) == 0x82 && at(2) >= 0 && at(1) >= 0) {
    content = uint32_t(at(2)) << 8 | uint32_t(at(1));
  } else if (at(5) == 0x04 && at(4) == 0x83 && at(3) >= 0 && at(2) >= 0 && at(1) >= 0) {
    content = uint32_t(at(3)) << 16 | uint32_t(at(2)) << 8 | uint32_t(at(1));
  }
  if (content != 0 && uint64_t(resume) + content < 0xFFFFFFFFu) messageEnd_ = resume + content;
}

int32_t MIMEIdentifier::Conclude(uint32_t total) {
  concluded_ = true;
  const int32_t r = tokenizer_->EndOfInput(total);
  if (r < 0) return -1;
  if (found_) return 3;
  if (r == 2 || tokenizer_->stopped()) {
    const int32_t d = Decide(2);
    return d == 2 ? 3 : d;
  }
  if (identifying_ && !parser_->multipart) NotMail();
  return 0;
}

int32_t MIMEIdentifier::ScanByte(uint8_t byte) {
  if (concluded_) return found_ ? 3 : 0;
  if (notMine_) return 0;
  const uint32_t offset = tokenizer_->offset();
  // The DER OCTET STRING that holds the message ends here.
  if (offset >= messageEnd_) return Conclude(messageEnd_);
  if (!found_) {
    window_[offset % sizeof window_] = byte;
    windowEnd_ = offset + 1;
  }
  const int32_t r = tokenizer_->ScanByte(byte);
  if (r < 0) return -1;
  if (!found_ && parser_->derResume() != resumeSeen_) NoteDerResume();
  if (found_) return r == 0 ? 0 : 1;
  if (r == 2 || r == 3) return Decide(r);
  if (r == 0) {
    notMine_ = true;
    return 0;
  }
  return 1;
}

int32_t MIMEIdentifier::ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  if (*left == 0) return 1;
  const uint32_t base = *count - *position;
  const uint32_t pending = tokenizer_->pendingLength();
  const uint32_t tokenStart = tokenizer_->tokenStart();
  // A token begun in an earlier block is finished byte by byte.
  if (concluded_ || notMine_ || byteMode() || *left < 4 || (pending > 0 && tokenStart < base)) {
    return ScanByte(block[*position]);
  }
  // A token begun in this block is scanned again from its start.
  size_t from = *position;
  if (pending > 0 && tokenStart - base <= *position) from = tokenStart - base;
  const size_t size = size_t(*position) + *left;
  size_t window = size;
  if (messageEnd_ != 0xFFFFFFFF) window = messageEnd_ > base ? std::min<size_t>(size, messageEnd_ - base) : 0;
  if (window < from + 4) return ScanByte(block[*position]);
  const size_t land = tokenizer_->SkipBlock(block, window, from, base, false);
  // The caller's own advance by one lands on the byte at land.
  *position = uint32_t(land) - 1;
  *left = uint32_t(size - land) + 1;
  *count = base + uint32_t(land) - 1;
  return 1;
}

int32_t MIMEIdentifier::ScanBytes(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  const uint32_t n = *left;
  const uint8_t* bytes = block + *position;
  for (uint32_t i = 0; i < n; ++i) {
    // The plain bytes of a main header line or of a value passed by, or
    // else the rest of an atom or literal, are taken at once (never the
    // block's last byte, nor a byte at the end the DER data gave the
    // message): for each of them ScanByte would note it in the window,
    // hand its tokens over and answer "more".
    if (i + 1 < n && !concluded_ && !notMine_) {
      const uint32_t offset = tokenizer_->offset();
      uint32_t most = n - 1 - i;
      if (messageEnd_ != 0xFFFFFFFF) most = offset < messageEnd_ ? std::min(most, messageEnd_ - offset) : 0;
      // Lines of DER data before any header are passed whole (only once
      // the identifier's tag was seen).
      uint32_t k = most > 0 && !found_ && parser_->derState() == 1 ? tokenizer_->DerLines(bytes + i, most) : 0;
      if (k == 0 && most > 0) {
        // A run that ended before its stop is followed by the next at
        // once, as the byte after it would be (never past a header the
        // DER data resumed: the window notes it first).
        const uint32_t resume = parser_->derResume();
        k = tokenizer_->PlainRun(bytes + i, most);
        while (k > 0 && k < most && tokenizer_->runGoesOn() && parser_->derResume() == resume && byteMode()) {
          uint32_t more = tokenizer_->PlainRun(bytes + i + k, most - k);
          if (more == 0) more = tokenizer_->ContinueAtom(bytes + i + k, most - k);
          if (more == 0) more = tokenizer_->ContinueLiteral(bytes + i + k, most - k);
          if (more == 0) break;
          k += more;
        }
      }
      if (k == 0) k = tokenizer_->ContinueAtom(bytes + i, most);
      if (k == 0) k = tokenizer_->ContinueLiteral(bytes + i, most);
      if (k > 0) {
        if (!found_) {
          // Only the last bytes stay in the window: they are copied in at
          // most two pieces, up to the ring's end and from its start.
          const uint32_t from = k > sizeof window_ ? k - uint32_t(sizeof window_) : 0;
          const uint32_t at = (offset + from) % sizeof window_;
          const uint32_t length = k - from;
          const uint32_t first = std::min<uint32_t>(length, uint32_t(sizeof window_) - at);
          memcpy(window_ + at, bytes + i + from, first);
          memcpy(window_, bytes + i + from + first, length - first);
          windowEnd_ = offset + k;
          if (parser_->derResume() != resumeSeen_) NoteDerResume();
        }
        i += k;
      }
    }
    const int32_t r = ScanByte(bytes[i]);
    if (r != 1 || i + 1 == n || !byteMode()) {
      *position += i;
      *left -= i;
      *count += i;
      return r;
    }
  }
  return 1;
}

int32_t MIMEIdentifier::EndOfInput(uint32_t total) {
  if (concluded_) return found_ ? 3 : 0;
  if (notMine_) return 0;
  return Conclude(std::min(total, messageEnd_));
}

namespace {

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c | 0x20) : c; }
bool Blank(uint8_t c) { return c == ' ' || c == '\t'; }
bool Break(uint8_t c) { return c == '\r' || c == '\n'; }
bool Control(uint8_t c) { return (c < 0x20 && !Blank(c) && !Break(c)) || c == 0x7F; }

// Whether the bytes before data[colon] read as name (lower case), the way
// the machine collects a header line's name: its atoms and specials up to
// the colon with the blanks left out, from the line's start. With folds, a
// line break followed by a blank may join the lines (read as a blank);
// without, a line break begins the line. (The words of an SMTP command
// line, HELO or DATA, go on into the next line's name: that name reads as
// it does over a fold.)
// A control byte is not looked into: it may be read as either.
bool ReadsAs(const uint8_t* data, uint32_t colon, const std::string& name, bool folds) {
  uint32_t at = colon;
  size_t left = name.size();
  while (left > 0) {
    if (at == 0) return false;
    const uint8_t c = data[at - 1];
    if (Blank(c) || (folds && Break(c))) {
      --at;
    } else if (Break(c)) {
      // The words of an SMTP line before it go on only into a name read
      // over the breaks, as with folds.
      return false;
    } else if (Control(c)) {
      return true;
    } else if (Lower(c) != uint8_t(name[left - 1])) {
      return false;
    } else {
      --at;
      --left;
    }
  }
  while (at > 0 && Blank(data[at - 1])) --at;
  return at == 0 || Break(data[at - 1]) || Control(data[at - 1]);
}

// The names ending in last read byte by byte (ReadsAs), with and
// without folds.
bool AnyNameReads(const uint8_t* data, uint32_t colon, uint8_t last) {
  for (const std::string& name : mimewords::FieldNamesEndingIn(last)) {
    if (ReadsAs(data, colon, name, false) || ReadsAs(data, colon, name, true)) return true;
  }
  return false;
}

// Whether the colon at data[colon] could end a line of the main header
// that names a known field: the line read as each of the names the
// keyword table knows (AnyNameReads). Most colons are settled sooner: by
// the last two bytes before them, or by the table words (a prefixed name
// ends in its word) against the line's bytes before the colon, blanks
// left out, gathered once as far as the longest word and one more.
bool ColonMayNameField(const uint8_t* data, uint32_t colon) {
  uint32_t at = colon;
  while (at > 0 && Blank(data[at - 1])) --at;
  if (at == 0) return false;
  const uint8_t last = data[at - 1];
  if (Control(last)) return true;
  if (Break(last)) {
    // A colon first on its line: only a name read over line breaks (a
    // fold, or an SMTP line's words before it) ends here.
    uint32_t prior = at;
    while (prior > 0 && (Blank(data[prior - 1]) || Break(data[prior - 1]))) --prior;
    if (prior == 0) return false;
    const uint8_t before = data[prior - 1];
    if (Control(before)) return true;
    for (const std::string& name : mimewords::FieldNamesEndingIn(Lower(before))) {
      if (ReadsAs(data, colon, name, true)) return true;
    }
    return false;
  }
  // Every name has two bytes or more.
  uint32_t prior = at - 1;
  while (prior > 0 && Blank(data[prior - 1])) --prior;
  if (prior == 0) return false;
  const uint8_t before = data[prior - 1];
  if (Break(before) || Control(before)) return AnyNameReads(data, colon, Lower(last));
  const std::vector<std::string>* words = mimewords::FieldNamesEndingIn(Lower(before), Lower(last));
  if (!words) return false;
  constexpr uint32_t kGather = 48;  // more than the longest word
  const uint32_t gather = std::min<uint32_t>(kGather, uint32_t(words->front().size()) + 1);
  uint8_t back[kGather];  // the line's bytes from the colon backwards, lower case
  uint32_t n = 0;
  while (at > 0 && n < gather) {
    const uint8_t c = data[at - 1];
    if (Break(c) || Control(c)) break;
    if (!Blank(c)) back[n++] = Lower(c);
    --at;
  }
  // What ends the gathered bytes: 0 the input's start, 1 a line break, 2 a
  // control byte, 3 more of the line.
  const int end = n == gather ? 3 : at == 0 ? 0 : Break(data[at - 1]) ? 1 : 2;
  for (const std::string& word : *words) {
    const uint32_t length = uint32_t(word.size());
    uint32_t same = 0;
    while (same < n && same < length && back[same] == uint8_t(word[length - 1 - same])) ++same;
    if (same < n && same < length) continue;  // a byte differs
    if (length == n && end != 3) return true;  // the line holds the word alone
    if (length > n && end == 0) continue;      // the input begins inside the word
    // A prefix before the word, a word across a line break, or a control
    // byte: read byte by byte.
    return AnyNameReads(data, colon, Lower(last));
  }
  return false;
}

}  // namespace

bool MIMEIdentifier::NoFieldCanBeNamed(const uint8_t* data, uint32_t size) {
  if (size == 0) return false;
  // A DER SEQUENCE at the start, or the object identifier's tag anywhere.
  if ((data[0] == 0x30 && size > 1 && data[1] >= 0x80) || memchr(data, 0x06, size)) return false;
  const uint8_t* end = data + size;
  for (const uint8_t* p = data; (p = static_cast<const uint8_t*>(memchr(p, ':', size_t(end - p)))); ++p) {
    if (ColonMayNameField(data, uint32_t(p - data))) return false;
  }
  return true;
}

// Without a known field name the machine never sees a header: it stops at
// a line that is no field (0), or the input ends (0; with a strength,
// after NotMail), or the scan limit comes, where only a strength's
// decision turns the text away (without one, it is taken: never here).
// The ends differ only in NotMail's clearing of the malformed mark, which
// is then already clear; warnings written to a file are not skipped.
bool MIMEIdentifier::RejectWhole(const uint8_t* data, uint32_t size) {
  if (concluded_ || notMine_ || found_ || tokenizer_->offset() != 0) return false;
  // Below minScanBytes a quoted string or other literal on a header line
  // does not stop the machine, and the name is read past it.
  if (minScanBytes_ != 0) return false;
  if (!identifying_ && scanLimit_ != 0 && uint64_t(scanLimit_) <= uint64_t(size) + 2) return false;
  if (parser_->tap || parser_->tapOnly || (warnings_ && warnings_->logs())) return false;
  if (container_ && !customXml_) {
    uint32_t type = 0, reason = 0;
    if (container_->GetMalformed(&type, &reason) < 0 || type != 0 || reason != 0) return false;
  }
  if (!NoFieldCanBeNamed(data, size)) return false;
  notMine_ = true;
  return true;
}
