#include "decomposer/engines/text/mime/mimeidentify.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "decomposer/core/idecobject.h"
#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/engines/text/mime/mimewarn.h"
#include "decomposer/engines/text/mime/mimewords.h"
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

// Whether the encoded start of 1.2.840.113549 (the DER prefix the machine
// needs before it resumes a header inside DER data) lies in the data: an
// atom holds bytes of the input in their order.
bool HoldsPkcsPrefix(const uint8_t* data, uint32_t size) {
  static const uint8_t kPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7};
  const uint8_t* end = data + size;
  // Its last byte is the rarest in text.
  for (const uint8_t* p = data + 4; p < end && (p = static_cast<const uint8_t*>(memchr(p, 0xF7, size_t(end - p))));
       ++p) {
    if (memcmp(p - 4, kPrefix, 4) == 0) return true;
  }
  return false;
}

// Whether the machine may pass over DER data in the text: it began with a
// DER SEQUENCE, or holds the object identifier's tag. Such data keeps the
// machine going past lines that are no field, as far as a scan limit.
bool MayPassDerData(const uint8_t* data, uint32_t size) {
  return (size > 1 && data[0] == 0x30 && data[1] >= 0x80) || memchr(data, 0x06, size);
}

// The quick look at a colon (ColonFilter::Rules): whatever way the machine
// reads the line before it, the name it collects keeps every byte but
// blanks, line breaks and control bytes (a control byte starts an atom, so
// it may stay too; a break may also begin the line; the tokenizer reads a
// NUL as a space). So a known name ends in the nearest four other bytes
// (its last four, or a name of fewer that they end in), or holds a control
// byte, which no name does.
struct ColonFilter {
  uint8_t name[256];  // 1: a byte the name keeps
  uint8_t lower[256];
  uint8_t blankOrBreak[256];
  uint64_t pairs[256][4];  // by the last byte, a bit per byte before it
  uint64_t keys[64];       // a hash of each name's last four bytes
  uint64_t shortPairs[256][4];  // the last two bytes of the names of two or three bytes
  // By the two raw bytes before a colon (before << 8 | last): both are
  // bytes a name keeps and no name ends in them (lower case).
  uint64_t plainPairs[1024];
  // The same by byte classes (MIMEColonTest's): classPairs[pairClass[before]]
  // bit pairClass[last]; all clear where the names hold more classes than
  // a word has bits.
  static constexpr uint32_t kPairClasses = 64;
  uint8_t pairClass[256] = {};
  uint64_t classPairs[kPairClasses] = {};
  bool pairClassesInUse = false;
  // The longer names by their last four bytes.
  std::unordered_map<uint32_t, std::vector<std::string>> byKey;
  // Every name read backwards from its last byte, one node a byte (0 the
  // root, never a child): next[node * columns + classOf[byte]] is the
  // child (0: no name goes on so), whole[node] says a name begins there.
  // Class 0 is every byte no name holds.
  uint8_t classOf[256] = {};
  uint32_t columns = 1;
  std::vector<uint16_t> next;
  std::vector<uint8_t> whole;
  // 0: a colon right after the byte is settled by it alone (PlainRules or
  // the name tree's first step answers true, nothing noted).
  uint8_t needsTest[256];
  // What the tree's walk does with a byte, one table read: a byte a name
  // keeps gives its class (classOf[lower[byte]]), a blank kTreeBlank,
  // any other byte kTreeStop.
  static constexpr uint8_t kTreeBlank = 0xFE, kTreeStop = 0xFF;
  uint8_t treeStep[256];
  // Every name's last bytes, three or more of them, hashed (TailStep,
  // from the last byte back): a clear bit says no name ends in them.
  static constexpr uint32_t kTailBits = 65536;
  uint64_t tails[kTailBits / 64];

  static uint32_t Hash(uint32_t key) { return (key * 0x9E3779B1u) >> 20; }
  // The hash of a name's last bytes with one more byte before them (lower
  // case), from 0 for none; its top 16 bits pick the bit of tails.
  static uint32_t TailStep(uint32_t hash, uint8_t before) { return (hash ^ before) * 0x9E3779B1u + 0x7F4A7C15u; }

  ColonFilter() : pairs(), keys(), shortPairs(), plainPairs(), tails() {
    for (uint32_t c = 0; c < 256; ++c) {
      name[c] = c == 0 || Blank(uint8_t(c)) || Break(uint8_t(c)) || Control(uint8_t(c)) ? 0 : 1;
      lower[c] = Lower(uint8_t(c));
      blankOrBreak[c] = Blank(uint8_t(c)) || Break(uint8_t(c));
    }
    std::vector<std::string> names;
    for (uint32_t last = 0; last < 256; ++last) {
      for (const std::string& n : mimewords::FieldNamesEndingIn(uint8_t(last))) names.push_back(n);
    }
    for (const std::string& n : names) {
      const auto* b = reinterpret_cast<const uint8_t*>(n.data());
      const size_t k = n.size();
      pairs[b[k - 1]][b[k - 2] >> 6] |= uint64_t(1) << (b[k - 2] & 63);
      if (k < 4) {
        shortPairs[b[k - 1]][b[k - 2] >> 6] |= uint64_t(1) << (b[k - 2] & 63);
      } else {
        const uint32_t key = uint32_t(b[k - 4]) << 24 | uint32_t(b[k - 3]) << 16 | uint32_t(b[k - 2]) << 8 | b[k - 1];
        keys[Hash(key) >> 6] |= uint64_t(1) << (Hash(key) & 63);
        byKey[key].push_back(n);
      }
      uint32_t hash = 0;
      for (size_t i = 1; i <= k; ++i) {
        hash = TailStep(hash, b[k - i]);
        if (i >= 3) tails[hash >> 22] |= uint64_t(1) << ((hash >> 16) & 63);
      }
    }
    BuildNameTree(names);
    // A name-kept byte that ends no name settles a colon after it on the
    // tree's first step.
    for (uint32_t c = 0; c < 256; ++c) needsTest[c] = !(name[c] && next[classOf[lower[c]]] == 0);
    for (uint32_t c = 0; c < 256; ++c) {
      treeStep[c] = name[c] ? classOf[lower[c]] : Blank(uint8_t(c)) ? kTreeBlank : kTreeStop;
    }
    BuildPlainPairs(names);
    BuildClassPairs(names);
  }

  // classPairs from the names, as plainPairs: every byte of one class
  // reads as the same byte in lower case (or as one no name holds), so
  // each pair of classes answers as each pair of its bytes does.
  void BuildClassPairs(const std::vector<std::string>& names) {
    if (columns + 1 > kPairClasses) return;
    for (uint32_t c = 0; c < 256; ++c) pairClass[c] = name[c] ? uint8_t(classOf[lower[c]] + 1) : 0;
    const uint64_t kept = (columns + 1 == 64 ? ~uint64_t(0) : (uint64_t(1) << (columns + 1)) - 1) & ~uint64_t(1);
    for (uint32_t k = 1; k <= columns; ++k) classPairs[k] = kept;
    for (const std::string& n : names) {
      const size_t k = n.size();
      const uint32_t before = classOf[uint8_t(n[k - 2])] + 1u, last = classOf[uint8_t(n[k - 1])] + 1u;
      classPairs[before] &= ~(uint64_t(1) << last);
    }
    pairClassesInUse = true;
  }

  // plainPairs: every pair of bytes a name keeps, less the pairs some name
  // ends in, in either case. Built from the names (a few hundred) rather
  // than by testing all 65,536 pairs: that loop was most of the cost of
  // starting a walk.
  void BuildPlainPairs(const std::vector<std::string>& names) {
    uint64_t keeps[4] = {};
    for (uint32_t c = 0; c < 256; ++c) keeps[c >> 6] |= uint64_t(name[c]) << (c & 63);
    for (uint32_t before = 0; before < 256; ++before) {
      if (name[before]) std::copy(keeps, keeps + 4, plainPairs + before * 4);
    }
    // The raw bytes that read as b in lower case: b itself unless it is an
    // upper-case letter, and its upper case when it is a lower-case one.
    const auto raws = [this](uint8_t b, uint8_t* out) {
      uint32_t n = 0;
      if (lower[b] == b) out[n++] = b;
      if (b >= 'a' && b <= 'z') out[n++] = uint8_t(b - 0x20);
      return n;
    };
    for (const std::string& n : names) {
      const auto* b = reinterpret_cast<const uint8_t*>(n.data());
      const size_t k = n.size();
      uint8_t befores[2], lasts[2];
      const uint32_t nb = raws(b[k - 2], befores), nl = raws(b[k - 1], lasts);
      for (uint32_t i = 0; i < nb; ++i) {
        for (uint32_t j = 0; j < nl; ++j) {
          const uint32_t pair = uint32_t(befores[i]) << 8 | lasts[j];
          plainPairs[pair >> 6] &= ~(uint64_t(1) << (pair & 63));
        }
      }
    }
  }

  void BuildNameTree(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      for (const char c : n) {
        if (classOf[uint8_t(c)] == 0) classOf[uint8_t(c)] = uint8_t(columns++);
      }
    }
    next.assign(columns, 0);
    whole.assign(1, 0);
    for (const std::string& n : names) {
      uint32_t node = 0;
      for (size_t i = n.size(); i > 0; --i) {
        uint16_t& child = next[node * columns + classOf[uint8_t(n[i - 1])]];
        if (child == 0) {
          child = uint16_t(whole.size());
          whole.push_back(0);
          next.resize(next.size() + columns, 0);
        }
        node = next[node * columns + classOf[uint8_t(n[i - 1])]];
      }
      whole[node] = 1;
    }
  }

  // True: no reading of the line names a known field at data[colon]; false:
  // undecided (Rules and ColonMayNameField decide). The line is read back
  // from the colon as the machine may collect the name, for every name at
  // once: blanks left out, every byte a name keeps kept, a line break, a
  // control byte or a NUL either where the line begins or left out (a
  // fold, a NUL read as a space, a control byte starting an atom, which
  // no name holds), the input's start the line's. So a byte a name keeps
  // that no name goes on with settles the colon, and so does the input's
  // start inside a name; a place where the line may begin after a whole
  // name leaves it undecided. The walk ends at the colon before (a byte
  // no name holds), so the walks of a text cover it about once.
  bool NameTreeRules(const uint8_t* data, uint32_t colon) const {
    uint32_t node = 0;
    for (uint32_t at = colon; at > 0; --at) {
      const uint8_t step = treeStep[data[at - 1]];
      if (step < kTreeBlank) {
        node = next[node * columns + step];
        if (node == 0) return true;
      } else if (step == kTreeStop) {
        // A line break, a control byte or a NUL: the name may begin after
        // it. Else it is read as a blank (a fold, a NUL), or it stays in
        // the name (a control byte), where no name has one.
        if (whole[node]) return false;
      }
    }
    return !whole[node];
  }

  // True: no reading of the line names a known field at data[colon];
  // false: ColonMayNameField decides. Nearly every colon follows two bytes
  // a name keeps, and no name ends in them.
  bool PlainRules(const uint8_t* data, uint32_t colon) const {
    if (colon < 2) return false;
    const uint32_t pair = uint32_t(data[colon - 2]) << 8 | data[colon - 1];
    return (plainPairs[pair >> 6] >> (pair & 63)) & 1;
  }

  // The same for the other colons (after PlainRules).
  __attribute__((noinline)) bool Rules(const uint8_t* data, uint32_t colon) const {
    uint8_t got[4];  // nearest first, lower case
    uint32_t n = 0, back = colon;
    while (back > 0 && n < 4) {
      const uint8_t c = data[--back];
      if (name[c]) got[n++] = lower[c];
    }
    if (n < 2) return true;
    if (!((pairs[got[0]][got[1] >> 6] >> (got[1] & 63)) & 1)) return true;
    // A name of two or three bytes ends in them: the full reading decides.
    if ((shortPairs[got[0]][got[1] >> 6] >> (got[1] & 63)) & 1) return false;
    if (n < 4) return true;  // the input begins within every longer name
    const uint32_t key = uint32_t(got[3]) << 24 | uint32_t(got[2]) << 16 | uint32_t(got[1]) << 8 | got[0];
    if (!((keys[Hash(key) >> 6] >> (Hash(key) & 63)) & 1)) return true;
    const auto names = byKey.find(key);
    if (names == byKey.end()) return true;
    // A name whose last four bytes these are must end the bytes a name
    // keeps before the colon whole.
    for (const std::string& s : names->second) {
      uint32_t at = colon, i = uint32_t(s.size());
      while (i > 0 && at > 0) {
        const uint8_t c = data[--at];
        if (!name[c]) continue;
        if (lower[c] != uint8_t(s[i - 1])) break;
        --i;
      }
      if (i == 0) return false;
    }
    return true;
  }
};

const ColonFilter& TheColonFilter() {
  static const ColonFilter filter;
  return filter;
}

// Calls colon(index) for each colon of data[0..size) in order while it
// answers true, and looks for the DER prefix (HoldsPkcsPrefix) on the way:
// false when a colon answered false or the prefix lies in the data.
#if defined(__x86_64__) && defined(__GNUC__)
// The colons and the prefix's last bytes of 64 bytes a step as bit masks
// (AVX2): how far it went; stops early, at q, where colon answered false
// or a prefix ends (*stopped set).
template <typename F>
__attribute__((target("avx2"))) uint32_t EachColon64(const uint8_t* data, uint32_t size, F& colon, bool* stopped) {
  const __m256i mark = _mm256_set1_epi8(':'), tail = _mm256_set1_epi8(char(0xF7));
  uint32_t q = 0;
  for (; q + 64 <= size; q += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + q));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + q + 32));
    const __m256i a = _mm256_cmpeq_epi8(x, mark), b = _mm256_cmpeq_epi8(y, mark);
    const __m256i fx = _mm256_cmpeq_epi8(x, tail), fy = _mm256_cmpeq_epi8(y, tail);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(fx, fy));
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t ends = uint64_t(uint32_t(_mm256_movemask_epi8(fx))) | uint64_t(uint32_t(_mm256_movemask_epi8(fy))) << 32;
    for (; ends != 0; ends &= ends - 1) {
      const uint32_t p = q + uint32_t(std::countr_zero(ends));
      if (p >= 4 && data[p - 4] == 0x2A && data[p - 3] == 0x86 && data[p - 2] == 0x48 && data[p - 1] == 0x86) {
        *stopped = true;
        return q;
      }
    }
    uint64_t hits = uint64_t(uint32_t(_mm256_movemask_epi8(a))) | uint64_t(uint32_t(_mm256_movemask_epi8(b))) << 32;
    for (; hits != 0; hits &= hits - 1) {
      if (!colon(q + uint32_t(std::countr_zero(hits)))) {
        *stopped = true;
        return q;
      }
    }
  }
  return q;
}
#endif

template <typename F>
bool EachColon(const uint8_t* data, uint32_t size, F&& colon) {
  uint32_t q = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (decomposer::DecHasAvx2()) {
    bool stopped = false;
    q = EachColon64(data, size, colon, &stopped);
    if (stopped) return false;
  }
#endif
  // A prefix that ends from q on.
  const uint32_t from = q >= 4 ? q - 4 : 0;
  if (HoldsPkcsPrefix(data + from, size - from)) return false;
#ifdef __SSE2__
  const __m128i mark = _mm_set1_epi8(':');
  for (; q + 16 <= size; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + q));
    for (uint32_t hits = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, mark))); hits != 0; hits &= hits - 1) {
      if (!colon(q + uint32_t(std::countr_zero(hits)))) return false;
    }
  }
#endif
  for (; q < size; ++q) {
    if (data[q] == ':' && !colon(q)) return false;
  }
  return true;
}

// The colons the pair table leaves (ColonFilter::PlainRules): true when
// no reading of the line names a known field there. With want, a colon
// after a line break and blanks is noted in *last.
__attribute__((always_inline)) inline bool OtherColonBody(const ColonFilter& filter, const uint8_t* data,
                                                          uint32_t colon, bool want, uint32_t* last) {
  if (want && colon > 0 && filter.blankOrBreak[data[colon - 1]]) {
    uint32_t at = colon;
    while (at > 0 && Blank(data[at - 1])) --at;
    if (at > 0 && Break(data[at - 1])) *last = colon;
  }
  return filter.NameTreeRules(data, colon) || filter.Rules(data, colon) || !ColonMayNameField(data, colon);
}

// Out of line, which keeps the loop over every colon small.
__attribute__((noinline)) bool OtherColonNamesNoField(const ColonFilter& filter, const uint8_t* data,
                                                      uint32_t colon, bool want, uint32_t* last) {
  return OtherColonBody(filter, data, colon, want, last);
}

}  // namespace

MIMEColonTest::MIMEColonTest() {
  const ColonFilter& filter = TheColonFilter();
  filter_ = &filter;
  classPairs_ = filter.classPairs;
  pairClass_ = filter.pairClass;
  needsTest_ = filter.needsTest;
}

bool MIMEColonTest::PairClassesInUse() const { return static_cast<const ColonFilter*>(filter_)->pairClassesInUse; }

bool MIMEColonTest::Others(const uint8_t* data, uint32_t colon, uint32_t* breakColon) const {
  // Bytes a name keeps right before the colon that no name ends in (read
  // in lower case): the line names no field there and the colon follows
  // no break, as the name tree finds at the same step, noting nothing.
  // The hashed tails are one small table where the tree's nodes are many;
  // a blank, a break or any byte a name does not keep leaves the colon to
  // the full test, as does a hash that collides, and so do tails longer
  // than any name (bytes chosen to collide at every step would otherwise
  // walk a long run of them back from every colon).
  const ColonFilter& filter = *static_cast<const ColonFilter*>(filter_);
  constexpr uint32_t kTailMost = 48;  // more than the longest name
  uint32_t hash = 0;
  for (uint32_t at = colon; at > 0 && colon - at < kTailMost && filter.name[data[at - 1]]; --at) {
    hash = ColonFilter::TailStep(hash, filter.lower[data[at - 1]]);
    if (colon - at >= 2 && !((filter.tails[hash >> 22] >> ((hash >> 16) & 63)) & 1)) return true;
  }
  return OtherColonBody(filter, data, colon, true, breakColon);
}

bool MIMEIdentifier::NoFieldCanBeNamed(const uint8_t* data, uint32_t size, uint32_t* breakColon) {
  if (size == 0) return false;
  // DER data alone names no field: only the message an S/MIME object
  // wraps does, which the machine finds after the prefix (EachColon
  // looks for it).
  const ColonFilter* filter = &TheColonFilter();
  uint32_t last = 0;
  // Taken by value: the loop reads them for every colon. A colon the pair
  // table settles follows a byte a name keeps, never a break or blank: it
  // is no BinHex colon either, and the loop's step stays small.
  const bool none = EachColon(data, size, [&last, data, filter, want = breakColon != nullptr](uint32_t colon) {
    return filter->PlainRules(data, colon) || OtherColonNamesNoField(*filter, data, colon, want, &last);
  });
  if (none && breakColon) *breakColon = last;
  return none;
}

// Without a known field name the machine never sees a header: it stops at
// a line that is no field (0), or the input ends (0; with a strength,
// after NotMail), or the scan limit comes, where only a strength's
// decision turns the text away (without one, it is taken: never here).
// The ends differ only in NotMail's clearing of the malformed mark, which
// is then already clear; warnings written to a file are not skipped.
bool MIMEIdentifier::WholeAnsweredByColons(const uint8_t* data, uint32_t size, bool identifying, uint32_t scanLimit,
                                           uint32_t minScanBytes, bool logs, IDecContainerObjectEx* container,
                                           bool customXml) {
  // Below minScanBytes a quoted string or other literal on a header line
  // does not stop the machine, and the name is read past it.
  if (minScanBytes != 0) return false;
  if (!identifying && scanLimit != 0 && uint64_t(scanLimit) <= uint64_t(size) + 2) return false;
  // Over DER data the machine may go on to the scan limit, where a
  // strength's decision weighs what it counted on the way.
  if (scanLimit != 0 && uint64_t(scanLimit) <= uint64_t(size) + 2 && MayPassDerData(data, size)) return false;
  if (logs) return false;
  if (container && !customXml) {
    uint32_t type = 0, reason = 0;
    if (container->GetMalformed(&type, &reason) < 0 || type != 0 || reason != 0) return false;
  }
  return true;
}

bool MIMEIdentifier::WholeAnsweredByColons(const uint8_t* data, uint32_t size, bool identifying, uint32_t scanLimit,
                                           uint32_t minScanBytes, bool logs, IDecContainerObjectEx* container) {
  // Nearly every container carries no malformed mark: the custom XML
  // part's test (its name, its parent, its first bytes) is left for those
  // that do.
  if (!WholeAnsweredByColons(data, size, identifying, scanLimit, minScanBytes, logs, nullptr, false)) return false;
  if (!container) return true;
  uint32_t type = 0, reason = 0;
  if (container->GetMalformed(&type, &reason) >= 0 && type == 0 && reason == 0) return true;
  return MIMEIsCustomXmlPart(container);
}

// Without a known field name the machine never sees a header: it stops at
// a line that is no field (0), or the input ends (0; with a strength,
// after NotMail), or the scan limit comes, where only a strength's
// decision turns the text away (without one, it is taken: never here).
// The ends differ only in NotMail's clearing of the malformed mark, which
// is then already clear; warnings written to a file are not skipped.
bool MIMEIdentifier::WholeNotMail(const uint8_t* data, uint32_t size, bool identifying, uint32_t scanLimit,
                                  uint32_t minScanBytes, bool logs, IDecContainerObjectEx* container,
                                  bool customXml, uint32_t* breakColon) {
  return WholeAnsweredByColons(data, size, identifying, scanLimit, minScanBytes, logs, container, customXml) &&
         NoFieldCanBeNamed(data, size, breakColon);
}

bool MIMEIdentifier::RejectWhole(const uint8_t* data, uint32_t size) {
  if (concluded_ || notMine_ || found_ || tokenizer_->offset() != 0) return false;
  if (parser_->tap || parser_->tapOnly) return false;
  if (!WholeNotMail(data, size, identifying_, scanLimit_, minScanBytes_, warnings_ && warnings_->logs(), container_,
                    customXml_)) {
    return false;
  }
  notMine_ = true;
  return true;
}
