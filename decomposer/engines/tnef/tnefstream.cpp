/*
 * Reads a TNEF stream attribute by attribute, groups the attributes into attachments and writes
 * the stream back. Item::Read takes one attribute at the current position, and either loads its
 * value or notes where it lies, so the same input must still be open when values are copied later.
 * ReadAttachments builds a list of children in one pass, while ReadAll keeps the attributes
 * themselves and GroupAttachments shares them out for rewriting. The stream positions noted on the
 * way link the two groupings through FindAttachment. ReadHeader has to run first, as the attribute
 * walks start wherever the input stands.
 */
#include "decomposer/engines/tnef/tnefstream.h"

#include <cstring>
#include <new>

#include "decomposer/io/decstream.h"

namespace tnef {

namespace {

constexpr size_t kPiece = 8192;

bool ReadExact(DecFile in, void* buffer, size_t size) { return dec_fread(buffer, 1, size, in) == size; }
bool WriteExact(DecFile out, const void* buffer, size_t size) {
  return size == 0 || dec_fwrite(buffer, 1, size, out) == size;
}
// Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 would
// overflow a signed int.
uint32_t StreamLe32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Adds bytes modulo 65536, so 0xFFFF plus a byte of 2 gives 1. Passing the previous result as
// `sum` lets a value be summed piece by piece with the same outcome as in one go.
uint16_t Sum(const uint8_t* p, size_t n, uint16_t sum = 0) {
  for (size_t i = 0; i < n; ++i) sum = uint16_t(sum + p[i]);
  return sum;
}

// Copies `length` bytes of `in` from `from` to `out` in pieces, with the
// size-limit and abort tests after each piece; the sum of the bytes copied
// into *sum when asked.
int CopyRange(DecFile in, int64_t from, uint64_t length, DecFile out, const CopyLimits& limits, uint16_t* sum) {
  // On any nonzero return `out` may already hold part of the value. With a limit of 10000 and
  // 20000 bytes to copy, the first piece passes at 8192 and the second returns kSizeLimit at
  // 16384, after it was written.
  if (dec_fseek64(in, from, SEEK_SET) != 0) return kIoFailed;
  std::vector<uint8_t> piece(kPiece);
  uint64_t copied = 0;
  while (copied < length) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, length - copied));
    if (!ReadExact(in, piece.data(), n)) return kIoFailed;
    if (!WriteExact(out, piece.data(), n)) return kIoFailed;
    if (sum) *sum = Sum(piece.data(), n, *sum);
    copied += n;
    if (limits.sizeLimit != 0 && copied > limits.sizeLimit) return kSizeLimit;
    if (limits.abort && limits.abort->load() != 0) return kAborted;
  }
  return 0;
}

// Returns the position the input had on entry and restores it, because callers measure the file
// while standing at the first attribute.
int64_t FileSize(DecFile in, uint64_t* size) {
  const int64_t here = dec_ftell64(in);
  if (here < 0 || dec_fseek64(in, 0, SEEK_END) != 0) return -1;
  const int64_t end = dec_ftell64(in);
  if (end < 0 || dec_fseek64(in, here, SEEK_SET) != 0) return -1;
  *size = uint64_t(end);
  return here;
}

}  // namespace

// The ranges leave gaps, such as 0x800E and 0x9000. Item::Read reports an id outside the set as
// kMalformed, which ends the walk over the stream.
bool AcceptedId(uint16_t id) {
  switch (id) {
    case 0x0000: case 0x0001: case 0x0002: case 0x0006: case 0x0007: case 0x0008: case 0x0009:
    case 0x8000: case 0x8020:
      return true;
    default:
      return (id >= 0x8004 && id <= 0x800D) || (id >= 0x800F && id <= 0x8013) || (id >= 0x9001 && id <= 0x9008);
  }
}

int Item::Read(DecFile in, uint32_t threshold, uint64_t fileSize) {
  data.clear();
  // The same Item may be read into again and again, so the capacity left by a large earlier value
  // is given back too.
  data.shrink_to_fit();
  held = false;
  length = 0;
  offset = -1;
  at = dec_ftell64(in);
  int c = dec_fgetc(in);
  if (c == EOF) {
    level = 0;
    return kEnd;
  }
  if (c != 1 && c != 2) {
    bool lineEnds = false;
    // Line breaks with nothing after them count as a normal end of the stream, not as damage.
    while (c == 0x0D || c == 0x0A) {
      lineEnds = true;
      c = dec_fgetc(in);
      if (c == EOF) {
        level = 0;
        return kEnd;
      }
    }
    // A valid level byte after line breaks gets its own result, so the caller can tell this case
    // from other malformed input.
    if (lineEnds && (c == 1 || c == 2)) return kCrLfLevel;
    at = dec_ftell64(in) - 1;
  }
  level = uint8_t(c);
  uint8_t head[8];
  if (!ReadExact(in, head, sizeof head)) return kMalformed;
  const uint32_t identifier = StreamLe32(head);
  // The low half is the id and the high half the type: bytes 0F 80 06 00 read as 0x0006800F,
  // giving id 0x800F and type 6.
  type = uint16_t(identifier >> 16);
  id = uint16_t(identifier);
  length = StreamLe32(head + 4);
  if (!AcceptedId(id)) return kMalformed;
  const int64_t here = dec_ftell64(in);
  // Adding in 64 bits keeps a length near 4 GiB from wrapping. This must come before the resize
  // below, so that a value is never allocated larger than the file itself.
  if (here < 0 || uint64_t(length) > fileSize || uint64_t(here) + length > fileSize) return kMalformed;
  // Only these two kinds of value may stay in the input. A threshold of 0 leaves even an empty one
  // there, with a valid offset and length 0, while an empty value that would be loaded is refused.
  if ((id == kAttAttachData || id == kAttAttachMetaFile) && length >= threshold) {
    offset = here;
    if (dec_fseek64(in, here + length, SEEK_SET) != 0) return kMalformed;
  } else {
    if (length == 0) return kMalformed;
    try {
      data.resize(length);
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    if (!ReadExact(in, data.data(), length)) return kMalformed;
    held = true;
  }
  uint8_t sum[2];
  if (!ReadExact(in, sum, 2)) return kMalformed;
  // The stored sum is kept as read and not compared with the value, so a mismatch does not stop
  // the reading.
  checksum = uint16_t(sum[0] | sum[1] << 8);
  return kRead;
}

// The value comes from memory, else from the replacement file, else from the input that Read ran
// on. Around it go 9 bytes of head and 2 of checksum. Success is kRead, not 0.
int Item::Write(DecFile out, DecFile in, const CopyLimits& limits) const {
  uint8_t head[9];
  head[0] = level;
  Put32(head + 1, uint32_t(type) << 16 | id);
  Put32(head + 5, length);
  if (!WriteExact(out, head, sizeof head)) return kMalformed;
  // Values from memory or from the input go out with the stored checksum, so whoever changes
  // `data` directly must call ComputeChecksum. Only a replacement file is summed afresh while it
  // is copied.
  uint16_t sum = checksum;
  if (held) {
    if (!WriteExact(out, data.data(), length)) return kIoFailed;
  } else if (!path.empty()) {
    DecStream file(dec_fopen(path.c_str(), "rb"));
    if (!file) return kOpenFailed;
    sum = 0;
    const int rc = CopyRange(file.get(), offset < 0 ? 0 : offset, length, out, limits, &sum);
    if (rc != 0) return rc;
  } else if (length != 0 || offset >= 0) {
    if (!in) return kNoStream;
    const int rc = CopyRange(in, offset, length, out, limits, nullptr);
    if (rc != 0) return rc;
  }
  const uint8_t tail[2] = {uint8_t(sum), uint8_t(sum >> 8)};
  if (!WriteExact(out, tail, 2)) return kMalformed;
  return kRead;
}

// When the source cannot be opened or read to its full length, the old checksum stays, because the
// member is set only after the last piece.
void Item::ComputeChecksum(DecFile in) {
  if (held) {
    checksum = Sum(data.data(), data.size());
    return;
  }
  DecStream own;
  DecFile from = in;
  if (!path.empty()) {
    own.reset(dec_fopen(path.c_str(), "rb"));
    from = own.get();
  }
  if (!from || dec_fseek64(from, offset < 0 ? 0 : offset, SEEK_SET) != 0) return;
  std::vector<uint8_t> piece(kPiece);
  uint16_t sum = 0;
  uint64_t left = length;
  while (left > 0) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, left));
    if (!ReadExact(from, piece.data(), n)) return;
    sum = Sum(piece.data(), n, sum);
    left -= n;
  }
  checksum = sum;
}

void Item::SetDataFromFile(const char* file, int64_t from, uint32_t size) {
  // A missing or overlong path leaves the item exactly as it was, and the caller is not told.
  if (!file || strlen(file) > 4095) return;
  data.clear();
  data.shrink_to_fit();
  held = false;
  length = size;
  offset = from;
  path = file;
  // No input stream is needed here, as `path` is already set and takes precedence.
  ComputeChecksum(nullptr);
}

void Item::SetValue(std::vector<uint8_t> value) {
  data = std::move(value);
  held = true;
  length = uint32_t(data.size());
  offset = -1;
  path.clear();
  checksum = Sum(data.data(), data.size());
}

void Attachment::Note(const Item& item) {
  // -1 means nothing noted yet. The first position is set once and the last moves with each
  // attribute, which gives the run that FindAttachment searches.
  if (firstAt < 0) firstAt = item.at;
  lastAt = item.at;
}

void Attachment::TakeItem(Item& item, DecFile, uint64_t sizeLimit) {
  Note(item);
  switch (item.id) {
    case kAttBody:
    case kAttAttachData:
      // A later body or data attribute replaces an earlier one. The value is moved, not copied, so
      // the caller's item no longer holds it afterwards.
      items.clear();
      data = std::move(item.data);
      held = item.held;
      tooLarge = false;
      length = item.length;
      offset = item.held ? -1 : item.offset;
      item.data.clear();
      item.held = false;
      break;
    case kAttAttachTitle:
      if (item.held && item.length >= 1 && item.length <= 64) {
        // `title` has 65 bytes, so 64 characters still leave room for the terminator. A title of
        // any other length keeps the previous one.
        memcpy(title, item.data.data(), item.length);
        title[item.length] = 0;
      }
      break;
    case kAttMsgProps:
    case kAttAttachment:
      ReadMapiProperties(item, sizeLimit);
      break;
    default:
      break;
  }
}

void Attachment::AddItem(std::unique_ptr<Item> item, uint64_t sizeLimit) {
  // Everything needed from the item is read before the move at the end, after which the pointer is
  // empty.
  Note(*item);
  if (item->id == kAttAttachTitle && item->held && item->length >= 1 && item->length <= 64) {
    memcpy(title, item->data.data(), item->length);
    title[item->length] = 0;
  } else if (item->id == kAttMsgProps || item->id == kAttAttachment) {
    ReadMapiProperties(*item, sizeLimit);
  }
  items.push_back(std::move(item));
}

int Attachment::WriteData(const char* file, DecFile in, const CopyLimits& limits) const {
  if (!file) return kNoStream;
  if (tooLarge) return kSizeLimit;
  if (!held && (offset < 0 || !in)) return kIoFailed;
  // Data held in memory (a body, decoded RTF, an embedded object) obeys
  // the limit like data copied from the stream.
  if (held && limits.sizeLimit != 0 && length > limits.sizeLimit) return kSizeLimit;
  DecStream out(dec_fopen(file, "wb"));
  if (!out) return kIoFailed;
  if (held) {
    if (!WriteExact(out.get(), data.data(), std::min<size_t>(length, data.size()))) return kIoFailed;
    if (limits.abort && limits.abort->load() != 0) return kAborted;
  } else {
    const int rc = CopyRange(in, offset, length, out.get(), limits, nullptr);
    if (rc != 0) return rc;
  }
  // Closing counts as part of the write, since buffered bytes may fail to reach the file only
  // then.
  return DecCloseStream(out) ? 0 : kIoFailed;
}

int TNEFObject::ReadAttachments(DecFile in, std::vector<std::unique_ptr<Attachment>>* out) {
  uint64_t fileSize = 0;
  if (FileSize(in, &fileSize) < 0) return kIoFailed;
  uint32_t counter = 0;
  std::unique_ptr<Attachment> current;
  int previous = 0;
  bool metafileSeen = false, dataSeen = false;
  auto finish = [&]() {
    if (current) {
      // Without a metafile, an attachment with no data is dropped. With one, it is kept only if a
      // data attribute or a nonempty value was seen.
      const bool keep = metafileSeen ? dataSeen : current->length != 0;
      if (keep) out->push_back(std::move(current));
      current.reset();
    }
    metafileSeen = dataSeen = false;
  };
  auto start = [&]() {
    finish();
    current = std::make_unique<Attachment>();
    // The number is used up even if `finish` later drops the attachment, so the indexes in the
    // list can have gaps.
    current->index = counter++;
  };
  Item item;
  for (;;) {
    const int rc = item.Read(in, threshold, fileSize);
    if (rc != kRead) {
      finish();
      return rc;
    }
    if (item.level == 1) {
      // A run of level 1 attributes forms one attachment. Levels 1, 1, 2 (rend data), 2, 2 (rend
      // data) start three: the message and two files.
      if (previous != 1) {
        start();
        current->SetTitle("Message");
      }
    } else if (item.level == 2) {
      if (previous != 2 || item.id == kAttAttachRenddata) start();
      if (item.id == kAttAttachMetaFile) metafileSeen = true;
      if (item.id == kAttAttachData) dataSeen = true;
    } else {
      // Other levels are passed over without touching `previous`, so they do not split a run.
      // `current` may still be empty here.
      continue;
    }
    current->TakeItem(item, in, sizeLimit);
    if (current->length != 0) dataSeen = true;
    previous = item.level;
  }
}

int TNEFObject::ReadAll(DecFile in) {
  attachments.clear();
  attributes.clear();
  uint64_t fileSize = 0;
  if (FileSize(in, &fileSize) < 0) return kIoFailed;
  try {
    for (;;) {
      auto item = std::make_unique<Item>();
      const int rc = item->Read(in, threshold, fileSize);
      if (rc == kNoMemory) return kNoMemory;
      // The end of the stream and malformed data both just stop the loop: the attributes read so
      // far are kept and the result is 0. Only lack of memory is reported.
      if (rc != kRead) break;
      attributes.push_back(std::move(item));
    }
    GroupAttachments();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return 0;
}

// Level 2 attributes go to the attachment begun last, and other level 1 attributes in between do
// not close it. What belongs to none stays in `attributes` in its old order.
void TNEFObject::GroupAttachments() {
  uint32_t counter = 0;
  std::unique_ptr<Attachment> current;
  std::vector<std::unique_ptr<Item>> rest;
  auto start = [&]() {
    if (current) attachments.push_back(std::move(current));
    current = std::make_unique<Attachment>();
    current->index = counter++;
  };
  for (auto& item : attributes) {
    if (item->level == 2 && item->id == kAttAttachRenddata) start();
    if (item->level == 1 && item->id == kAttMsgProps) start();
    if (current && (item->level == 2 || (item->level == 1 && item->id == kAttMsgProps))) {
      current->AddItem(std::move(item), sizeLimit);
    } else {
      rest.push_back(std::move(item));
    }
  }
  if (current) attachments.push_back(std::move(current));
  attributes = std::move(rest);
}

// `position` is set only when a match is found. It is an index into `attachments`, so a Delete
// makes later positions stale.
Attachment* TNEFObject::FindAttachment(int64_t firstAt, int64_t lastAt, size_t* position) {
  for (size_t i = 0; i < attachments.size(); ++i) {
    const int64_t begins = attachments[i]->firstAt;
    if (begins >= firstAt && begins <= lastAt) {
      *position = i;
      return attachments[i].get();
    }
  }
  return nullptr;
}

void TNEFObject::Delete(size_t position) {
  // The attachment's items go with it, which is what leaves them out of the next Write.
  if (position < attachments.size()) attachments.erase(attachments.begin() + ptrdiff_t(position));
}

int TNEFObject::Write(DecFile out, DecFile in, const CopyLimits& limits) {
  for (auto& attachment : attachments) {
    // The items move back behind the remaining attributes, so message attributes are written first
    // and each attachment's follow in order. Afterwards the attachments hold no items.
    for (auto& item : attachment->items) attributes.push_back(std::move(item));
    attachment->items.clear();
  }
  for (const auto& item : attributes) {
    const int rc = item->Write(out, in, limits);
    if (rc != kRead) return rc;
  }
  return 0;
}

// Consumes 6 bytes and leaves the input at the first attribute. Codes 2, 3 and 4 tell a short
// signature, a wrong one and a missing key apart.
int TNEFStream::ReadHeader(DecFile in) {
  if (!in) return kNoStream;
  uint8_t signature[4], legacy[2];
  if (!ReadExact(in, signature, 4)) return 2;
  if (StreamLe32(signature) != kSignature) return 3;
  if (!ReadExact(in, legacy, 2)) return 4;
  key = uint16_t(legacy[0] | legacy[1] << 8);
  return 0;
}

int TNEFStream::Write(DecFile out, DecFile in, const CopyLimits& limits) {
  uint8_t signature[4];
  Put32(signature, kSignature);
  if (!WriteExact(out, signature, 4)) return 2;
  // The key goes out low byte first, as ReadHeader took it, so an unchanged key gives the same two
  // bytes.
  const uint8_t legacy[2] = {uint8_t(key), uint8_t(key >> 8)};
  if (!WriteExact(out, legacy, 2)) return 4;
  return object.Write(out, in, limits);
}

}  // namespace tnef
