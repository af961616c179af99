#include "decomposer/engines/text/mimeidentify.h"

#include <algorithm>
#include <cstring>

#include "decomposer/core/idecobject.h"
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
    : container_(container), identifying_(options.strength != 0), customXml_(customXml) {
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
