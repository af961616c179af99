/*
 * Turns the records of a ".tok" file back into message parts, layout pieces and header edits.
 * FirstPart and FirstForRewrite rewind the file and reset their own state; NextPart and
 * NextForRewrite then read on until one result is complete. Both readings share one buffer and
 * position, so mixing their calls would make each miss records, whereas RewriteHeaders puts the
 * position back when it is done. Name texts are gathered in NameLists on the way and decoded by
 * Describe when a result is returned.
 */
#include "decomposer/engines/text/mime/mimetokparts.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/io/deccalls.h"

namespace mimetok {

namespace {

constexpr size_t kTokReadBlock = 65536;
constexpr uint32_t kTokNameCountLimit = 66559;
constexpr uint32_t kRecContentType = 36;
constexpr uint32_t kRecDisposition = 37;
constexpr uint32_t kRecTransferEncoding = 39;
constexpr uint32_t kRecAttachment = 52;
constexpr uint32_t kRecFilename = 53;
constexpr uint32_t kRecName = 126;
constexpr uint32_t kTypeMultipart = 81;
constexpr uint32_t kFlagSectionMark = 0x20000000u;

uint32_t TokWordAt(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::string TokDefaultName(uint32_t headerStart) {
  char text[32];
  snprintf(text, sizeof text, "Unknown%08X.data", headerStart);
  return text;
}

}  // namespace

// The tests run from the highest bit down, so the highest one set decides: 0x820 gives 29, 0x60
// gives 46, and flags with none of these bits give 51.
uint32_t EncodingOfFlags(uint32_t flags) {
  if (flags & 0x800) return 29;
  if (flags & 0x400) return 50;
  if (flags & 0x200) return 49;
  if (flags & 0x100) return 48;
  if (flags & 0x80) return 47;
  if (flags & 0x40) return 46;
  if (flags & 0x20) return 45;
  return 51;
}

// The sections of one name parameter: the first text of each section
// number, bounded by the bytes a name may have.
struct MIMETokenParts::NameList {
  // Ordered by section number, so Join puts the sections in sequence even when their records came
  // in another order.
  std::map<uint32_t, std::string> sections;
  uint64_t bytes = 0;
  bool encoded = false;
  bool Empty() const { return bytes == 0; }
  std::string Join() const {
    std::string out;
    for (const auto& [number, text] : sections) out += text;
    return out;
  }
};

MIMETokenParts::MIMETokenParts(std::string tokPath) : path_(std::move(tokPath)) {}

MIMETokenParts::~MIMETokenParts() {
  if (tok_) dec_fclose(tok_);
}

bool MIMETokenParts::Open() {
  if (tok_) return true;
  if (path_.empty()) return false;
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[kTokReadBlock]);
    if (!buffer_) return false;
  }
  tok_ = dec_fopen(path_.c_str(), "rb");
  return tok_ != nullptr;
}

// Moves the reading position, keeping position_ as the file offset of buffer_[at_]. The end of the
// block counts as inside: at_ then equals size_, and the next read refills from the file, which
// already stands there. With a block read from offset 65536, a seek to 65552 only sets at_ to 16.
bool MIMETokenParts::Seek(uint64_t position) {
  if (!tok_) return false;
  // Inside the buffered block: no file seek.
  const uint64_t blockStart = position_ - at_;
  if (position >= blockStart && position <= blockStart + size_) {
    at_ = size_t(position - blockStart);
    position_ = position;
    return true;
  }
  if (dec_fseek64(tok_, int64_t(position), SEEK_SET) != 0) return false;
  at_ = size_ = 0;
  position_ = position;
  return true;
}

bool MIMETokenParts::ReadBytes(void* to, size_t count) {
  uint8_t* out = static_cast<uint8_t*>(to);
  while (count > 0) {
    if (at_ == size_) {
      size_ = dec_fread(buffer_.get(), 1, kTokReadBlock, tok_);
      at_ = 0;
      if (size_ == 0) return false;
    }
    size_t n = std::min(count, size_ - at_);
    memcpy(out, buffer_.get() + at_, n);
    at_ += n;
    position_ += n;
    out += n;
    count -= n;
  }
  return true;
}

bool MIMETokenParts::SkipBytes(uint64_t count) {
  if (count <= size_ - at_) {
    at_ += size_t(count);
    position_ += count;
    return true;
  }
  return Seek(position_ + count);
}

// Reads one record as four little-endian words. A record that lies whole in the buffer is decoded
// in place; one that straddles two blocks is put together in raw first. A record cut short by the
// end of the file returns 0, as the end itself does, and only a stream error gives -1.
int32_t MIMETokenParts::Read(Record* record) {
  if (at_ == size_) {
    size_ = dec_fread(buffer_.get(), 1, kTokReadBlock, tok_);
    at_ = 0;
    if (size_ == 0) return dec_ferror(tok_) ? -1 : 0;
  }
  uint8_t raw[kRecordSize];
  const uint8_t* at = buffer_.get() + at_;
  if (size_ - at_ >= kRecordSize) {
    at_ += kRecordSize;
    position_ += kRecordSize;
  } else {
    if (!ReadBytes(raw, kRecordSize)) return dec_ferror(tok_) ? -1 : 0;
    at = raw;
  }
  record->code = TokWordAt(at);
  record->start = TokWordAt(at + 4);
  record->third = TokWordAt(at + 8);
  record->flags = TokWordAt(at + 12);
  return 1;
}

// Consumes what follows a name record: a 4-byte count and that many bytes of text. Every name
// record must come through here, even with keep false, or its text would be read as the next
// records. Returns 1, -1 on a read failure or a count over the limit, and -6 when memory runs out.
int32_t MIMETokenParts::ReadName(NameList* list, const Record& record, bool keep) {
  uint8_t word[4];
  if (!ReadBytes(word, 4)) return -1;
  const uint32_t count = TokWordAt(word);
  list->encoded = (record.flags & kFlagSectionMark) != 0;
  if (count == 0) return 1;
  if (count > kTokNameCountLimit) return -1;
  // Names stop at the bytes the stream keeps of one; a section number seen
  // again keeps its first text.
  if (!keep || list->bytes >= kNameStringLimit || list->sections.count(record.third)) {
    return SkipBytes(count) ? 1 : -1;
  }
  std::string text;
  try {
    text.resize(count);
  } catch (const std::bad_alloc&) {
    return -6;
  }
  if (!ReadBytes(text.data(), count)) return -1;
  text.resize(strnlen(text.data(), count));
  if (text.empty()) return 1;
  // The limit is tested before a text is read, so the last text kept may carry the total past it;
  // TokDecodeNameValue cuts the decoded name.
  list->bytes += text.size();
  list->sections.emplace(record.third, std::move(text));
  return 1;
}

namespace {

// Encoded words, then an RFC 2231 value when the parameter carried a
// section mark; *charset is set by either when it names one.
std::string TokDecodeNameValue(const std::string& text, bool encoded, uint32_t headerStart, uint32_t* charset) {
  uint32_t cs = 0;
  bool seen = false;
  // A value such as "utf-8'en'a%20b" holds no encoded word and passes through unchanged; with
  // encoded set, DecodeExtendedValue then makes it "a b" with charset 10. If that call finds no
  // two quotes, out keeps the text from this step.
  std::string out = mimewords::DecodeEncodedWords(text, &cs, &seen, TokDefaultName(headerStart));
  if (seen) *charset = cs;
  if (encoded) {
    std::string value;
    if (mimewords::DecodeExtendedValue(out, &value, &cs)) {
      out = std::move(value);
      *charset = cs;
    }
  }
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  if (out.size() > kNameStringLimit) out.resize(kNameStringLimit);
  return out;
}

}  // namespace

// Makes both names of a result. *name prefers the name parameter and falls back to the filename
// one; *name2 takes only the filename one. Either becomes the default name when there is no text
// or it decodes to nothing. *charset belongs to *name; the charset of *name2 is dropped.
int32_t MIMETokenParts::Describe(NameList* names, NameList* files, uint32_t headerStart, std::string* name,
                                 std::string* name2, uint32_t* charset) {
  try {
    *charset = 0;
    uint32_t unused = 0;
    *name2 = files->Empty() ? TokDefaultName(headerStart)
                            : TokDecodeNameValue(files->Join(), files->encoded, headerStart, &unused);
    const NameList* from = !names->Empty() ? names : files;
    *name = from->Empty() ? TokDefaultName(headerStart)
                          : TokDecodeNameValue(from->Join(), from->encoded, headerStart, charset);
    if (name->empty()) *name = TokDefaultName(headerStart);
    if (name2->empty()) *name2 = TokDefaultName(headerStart);
  } catch (const std::bad_alloc&) {
    return -6;
  }
  return 1;
}

int32_t MIMETokenParts::FirstPart(TokPart* part) {
  if (!Open()) return -1;
  done_ = false;
  headerStart_ = 0;
  hasDelimiter_ = false;
  inField_ = false;
  previous_ = 0;
  contentType_ = -1;
  attachment_ = false;
  inDigest_ = false;
  firstMark_ = true;
  if (!Seek(0)) return -1;
  return NextPart(part);
}

// Runs a state machine over the records: the first record outside a field opens one, and
// kRecFieldEnd closes it. Delimiter and header records update the part's state, and the end of a
// field that kRecBodyStart opened completes the part. The members carry that state between calls,
// while names, files and body start afresh.
int32_t MIMETokenParts::NextPart(TokPart* part) {
  if (!tok_) return -1;
  if (done_) return 0;
  NameList names, files;
  bool pending = false;
  TokPart body;
  Record record;
  for (;;) {
    int32_t r = Read(&record);
    if (r == 0) {
      done_ = true;
      return 0;
    }
    if (r < 0) return -1;
    const uint32_t code = record.code;
    if (code == kRecDelimiter) {
      attachment_ = false;
      contentType_ = -1;
      inDigest_ = record.third == kDelimiterOfDigest;
      headerStart_ = record.start;
      hasDelimiter_ = true;
      // Read has moved past the record, so its own offset is one record back; RewriteHeaders seeks
      // there.
      delimiterRecord_ = position_ - kRecordSize;
      // A part's names are its own header block's.
      names = NameList();
      files = NameList();
    } else if (code == kRecName || code == kRecFilename) {
      if ((r = ReadName(code == kRecName ? &names : &files, record, true)) != 1) return r;
    } else if (previous_ == kRecDisposition) {
      if (code == kRecAttachment) attachment_ = true;
    } else if (previous_ == kRecContentType) {
      contentType_ = int32_t(code);
    }
    // The next record is judged by this one: only the record right after kRecContentType gives the
    // type word, so a "plain" that follows "text" leaves contentType_ alone.
    previous_ = code;
    if (!inField_) {
      inField_ = code != kRecFieldEnd;
      if (code == kRecBodyStart) {
        pending = true;
        body = TokPart();
        body.encoding = EncodingOfFlags(record.flags);
        body.start = record.start;
      }
      continue;
    }
    if (code != kRecFieldEnd) continue;
    inField_ = false;
    if (!pending) continue;
    pending = false;
    // The end is inclusive: a body from 200 whose field ends at 350 gets end 349, and one whose
    // field ends at 200 gets 199, an empty body that is still returned.
    body.end = int64_t(record.start) - 1;
    if (body.end < int64_t(body.start) - 1) continue;
    // A multipart part's own body is the preamble of its parts, which are
    // described one by one.
    if (contentType_ == int32_t(kTypeMultipart)) continue;
    body.headerStart = headerStart_;
    body.hasDelimiter = hasDelimiter_;
    body.delimiterRecord = delimiterRecord_;
    body.contentType = contentType_;
    body.digestDefault = inDigest_ && contentType_ == -1;
    body.attachment = attachment_;
    body.partKind = firstMark_ ? 1 : 0;
    firstMark_ = false;
    if ((r = Describe(&names, &files, headerStart_, &body.name, &body.name2, &body.charset)) != 1) return r;
    *part = std::move(body);
    return 1;
  }
}

int32_t MIMETokenParts::FirstForRewrite(TokLayout* piece) {
  if (!Open()) return 100;
  if (!Seek(0)) return 100;
  layoutOpen_ = layoutField_ = layoutHold_ = blockNamed_ = false;
  layout_ = TokLayout();
  return NextForRewrite(piece);
}

// Returns the next piece of the layout. layoutField_ says that a field is open, layoutOpen_ that
// layout_ describes a piece not yet returned, and layoutHold_ that a delimiter's piece must run on
// over the field ends of its header lines. A piece still open at the end of the file is not
// returned.
int32_t MIMETokenParts::NextForRewrite(TokLayout* piece) {
  if (!tok_) return 100;
  NameList names, files;
  bool named = false;  // this call read name records
  uint32_t headerStart = 0;
  Record record;
  for (;;) {
    int32_t r = Read(&record);
    if (r == 0) return 3;
    if (r < 0) return 100;
    const uint32_t code = record.code;
    if (code == kRecName || code == kRecFilename) {
      r = ReadName(code == kRecName ? &names : &files, record, true);
      if (r != 1) return r == -6 ? 101 : 100;
      named = true;
    }
    if (!layoutField_) {
      layoutField_ = code != kRecFieldEnd;
      bool opened = true;
      switch (code) {
        case kRecBlockEnd:
          layout_.kind = 1002;
          break;
        case kRecPreamble:
          layout_.kind = 1001;
          layout_.start = record.start;
          break;
        case kRecDelimiter:
          layout_.kind = 1002;
          layout_.start = headerStart = record.start;
          layoutHold_ = true;
          break;
        case kRecBodyStart:
          layout_.kind = 1003;
          layout_.start = record.start;
          break;
        default:
          opened = false;
          break;
      }
      if (opened) layoutOpen_ = true;
      if (opened || layoutOpen_) layout_.encoding = EncodingOfFlags(record.flags);
      if (code != kRecFieldEnd) continue;
    }
    if (layoutHold_) {
      // A delimiter's field runs to the end of its header block; a closing
      // delimiter has none, and the next delimiter opens anew.
      if (code == kRecDelimiter) {
        layout_.kind = 1002;
        layout_.start = headerStart = record.start;
        layout_.encoding = EncodingOfFlags(record.flags);
        continue;
      }
      // The hold ends here, but the piece is returned at the field end that follows, which gives
      // its last byte.
      if (code == kRecBlockEnd) layoutHold_ = false;
      if (code != kRecEnd) continue;
      layoutHold_ = false;
    } else if (code != kRecFieldEnd) {
      continue;
    }
    layoutField_ = false;
    // A piece needs at least one byte: with start 120, a closing record at 120 returns nothing and
    // leaves the piece open, whereas NextPart does return an empty body.
    if (!layoutOpen_ || record.start <= layout_.start) continue;
    layoutOpen_ = false;
    TokLayout out = layout_;
    out.end = int64_t(record.start) - 1;
    if ((r = Describe(&names, &files, headerStart, &out.name, &out.name2, &out.charset)) != 1) return 101;
    // A body carries the names its header block gave, read with that
    // block's piece.
    if (out.kind == 1002) {
      blockNamed_ = named;
      blockName_ = out.name;
      blockName2_ = out.name2;
      blockCharset_ = out.charset;
    } else if (out.kind == 1003 && !named && blockNamed_) {
      out.name = blockName_;
      out.name2 = blockName2_;
      out.charset = blockCharset_;
      // The names are handed over once; a second body before the next header block doesn't get
      // them.
      blockNamed_ = false;
    }
    *piece = std::move(out);
    layout_.start = record.start;  // a header block without delimiter starts where the last piece ended
    return 0;
  }
}

// Collects edits from the part's delimiter record, or from the start of the file without one, to
// the end of the header block. It leaves the state of NextPart alone and restores the position, so
// it can be called between two NextPart calls. Edits found before a read failure stay in *edits.
int32_t MIMETokenParts::RewriteHeaders(const TokPart& part, const std::string* newName, const std::string* newType,
                                       const std::string& eol, std::vector<TokHeaderEdit>* edits) {
  if (!Open()) return -1;
  const uint64_t saved = position_;
  if (!Seek(part.hasDelimiter ? part.delimiterRecord : 0)) return -1;
  uint32_t pendingField = 0, fieldStart = 0;
  bool nameSeen = false, haveEncoding = false;
  uint32_t nameKey = 0, nameStart = 0, nameEnd = 0;
  int32_t result = 1;
  Record record;
  for (bool more = true; more;) {
    int32_t r = Read(&record);
    if (r <= 0) {
      result = r;
      if (r == 0) result = 1;
      break;
    }
    switch (record.code) {
      case kRecName:
      case kRecFilename: {
        NameList skipped;
        if (ReadName(&skipped, record, false) != 1) {
          result = -1;
          more = false;
          break;
        }
        // The first name record of a field fixes the start, while each kRecNameEnd moves the end,
        // so one edit spans all the sections of a split name.
        if (!nameSeen) {
          nameSeen = true;
          nameKey = record.code;
          nameStart = record.start;
          nameEnd = record.start;
        }
        break;
      }
      case kRecNameEnd:
        if (nameSeen) nameEnd = record.start;
        break;
      case kRecContentType:
      case kRecDisposition:
      case kRecTransferEncoding:
        pendingField = record.code;
        fieldStart = record.start;
        nameSeen = false;
        break;
      case kRecFieldEnd: {
        // The closing record starts one past the field: a field from 100 with its end record at
        // 140 is edited as 100 to 139.
        const uint32_t fieldEnd = record.start > fieldStart ? record.start - 1 : fieldStart;
        if (pendingField == kRecContentType && newType && !newType->empty()) {
          TokHeaderEdit edit{fieldStart, fieldEnd, "Content-Type: " + *newType, nullptr};
          if (nameSeen) {
            edit.text += ";" + eol + "\t";
            edit.nameKey = "name";  // the caller appends the quoted name
          }
          edits->push_back(std::move(edit));
        } else if ((pendingField == kRecContentType || pendingField == kRecDisposition) && newName && nameSeen &&
                   nameEnd >= nameStart) {
          // Content-Type comes here only when no new type is given, since the edit above already
          // replaces the whole field, name included.
          edits->push_back(TokHeaderEdit{nameStart, nameEnd, std::string(), nameKey == kRecName ? "name" : "filename"});
        } else if (pendingField == kRecTransferEncoding) {
          edits->push_back(TokHeaderEdit{fieldStart, fieldEnd, "Content-Transfer-Encoding: base64", nullptr});
          haveEncoding = true;
        }
        pendingField = 0;
        nameSeen = false;
        break;
      }
      case kRecBlockEnd:
        // The field goes in right before the empty line.
        if (!haveEncoding) {
          // With the empty line at 500 the edit runs from 500 to 499, which replaces no bytes.
          edits->push_back(TokHeaderEdit{record.start, record.start - 1, "Content-Transfer-Encoding: base64" + eol,
                                         nullptr});
        }
        more = false;
        break;
      default:
        break;
    }
  }
  if (!Seek(saved)) result = -1;
  return result;
}

}  // namespace mimetok
