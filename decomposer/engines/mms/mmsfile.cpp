/*
 * Reads an encoded MMS message front to back and copies its body parts out to files. Open runs
 * through the header fields to the content type and the part count and parses the first part; each
 * NextEntry then parses one more. The reading helpers share one cursor and the ended_ flag, and
 * report errors as negative values. ExtractEntry works from a part's stored offset and length and
 * leaves the cursor alone, so extracting between two NextEntry calls is fine.
 */
#include "decomposer/engines/mms/mmsfile.h"

#include <cstring>

#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace {

constexpr char kQPrefix[] = "=?windows-1252?Q?=";
// The prefix includes the "=" of the first pair, so the text left after it starts with a
// hexadecimal digit.
constexpr size_t kQPrefixLength = 18;

// Other characters count as 0, also the zero that MMSDecodeQ supplies past the end of its text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

// For "61=62?=" the loop decodes 0x61, steps over "=", decodes 0x62 and stops at "?=", which gives
// "ab".
std::string MMSDecodeQ(const std::string& rest) {
  auto at = [&](size_t i) { return i < rest.size() ? rest[i] : '\0'; };
  // The position just past the text counts too: "61" without "?=" gives 0x61 and then a zero byte,
  // which ParseEntry cuts off.
  const size_t n = rest.size() + 1;
  std::string out;
  size_t p = 0;
  while (p < n) {
    out.push_back(char(HexDigit(at(p)) * 16 + HexDigit(at(p + 1))));
    p += 2;
    if (at(p) == '?' && at(p + 1) == '=') break;
    if (at(p) == '=') ++p;
  }
  return out;
}

// An octet inside the accessor's current window is taken straight from its buffer; otherwise
// ReadByte fetches it. A failure sets ended_, which stays set until NextEntry or Close clears it.
bool CMMSFile::Octet(uint8_t* out) {
  const dataSource::DataWindow& w = accessor_->Window();
  if (w.Valid() && w.buffer && cursor_ >= w.start && cursor_ < w.end) {
    *out = w.buffer[cursor_ - w.start];
    ++cursor_;
    return true;
  }
  foundation::Status status;
  if (!accessor_->ReadByte(cursor_, out, &status)) {
    ended_ = true;
    return false;
  }
  ++cursor_;
  return true;
}

// The end of the data ends a text just as a zero octet does: the count so far is returned, and
// only ended_ tells the two apart. Pass null to skip a text.
DECRESULT CMMSFile::ReadTextString(std::string* out) {
  if (out) out->clear();
  DECRESULT count = 0;
  for (;;) {
    uint8_t c = 0;
    if (!Octet(&c) || c == 0) break;
    if (count == int32_t(kTextBuffer - 2)) return DecErr(DECERR_GENERIC);
    if (out) out->push_back(char(c));
    ++count;
  }
  return count;
}

int64_t CMMSFile::ReadUintvar(uint32_t* count) {
  uint64_t value = 0;
  for (uint32_t n = 1;; ++n) {
    if (n == 6) return DecErr(DECERR_MALFORMED);
    uint8_t c = 0;
    if (!Octet(&c)) return DecErr(DECERR_CHILD_EXTRACT);
    // Each octet adds seven bits, and a set high bit means another follows: 0x81 0x00 gives 1 *
    // 128 + 0 = 128. Five octets can hold 35 bits, hence the range check after the loop.
    value = value << 7 | (c & 0x7F);
    if (!(c & 0x80)) {
      if (count) *count = n;
      break;
    }
  }
  // The WSP unsigned integer is 32 bits wide.
  if (value > UINT32_MAX) return DecErr(DECERR_MALFORMED);
  return int64_t(value);
}

// An octet up to 30 is the length itself and 31 announces a uintvar. Anything else belongs to the
// value, so the cursor goes back and 0 is returned; only isLength tells this from a real length of
// 0.
int64_t CMMSFile::ReadValueLength(bool* isLength) {
  *isLength = false;
  uint8_t c = 0;
  if (!Octet(&c)) return DecErr(DECERR_CHILD_EXTRACT);
  if (c <= 30) {
    *isLength = true;
    return c;
  }
  if (c == 31) {
    *isLength = true;
    return ReadUintvar(nullptr);
  }
  --cursor_;
  return 0;
}

DECRESULT CMMSFile::ReadLongInteger() {
  uint8_t n = 0;
  if (!Octet(&n)) return DecErr(DECERR_CHILD_EXTRACT);
  if (n > 30) return DecErr(DECERR_MALFORMED);
  for (uint8_t i = 0; i < n; ++i) {
    uint8_t c;
    if (!Octet(&c)) return DecErr(DECERR_CHILD_EXTRACT);
  }
  return 0;
}

int64_t CMMSFile::ReadEncodedString() {
  bool isLength = false;
  int64_t length = ReadValueLength(&isLength);
  if (length < 0) return DecErr(DECERR_MALFORMED);
  if (!isLength) return ReadTextString(nullptr);
  if (length == 0) return 0;
  uint8_t charset = 0;
  if (!Octet(&charset)) return DecErr(DECERR_CHILD_EXTRACT);
  // The 2 stands for the charset octet and the text's ending zero. With length 7, a one-octet
  // charset and "Hello", 5 remains and matches the count.
  length -= 2;
  if (!(charset & 0x80)) {
    // A Long-integer: its length octet, then that many octets.
    for (uint8_t i = 0; i < charset; ++i) {
      uint8_t c;
      if (!Octet(&c)) return DecErr(DECERR_CHILD_EXTRACT);
      --length;
    }
  }
  const DECRESULT count = ReadTextString(nullptr);
  if (count < 0) return count;
  if (length != 0 && count != length) return DecErr(DECERR_MALFORMED);
  return count;
}

DECRESULT CMMSFile::Open(const char* path, uint64_t dataSize) {
  // Resets the cursor and the part list, so the same object can open another message.
  Close();
  accessor_ = std::make_unique<dataSource::DataAccessor>(path, dataSource::kByteOrderBigEndian);
  if (!accessor_->GetStatus().IsOK()) {
    accessor_.reset();
    return DecErr(DECERR_CONTAINER_OPEN);
  }
  dataSize_ = dataSize;
  return ParseHeaders();
}

// Skips each field by the shape of its value until 0x84, the content type, which ends the header
// because the body follows it. Running out of data before that is an error.
DECRESULT CMMSFile::ParseHeaders() {
  for (;;) {
    uint8_t field = 0;
    if (!Octet(&field)) return DecErr(DECERR_CHILD_EXTRACT);
    if (field < 0x81 || field > 0x98) return DecErr(DECERR_MALFORMED);
    uint8_t octet = 0;
    switch (field) {
      case 0x81: case 0x82: case 0x93: case 0x96: case 0x97: {
        const int64_t rc = ReadEncodedString();
        if (rc < 0) return DECRESULT(rc);
        break;
      }
      case 0x83: case 0x8B: case 0x98:
        ReadTextString(nullptr);
        break;
      case 0x84:
        return ParseContentType();
      case 0x85: case 0x8E: {
        const DECRESULT rc = ReadLongInteger();
        if (rc < 0) return rc;
        break;
      }
      case 0x87: case 0x88: {
        bool isLength = false;
        const int64_t length = ReadValueLength(&isLength);
        if (length < 0) return DECRESULT(length);
        // Zero means either an empty value or an octet that is no length at all; both are refused.
        if (length == 0) return DecErr(DECERR_CHILD_EXTRACT);
        if (!Octet(&octet)) return DecErr(DECERR_CHILD_EXTRACT);
        const DECRESULT rc = ReadLongInteger();
        if (rc < 0) return rc;
        break;
      }
      case 0x89: {
        bool isLength = false;
        const int64_t length = ReadValueLength(&isLength);
        if (length < 0) return DECRESULT(length);
        if (!Octet(&octet)) return DecErr(DECERR_CHILD_EXTRACT);
        if (octet == 0x80) ReadEncodedString();
        break;
      }
      case 0x8C:
        if (!Octet(&octet)) return DecErr(DECERR_CHILD_EXTRACT);
        if (octet != 0x84 && octet != 0x80) return DecErr(DECERR_MALFORMED);
        break;
      default:  // one-octet values: 0x86, 0x8A, 0x8D, 0x8F..0x92, 0x94, 0x95
        if (!Octet(&octet)) return DecErr(DECERR_CHILD_EXTRACT);
        break;
    }
    // Catches a text cut off by the end of the data, which ReadTextString returns as an ordinary
    // count.
    if (ended_) return DecErr(DECERR_CHILD_EXTRACT);
  }
}

DECRESULT CMMSFile::ParseContentType() {
  if (!Octet(&contentType_)) return DecErr(DECERR_CHILD_EXTRACT);
  if (contentType_ != 0xA3) {
    // The octet already read begins the value length of the long form, so it is read again as
    // such.
    --cursor_;
    bool isLength = false;
    const int64_t length = ReadValueLength(&isLength);
    if (length < 0) return DECRESULT(length);
    if (!Octet(&contentType_)) return DecErr(DECERR_CHILD_EXTRACT);
    if (contentType_ != 0xB3) return DecErr(DECERR_UNSUPPORTED_METHOD);
    for (int i = 0; i < 2; ++i) {
      uint8_t parameter = 0;
      if (!Octet(&parameter)) return DecErr(DECERR_CHILD_EXTRACT);
      if (parameter != 0x89 && parameter != 0x8A) return DecErr(DECERR_MALFORMED);
      const DECRESULT rc = ReadTextString(nullptr);
      if (rc < 0) return rc;
    }
  }
  if (!Octet(&entryCount_)) return DecErr(DECERR_CHILD_EXTRACT);
  // A message without parts opens successfully, and FirstEntry then returns null.
  if (entryCount_ == 0) return 0;
  index_ = 0;
  // Whatever stops the first part makes the whole message malformed, whereas a failure in a later
  // part only ends the walk.
  return ParseEntry() != 0 ? DecErr(DECERR_MALFORMED) : 0;
}

DECRESULT CMMSFile::ParseEntry() {
  if (size_t(index_) >= entries_.size()) entries_.resize(index_ + 1);
  entries_[index_] = std::make_unique<CMMSEntry>();
  CMMSEntry& entry = *entries_[index_];
  const uint64_t start = cursor_;
  uint32_t n1 = 0, n2 = 0;
  const int64_t headers = ReadUintvar(&n1);
  if (headers < 0) return DECRESULT(headers);
  const int64_t data = ReadUintvar(&n2);
  if (data < 0) return DECRESULT(data);
  // The part's data must lie inside the message.
  const uint64_t offset = start + n1 + n2 + uint64_t(headers);
  // With the part at 100, a header length of 32 in one octet and a data length of 128 in two, the
  // data starts at 100 + 1 + 2 + 32 = 135 and ends at 263, which may not exceed dataSize_.
  if (offset > UINT32_MAX || offset + uint64_t(data) > dataSize_) return DecErr(DECERR_MALFORMED);
  entry.offset = uint32_t(offset);
  entry.length = uint32_t(data);

  uint8_t type = 0;
  if (!Octet(&type)) return DecErr(DECERR_CHILD_EXTRACT);
  // The content type is a text, a value with a length before it, or a single octet from 0x80 up
  // that needs no more reading. In the first two cases the octet is part of what follows and is
  // put back.
  if (type >= 0x20 && type < 0x80) {
    --cursor_;
    ReadTextString(nullptr);
  } else if (type < 0x20) {
    --cursor_;
    bool isLength = false;
    const int64_t length = ReadValueLength(&isLength);
    if (length < 0) return DECRESULT(length);
    if (length >= 1) {
      uint8_t media = 0;
      if (!Octet(&media)) return DecErr(DECERR_CHILD_EXTRACT);
      int64_t left = length - 1;
      if (media < 0x80) {
        --cursor_;
        const DECRESULT count = ReadTextString(nullptr);
        if (count < 0) return count;
        // The text and its ending zero are already consumed: of length 12, "text/plain" uses 11
        // and leaves 1 octet of parameters to skip.
        left = length - count - 1;
      }
      for (int64_t i = 0; i < left; ++i) {
        uint8_t c;
        if (!Octet(&c)) return DecErr(DECERR_CHILD_EXTRACT);
      }
    }
  }

  // Reads part headers only as far as the name in 0x8E, since NextEntry jumps to the end of the
  // data anyway. A part without that header is an error.
  for (;;) {
    uint8_t field = 0;
    if (!Octet(&field)) return DecErr(DECERR_CHILD_EXTRACT);
    if (field == 0x8E) {
      std::string text;
      const DECRESULT rc = ReadTextString(&text);
      if (rc < 0) {
        entry.extract = 0;
        return rc;
      }
      if (text.compare(0, kQPrefixLength, kQPrefix) == 0) text = MMSDecodeQ(text.substr(kQPrefixLength));
      text.resize(strnlen(text.c_str(), kTextBuffer - 1));
      entry.name = text;
      return 0;
    }
    if (field == 0xB0 || field == 0xC0) {
      const DECRESULT rc = ReadTextString(nullptr);
      if (rc < 0) return rc;
      continue;
    }
    // 0x43 is the letter "C" of a header name written out as text, so it is put back before the
    // name is read.
    if (field == 0x43) {
      --cursor_;
      std::string name;
      DECRESULT rc = ReadTextString(&name);
      if (rc < 0) return rc;
      if (name != "Content-ID") return DecErr(DECERR_MALFORMED);
      rc = ReadTextString(nullptr);
      if (rc < 0) return rc;
      continue;
    }
    return DecErr(DECERR_GENERIC);
  }
}

// Open has already parsed this part. Walking again parses the later ones anew and replaces their
// entries, so pointers to those from an earlier walk become invalid.
CMMSEntry* CMMSFile::FirstEntry() {
  index_ = 0;
  return entries_.empty() ? nullptr : entries_[0].get();
}

CMMSEntry* CMMSFile::NextEntry() {
  if (index_ < int32_t(entryCount_) - 1 && size_t(index_) < entries_.size() && entries_[index_]) {
    const CMMSEntry& current = *entries_[index_];
    // The next part starts where this one's data ends, wherever header parsing stopped.
    cursor_ = uint64_t(current.offset) + current.length;
    ended_ = false;
    ++index_;
    if (ParseEntry() < 0) return nullptr;
    return entries_[index_].get();
  }
  ++index_;
  return nullptr;
}

DECRESULT CMMSFile::ExtractEntry(const CMMSEntry& entry, const char* path) {
  if (!accessor_) return DecErr(DECERR_CHILD_EXTRACT);
  // Checked before the output is opened, so a part over the limit creates no file.
  if (DecSizeLimitExceeded(globals_, entry.length)) return DecErr(DECERR_CHILD_SIZE_LIMIT);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBlock]);
  DecStream out(dec_fopen(path, "wb"));
  // A part whose file cannot be opened is an error, never an empty child.
  if (!out) return DecErr(DECERR_TEMPFILE_OPEN);
  uint64_t at = entry.offset;
  uint32_t left = entry.length;
  while (left) {
    if (DecAbortTaken(globals_, DecAbortRule::kAnyLeft)) return DecErr(DECERR_USER_CANCEL);
    // A part of 70000 bytes goes out as 32768, 32768 and 4464; an empty part skips the loop and
    // leaves an empty file.
    const uint32_t n = left < kCopyBlock ? left : kCopyBlock;
    uint32_t copied = 0;
    const foundation::Status status = accessor_->Read(at, buffer.get(), n, &copied);
    if (!status.IsOK() || copied != n) return DecErr(DECERR_CHILD_EXTRACT);
    if (dec_fwrite(buffer.get(), n, 1, out.get()) != 1) return DecErr(DECERR_CHILD_EXTRACT);
    at += n;
    left -= n;
  }
  // Buffered output may fail only when it is closed, so that result counts too.
  return DecCloseStream(out) ? 0 : DecErr(DECERR_CONTAINER_CLOSE);
}

// Frees the entries, so pointers from FirstEntry and NextEntry must not be used afterwards.
void CMMSFile::Close() {
  accessor_.reset();
  entries_.clear();
  index_ = 0;
  entryCount_ = 0;
  contentType_ = 0;
  cursor_ = 0;
  ended_ = false;
}
