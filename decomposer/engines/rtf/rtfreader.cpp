/*
 * Scans RTF text for embedded objects and encapsulated HTML, and decodes their hexadecimal or
 * binary data into files. Open comes first and leaves the position behind the document's start;
 * FirstObject and NextObject then fill an RTFObjectInfo, from which GetObjectName and
 * ExtractObject work. These methods share one cursor: the source position, the brace depth and the
 * count of raw bytes left from a \bin. Decoding moves it, so a method that returns to an object
 * sets all three again from the info. ReadData is the one decoder beneath naming, skipping and
 * extraction.
 */
#include "decomposer/engines/rtf/rtfreader.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "decomposer/engines/rtf/rtftext.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace rtfengine {

namespace {

// The first four bytes of a header that follows an object's data must equal this for the header to
// count as another object.
constexpr uint32_t kOleChained = 0x501;
// Cancellation and the size limit are checked once per piece of this size.
constexpr size_t kCopyPiece = 1024;
// Brace offsets kept while scanning; deeper groups fall back to the
// step-back length of "htmltag".
constexpr size_t kMaxBraces = 4096;

// Accented Latin-1 letters count as part of a control word; 215 and 247, the multiplication and
// division signs, do not.
bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 170 || c == 181 || c == 186 ||
         (c >= 192 && c <= 214) || (c >= 216 && c <= 246) || c >= 248;
}

// The upper range ends at 222 because 223, the sharp s, has no capital 32 places below it.
uint8_t Lower(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) return uint8_t(c + 32);
  return c;
}

bool IsWhite(uint8_t c) { return (c >= 9 && c <= 13) || c == 32 || c == 160; }

// Any other byte yields 0 and still takes a digit's place, so "G1" decodes to 01.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Each byte's part in object data: its digit value (any other byte counts
// as 0, as in HexValue), white space, or a byte that ends a fast run.
constexpr uint8_t kWhiteByte = 0x40;
// Digit values end at 15, so neither marker can be mistaken for one.
constexpr uint8_t kStopByte = 0x80;
// A table built at compile time for the fast path of ReadData. It has to agree with HexValue and
// IsWhite, which the slow path uses, or the same data would decode differently depending on where
// a read window ends.
struct DataByteClasses {
  uint8_t of[256];
  constexpr DataByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      of[c] = uint8_t(HexValueAt(uint8_t(c)));
      if ((c >= 9 && c <= 13) || c == 32 || c == 160) of[c] = kWhiteByte;
    }
    of[uint8_t('\\')] = of[uint8_t('{')] = of[uint8_t('}')] = kStopByte;
  }
  static constexpr int HexValueAt(uint8_t c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
  }
};
constexpr DataByteClasses kDataBytes;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Expects a to be zero or more. An overflow gives INT64_MAX, an offset ReadSourceAt refuses, so a
// huge skip ends the scan instead of wrapping backwards.
int64_t SaturatingAdd(int64_t a, uint64_t b) {
  return b > uint64_t(INT64_MAX - a) ? INT64_MAX : a + int64_t(b);
}

// Only the first text is lowered, so b must be given in lower case.
bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(uint8_t(a[i])) != uint8_t(b[i])) return false;
  }
  return true;
}

}  // namespace

RTFDocumentReader::~RTFDocumentReader() = default;

// Reads one byte without moving the cursor, from the accessor's window when the byte is there.
// False covers the end of the source and offsets out of range.
bool RTFDocumentReader::ReadSourceAt(int64_t offset, uint8_t* byte) {
  if (!accessor_ || offset < 0 || offset == INT64_MAX) return false;
  if (accessor_->PeekByte(uint64_t(offset), byte)) return true;
  // The reason of a failed read is not needed here: no status is built.
  return accessor_->ReadByte(uint64_t(offset), byte, nullptr);
}

bool RTFDocumentReader::ReadSourceByte(uint8_t* byte) {
  if (!ReadSourceAt(position_, byte)) return false;
  ++position_;
  return true;
}

// Looks at five bytes, which the caller must have; case is ignored in the letters.
bool RTFDocumentReader::StartsDocument(const uint8_t* head) {
  return head[0] == '{' && head[1] == '\\' && Lower(head[2]) == 'r' && Lower(head[3]) == 't' && Lower(head[4]) == 'f';
}

DECRESULT RTFDocumentReader::Open(const char* path) {
  if (!path) return DecErr(DECERR_CONTAINER_OPEN);
  // Most files the engine is offered are other text: their first bytes are
  // read straight from the stream, and only a document gets the data source
  // built over it, which takes the same stream.
  DecFile stream = dec_fopen(path, "rb");
  if (!stream) return DecErr(DECERR_CONTAINER_OPEN);
  uint8_t head[8];
  // A file shorter than eight bytes is refused like one with another beginning, with 1 rather than
  // an error, and the stream is closed here because no accessor has taken it.
  if (dec_fread(head, 1, sizeof head, stream) != sizeof head || !StartsDocument(head)) {
    dec_fclose(stream);
    return 1;
  }
  accessor_ = std::make_unique<dataSource::DataAccessor>(path, stream, dataSource::kByteOrderLittleEndian);
  if (!accessor_->GetStatus().IsOK()) {
    accessor_.reset();
    return DecErr(DECERR_CONTAINER_OPEN);
  }
  // Five bytes are "{\rtf" and the sixth is normally the version digit. With the opening brace
  // already passed, the depth starts at 1 and that brace is noted at offset 0.
  position_ = 6;
  rebuilding_ = false;
  rawLeft_ = 0;
  depth_ = 1;
  copyPosition_ = 0;
  braces_.assign(2, 0);
  return 0;
}

// Reads what follows a backslash the caller has consumed, and leaves the cursor behind the word,
// its parameter and one delimiting space. A source that ends inside the letters gives kFailed; one
// that ends in the parameter still gives the word.
int RTFDocumentReader::ReadControlWord(int64_t* parameter) {
  *parameter = 0;
  uint8_t c;
  if (!ReadSourceByte(&c)) return kFailed;
  if (!IsLetter(c)) return kOther;  // a control symbol, consumed
  char word[30];
  size_t letters = 0;
  bool more = true;
  while (more && IsLetter(c)) {
    // Letters past the 29th are consumed but not stored; no word compared below is that long.
    if (letters < sizeof word - 1) word[letters++] = char(Lower(c));
    if (!ReadSourceByte(&c)) return kFailed;
  }
  word[letters] = 0;
  bool negative = false;
  if (c == '-') {
    negative = true;
    more = ReadSourceByte(&c);
  }
  // Parameters saturate: no count of digits wraps into a negative skip.
  uint64_t value = 0;
  int digits = 0;
  while (more && c >= '0' && c <= '9') {
    // Nineteen digits fit in 64 unsigned bits, at most 9999999999999999999. A twentieth sets the
    // maximum, and the clamp below handles nineteen digits above INT64_MAX.
    if (digits < 19) {
      value = value * 10 + uint64_t(c - '0');
      ++digits;
    } else {
      value = INT64_MAX;
    }
    more = ReadSourceByte(&c);
  }
  if (value > uint64_t(INT64_MAX)) value = INT64_MAX;
  *parameter = negative ? -int64_t(value) : int64_t(value);
  // The delimiter: a space belongs to the word, anything else is read again.
  if (more && c != ' ') --position_;

  if (strcmp(word, "bin") == 0) return kBin;
  if (strcmp(word, "object") == 0) return kObject;
  if (strcmp(word, "objdata") == 0) return kObjData;
  if (strcmp(word, "rtf") == 0) return kRtf;
  if (strcmp(word, "objname") == 0) return kObjName;
  for (const char* notOle : {"objlink", "objautlink", "objsub", "objpub", "objicemb", "objhtml", "objocx"}) {
    if (strcmp(word, notOle) == 0) return kNotOle;
  }
  if (strcmp(word, "htmltag") == 0) {
    // The distance back to the group's brace if it is written as {\*\htmltag64 and a space: four
    // characters, the word's 7 letters, 2 digits and the space make 14 = 7 + 2 + 5.
    stepBack_ = int32_t(letters) + digits + 5;
    return kHtmlTag;
  }
  return kOther;
}

// Decodes up to count bytes and returns how many it got; fewer means that the source ended or the
// group at the given depth closed. A null buffer skips data at the same pace. Nested groups count
// towards the data, and depth_ is left where reading stopped, so callers can see whether the group
// is still open.
uint64_t RTFDocumentReader::ReadData(uint8_t* buffer, uint64_t count, int32_t depth) {
  uint64_t produced = 0;
  // Holds the first digit of a pair across white space, control words and braces: "4 1" and "4{1}"
  // both give 41.
  int high = -1;
  while (produced < count && depth_ >= depth) {
    // Digits and white space straight from the accessor's window, up to the
    // next control word or brace: the common case, a long hexadecimal run.
    uint64_t available = 0;
    const uint8_t* run = rawLeft_ == 0 && accessor_ && position_ >= 0 && position_ != INT64_MAX
                             ? accessor_->PeekRun(uint64_t(position_), &available)
                             : nullptr;
    if (run) {
      uint64_t i = 0;
      for (; i < available && produced < count; ++i) {
        const uint8_t k = kDataBytes.of[run[i]];
        if (k == kStopByte) break;
        if (k == kWhiteByte) continue;
        if (high < 0) {
          high = k;
        } else {
          if (buffer) buffer[produced] = uint8_t(high << 4 | k);
          ++produced;
          high = -1;
        }
      }
      position_ += int64_t(i);
      // Either the window is used up and the next one is fetched, or the count is reached.
      // Otherwise a backslash or brace stopped the run, and the code below reads it.
      if (i == available || produced == count) continue;
    }
    uint8_t c;
    if (!ReadSourceByte(&c)) break;
    // Bytes announced by \bin are taken as they are; a brace among them must not change the depth.
    if (rawLeft_ > 0) {
      --rawLeft_;
      if (buffer) buffer[produced] = c;
      ++produced;
      continue;
    }
    if (c == '\\') {
      int64_t parameter = 0;
      int kind = ReadControlWord(&parameter);
      if (kind == kFailed) break;
      if (kind == kBin) rawLeft_ = parameter > 0 ? uint64_t(parameter) : 0;
      continue;
    }
    if (c == '{') {
      // A skipped group has consumed its own closing brace, so the depth may rise only for a group
      // that is entered.
      if (!SkipIgnorableGroup()) ++depth_;
      continue;
    }
    if (c == '}') {
      --depth_;
      continue;
    }
    // White space between hexadecimal digits is layout, not a digit 0:
    // counting it would shift every later byte.
    if (IsWhite(c)) continue;
    if (high < 0) {
      high = HexValue(c);
    } else {
      if (buffer) buffer[produced] = uint8_t(high << 4 | HexValue(c));
      ++produced;
      high = -1;
    }
  }
  return produced;
}

// Called just behind an opening brace. If the group begins with \* it is consumed to its closing
// brace and the result is true; otherwise the cursor has not moved.
bool RTFDocumentReader::SkipIgnorableGroup() {
  uint8_t first = 0, second = 0;
  if (!ReadSourceAt(position_, &first) || first != '\\' || !ReadSourceAt(position_ + 1, &second) || second != '*')
    return false;
  // Word drops a destination it does not know, and its text is no part of
  // the object: counted as digits, a "{\*\x 4142}" inside the data slipped
  // bytes into the object and broke every signature across them.
  position_ += 2;
  int64_t open = 1;
  uint8_t c;
  while (open > 0 && ReadSourceByte(&c)) {
    if (c == '\\') {
      int64_t parameter = 0;
      const int kind = ReadControlWord(&parameter);
      if (kind == kFailed) break;
      // Raw bytes are jumped over, since a brace among them would upset the count of open groups.
      if (kind == kBin && parameter > 0) position_ = SaturatingAdd(position_, uint64_t(parameter));
    } else if (c == '{') {
      ++open;
    } else if (c == '}') {
      --open;
    }
  }
  return true;
}

int RTFDocumentReader::ReadDataByte(int32_t depth) {
  uint8_t byte;
  return ReadData(&byte, 1, depth) == 1 ? byte : -1;
}

// Expects depth_ to include the new brace already. A later group at the same depth overwrites the
// entry, so it tells where the group now open began; depths not yet noted hold -1.
void RTFDocumentReader::NoteBrace(int64_t offset) {
  if (depth_ < 0 || size_t(depth_) >= kMaxBraces) return;
  if (braces_.size() <= size_t(depth_)) braces_.resize(size_t(depth_) + 1, -1);
  braces_[size_t(depth_)] = offset;
}

DECRESULT RTFDocumentReader::FirstObject(RTFObjectInfo* info) {
  if (!info) return DecErr(DECERR_INVALID_PARAMS);
  info->dataStart = 1;
  info->scanPosition = 1;
  // Differs from the scan position, so NextObject does not take the first call for one without
  // progress. With ole false it scans on from the cursor, which Open has placed.
  info->previousScan = -1;
  info->dataDepth = 1;
  info->ole = false;
  return NextObject(info);
}

// Reads an OLE1 header: 12 fixed bytes, the class name up to its zero byte, then the lengths. A
// class name too long for the buffer is cut but read to its end, so the fields behind it stay
// aligned. On success the cursor stands at the native data.
bool RTFDocumentReader::ReadOleHeader(int32_t depth, char* className, uint32_t classSize, uint32_t* nativeSize,
                                      uint8_t* sizes12) {
  uint8_t header[12];
  if (ReadData(header, sizeof header, depth) != sizeof header) return false;
  uint32_t stored = 0;
  for (;;) {
    int b = ReadDataByte(depth);
    if (b < 0) return false;
    if (b == 0) break;
    if (className && stored + 1 < classSize) className[stored++] = char(b);
  }
  if (className) className[stored] = 0;
  return ReadOleSizes(depth, nativeSize, sizes12);
}

bool RTFDocumentReader::ReadOleSizes(int32_t depth, uint32_t* nativeSize, uint8_t* sizes12) {
  // Writers leave the topic and item names empty; a name that is not is
  // skipped as OLE reads it, so the native size is never taken from its
  // bytes (which hid the object's data behind a size of the writer's
  // choosing).
  for (int field = 0; field < 2; ++field) {
    // sizes12 receives the topic, item and native lengths in turn, four bytes each. A topic length
    // of 5 means five bytes to pass over before the item length.
    if (ReadData(sizes12 + 4 * field, 4, depth) != 4) return false;
    const uint32_t length = Le32(sizes12 + 4 * field);
    if (length && ReadData(nullptr, length, depth) != length) return false;
  }
  if (ReadData(sizes12 + 8, 4, depth) != 4) return false;
  *nativeSize = Le32(sizes12 + 8);
  return true;
}

// Moves the info to the next object, first looking for one chained behind the current OLE data,
// then scanning the RTF text for \objdata or \htmltag. A negative result means there is none. On
// success the info holds the position and depth needed to return to the data later.
DECRESULT RTFDocumentReader::NextObject(RTFObjectInfo* info) {
  if (!info) return DecErr(DECERR_INVALID_PARAMS);
  const DECRESULT none = DecErr(DECERR_CHILD_ACCESS);
  // A scan position that has not moved since the last call ends the walk, so it cannot repeat one
  // object endlessly.
  if (info->scanPosition == info->previousScan) return none;
  info->previousScan = info->scanPosition;
  depth_ = info->dataDepth;
  rawLeft_ = 0;

  if (info->ole) {
    // A further OLE1 object may follow in the same data.
    const int32_t dataDepth = info->dataDepth;
    uint8_t next[12];
    position_ = info->scanPosition;
    // ExtractObject moved the scan position behind the native data, so the next header would start
    // right there. In the other branch the object was not extracted, and its header and data must
    // be read through first.
    if (info->dataStart < info->scanPosition) {
      if (ReadData(next, 12, dataDepth) == 12 && Le32(next) == kOleChained) {
        info->dataStart = info->scanPosition;
        return 0;
      }
    } else {
      uint32_t native = 0;
      uint8_t sizes[12];
      if (ReadData(next, 12, dataDepth) == 12) {
        int b;
        while ((b = ReadDataByte(dataDepth)) > 0) {
        }
        if (b < 0) return none;
        if (ReadOleSizes(dataDepth, &native, sizes)) {
          if (ReadData(nullptr, native, dataDepth) == native) {
            // The place is noted before the test header is read, because a chained object starts
            // with that header.
            int64_t noted = position_;
            if (ReadData(next, 12, dataDepth) == 12 && Le32(next) == kOleChained) {
              info->dataStart = info->scanPosition = noted;
              return 0;
            }
          }
        }
      }
    }
    // Raw bytes still due from a \bin are passed over, or the scan below would take them for RTF
    // text.
    position_ = SaturatingAdd(position_, rawLeft_);
    rawLeft_ = 0;
  }

  bool ole = true;
  int64_t objectPosition = 0;
  int64_t namePosition = 0;
  int32_t objectDepth = 0;
  for (;;) {
    uint8_t c;
    const int64_t at = position_;
    if (!ReadSourceByte(&c)) return none;
    if (c == '\\') {
      int64_t parameter = 0;
      switch (ReadControlWord(&parameter)) {
        case kFailed:
          return none;
        case kBin:
          position_ = SaturatingAdd(position_, parameter > 0 ? uint64_t(parameter) : 0);
          break;
        case kObject:
          // The depth of \object is kept so that leaving its group drops the positions noted for
          // it; a later \objdata elsewhere must not inherit them.
          objectDepth = depth_;
          objectPosition = position_;
          break;
        case kObjName:
          namePosition = position_;
          break;
        case kNotOle:
          ole = false;
          break;
        case kObjData:
          info->dataDepth = depth_;
          info->dataStart = info->scanPosition = position_;
          info->objectPosition = objectPosition;
          info->objectDepth = objectDepth;
          info->namePosition = namePosition;
          info->ole = ole;
          info->html = false;
          return 0;
        case kHtmlTag:
          // The HTML is one child for the whole document. Once ExtractObject has written it,
          // further tags are passed by.
          if (htmlOption_ && !htmlExtracted_) {
            info->dataDepth = depth_;
            info->dataStart = info->scanPosition = position_;
            info->objectPosition = 0;
            info->objectDepth = 0;
            info->namePosition = 0;
            info->html = true;
            info->ole = false;
            info->htmlGroupStart =
                depth_ >= 0 && size_t(depth_) < braces_.size() ? braces_[size_t(depth_)] : -1;
            return 0;
          }
          break;
        default:
          break;
      }
    } else if (c == '{') {
      ++depth_;
      NoteBrace(at);
    } else if (c == '}') {
      --depth_;
      // The document's own group has closed; whatever follows is not scanned.
      if (depth_ <= 0) return none;
      if (depth_ < objectDepth) {
        objectPosition = namePosition = 0;
        objectDepth = 0;
      }
    }
  }
}

// Builds a name from the data's offset, the \objname text and the OLE class, such as
// "120.Chart.Excel.Sheet.8", or "120.html" for the HTML. The offset keeps names of different
// objects apart. Reading the class moves the cursor, which NextObject and ExtractObject set anew
// for OLE objects.
DECRESULT RTFDocumentReader::GetObjectName(const RTFObjectInfo* info, char* buffer, uint32_t size) {
  if (!info || !buffer || size < 10) return DecErr(0x80004005);
  const size_t room = size - 2;
  std::string name = std::to_string(info->dataStart) + ".";
  auto finish = [&](const std::string& text) {
    snprintf(buffer, size, "%s", text.substr(0, room).c_str());
    return 0;
  };
  if (info->html) return finish(name + "html");
  bool named = false;
  if (info->namePosition) {
    uint8_t c;
    // The text is taken from the source as it stands, up to the closing brace or the room in the
    // buffer.
    for (int64_t p = info->namePosition; name.size() < room && ReadSourceAt(p, &c) && c != '}'; ++p) {
      name += char(c);
      named = true;
    }
  }
  if (!info->ole) return finish(name);
  if (named) name += '.';
  position_ = info->dataStart;
  depth_ = info->dataDepth;
  rawLeft_ = 0;
  uint8_t header[12];
  if (ReadData(header, sizeof header, info->dataDepth) != sizeof header) {
    // Without a readable header no class follows, so the dot added for it is taken back.
    if (named) name.pop_back();
    return finish(name);
  }
  std::string cls;
  int b;
  while ((b = ReadDataByte(info->dataDepth)) > 0) {
    if (name.size() + cls.size() < room) cls += char(b);
  }
  name += cls;
  // A package carries the label of the file inside it behind a two-byte signature; that label
  // replaces the whole name, offset included.
  if (b == 0 && EqualsNoCase(cls, "package")) {
    uint8_t sizes[12];
    uint8_t signature[2];
    uint32_t native = 0;
    if (ReadOleSizes(info->dataDepth, &native, sizes) &&
        ReadData(signature, sizeof signature, info->dataDepth) == sizeof signature) {
      std::string label;
      while ((b = ReadDataByte(info->dataDepth)) > 0) {
        if (label.size() < room) label += char(b);
      }
      if (b < 0) return DecErr(0x80004005);
      // An empty label would leave the child without a name: keep the
      // offset and class then.
      if (!label.empty()) name = label;
    }
  }
  return finish(name);
}

// Copies decoded data to the stream in pieces. Data that ends before count is no error: what there
// was has been written and the result is 0.
DECRESULT RTFDocumentReader::CopyData(uint64_t count, int32_t depth, void* out, const ExtractLimits& limits,
                                      uint64_t* written) {
  uint8_t piece[kCopyPiece];
  while (count > 0) {
    uint64_t want = count < kCopyPiece ? count : kCopyPiece;
    uint64_t got = ReadData(piece, want, depth);
    if (got == 0) break;
    if (limits.abort && limits.abort->load()) return DecErr(DECERR_USER_CANCEL);
    // Tested before the write, so the file does not grow past the limit; a limit of 0 means none.
    if (limits.maxSize && *written + got > limits.maxSize) return DecErr(DECERR_CHILD_SIZE_LIMIT);
    if (dec_fwrite(piece, 1, size_t(got), static_cast<DecFile>(out)) != got) return DecErr(DECERR_CHILD_EXTRACT);
    *written += got;
    count -= got;
    if (got < want) break;
  }
  return 0;
}

// Writes one object's data to path: the HTML text, the native data of an OLE object, the file
// inside a package, or the plain decoded data. raw turns the unpacking of packages off. A failure
// can leave a partial file, which the caller has to remove.
DECRESULT RTFDocumentReader::ExtractObject(RTFObjectInfo* info, const char* path, bool raw,
                                           const ExtractLimits& limits) {
  if (!info || !path) return DecErr(DECERR_CHILD_EXTRACT);
  depth_ = info->dataDepth;
  rawLeft_ = 0;
  position_ = info->dataStart;
  DecStream out(dec_fopen(path, "wb"));
  if (!out) return DecErr(DECERR_CHILD_EXTRACT);
  const int32_t dataDepth = info->dataDepth;
  uint64_t written = 0;
  DECRESULT rc = 0;

  if (info->html) {
    if (!htmlExtracted_) {
      htmlExtracted_ = true;
      // The group's own '{' where the scan saw it; the step-back length
      // only guesses it.
      int64_t start = info->htmlGroupStart >= 0 ? info->htmlGroupStart : info->dataStart - stepBack_;
      if (start < 0) start = 0;
      ExtractRtfText(*accessor_, start, out.get(), dataDepth - 1);
    }
    // The scan goes on behind the tag, as if nothing had been extracted.
    position_ = info->dataStart;
  } else if (info->ole) {
    char className[16];
    uint32_t native = 0;
    uint8_t sizes[12];
    if (!ReadOleHeader(dataDepth, className, sizeof className, &native, sizes)) {
      DecCloseStream(out);
      return DecErr(DECERR_CHILD_EXTRACT);
    }
    if (raw || !EqualsNoCase(className, "package")) {
      rc = CopyData(native, dataDepth, out.get(), limits, &written);
    } else {
      // signature 2, label, source path, reserved, type 3, temporary path,
      // data size, data: anything else is not a package record.
      uint64_t used = 0;
      auto take = [&](uint8_t* into, uint32_t n) {
        // Both helpers check against the native size before they read, so a broken record cannot
        // draw on bytes behind the object.
        if (used + n > native || ReadData(into, n, dataDepth) != n) return false;
        used += n;
        return true;
      };
      auto skipText = [&]() {
        for (;;) {
          if (used >= native) return false;
          int b = ReadDataByte(dataDepth);
          if (b < 0) return false;
          ++used;
          if (b == 0) return true;
        }
      };
      uint8_t word[4];
      bool ok = native > 7 && take(word, 2) && (word[0] | word[1] << 8) == 2 && skipText() && skipText() &&
                native - used >= 8 && take(word, 2) && take(word, 2) && (word[0] | word[1] << 8) == 3 &&
                take(word, 4);
      uint32_t tempLength = ok ? Le32(word) : 0;
      // Adding in 64 bits keeps a length near 2^32 from wrapping; the 4 reserves room for the data
      // size that follows.
      ok = ok && uint64_t(tempLength) + 4 <= native - used && ReadData(nullptr, tempLength, dataDepth) == tempLength;
      if (ok) used += tempLength;
      ok = ok && take(word, 4);
      uint32_t dataSize = ok ? Le32(word) : 0;
      ok = ok && dataSize <= native - used;
      if (!ok) {
        if (!DecCloseStream(out)) return DecErr(DECERR_CONTAINER_CLOSE);
        // The file is opened again from the start and gets the whole native data. With raw set the
        // package branch is not entered, so this happens once.
        return ExtractObject(info, path, true, limits);
      }
      rc = CopyData(dataSize, dataDepth, out.get(), limits, &written);
      // The rest of the record is read past, so the cursor ends where a chained object would
      // begin.
      if (rc >= 0) ReadData(nullptr, native - used - dataSize, dataDepth);
    }
    // If the group closed early, the scan position stays at the data's start and NextObject reads
    // through the object itself.
    if (rc >= 0 && depth_ == dataDepth) info->scanPosition = position_;
  } else {
    // Data without an OLE header has no declared size; the copy ends when its group closes.
    rc = CopyData(UINT64_MAX, dataDepth, out.get(), limits, &written);
    // The scan goes on from the data start at the data's depth, so the
    // group's braces are counted once, by the scan.
    position_ = info->dataStart;
    depth_ = dataDepth;
    rawLeft_ = 0;
  }
  // A close failure is reported unless an earlier error already explains the result.
  if (!DecCloseStream(out) && rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  return rc;
}

}  // namespace rtfengine
