// The MAPI property lists inside attMsgProps and attAttachment: the walk,
// the name and data read from them, and their rewriting for a replaced
// attachment.
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

#include "decomposer/engines/tnef/lzfu.h"
#include "decomposer/engines/tnef/tnefstream.h"
#include "decomposer/io/decstream.h"

namespace tnef {

namespace {

constexpr uint16_t kLongFileName = 0x3707;
// Both name ids are handled alike; whether the text is UTF-16 is decided by property type 0x001F,
// not by the id.
constexpr uint16_t kLongFileNameW = 0x10F3;
constexpr uint16_t kRtfCompressed = 0x1009;
constexpr uint16_t kDataObject = 0x3701;

// Built byte by byte, so neither alignment nor the host's byte order matters.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Append16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Append32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// Rounds up to a multiple of 4: 14 gives 16, and 16 stays 16. In 64 bits a length near 4 GiB
// cannot wrap to 0.
uint64_t Pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// The walk over one property list: calls `visit(position, type, id)` for
// every property; visit answers true to stop. False when the walk fails.
template <typename Visit>
bool Walk(const std::vector<uint8_t>& list, Visit visit) {
  const uint32_t total = uint32_t(list.size());
  if (total <= 20) return true;
  // In a list of 52 bytes the limit is 36, so a property starting at offset 36 or later is never
  // visited.
  const uint32_t limit = total - 16;
  // The walk skips the leading 4-byte property count and does not rely on it; the limit alone ends
  // the loop.
  uint32_t position = 4;
  while (position < limit && limit - position >= 4) {
    const uint32_t left = limit - position;
    bool bad = false;
    uint32_t size = Attachment::PropertySize(list.data() + position, left, &bad);
    if (size == 0) size = 4;
    if (bad || size > left) return false;
    const uint8_t* p = list.data() + position;
    // Only the tag is known to lie inside the list here, so a visitor must check the 12-byte head
    // and the value itself. A visitor that stops makes the walk succeed, even if it stopped over a
    // bad length.
    if (visit(position, Le16(p), Le16(p + 2), limit)) return true;
    position += size;
  }
  return true;
}

// Reads `size` bytes of a file; false when it cannot.
bool ReadFileBytes(const char* file, uint32_t size, std::vector<uint8_t>* out) {
  DecStream in(dec_fopen(file, "rb"));
  if (!in) return false;
  try {
    out->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A file shorter than `size` is a failure; an empty one skips the read and succeeds.
  if (size != 0 && dec_fread(out->data(), 1, size, in.get()) != size) return false;
  return DecCloseStream(in);
}

}  // namespace

// Adds up the tag, an optional name part and a value sized by type, then cuts the sum to
// `available`. A value running past the end therefore finishes the walk quietly, while `bad` marks
// an unknown type or a multi-valued one without room for its count.
uint32_t Attachment::PropertySize(const uint8_t* p, uint32_t available, bool* bad) {
  *bad = false;
  if (available < 4) return available;
  const uint16_t type = Le16(p), id = Le16(p + 2);
  uint64_t n = 4;
  auto cut = [&](uint64_t v) { return uint32_t(v < available ? v : available); };
  // Ids from 0x8000 up carry a name part before the value: 16 bytes and a kind, then a 4-byte
  // number or a length with padded text. A text of 10 bytes makes n 4 + 24 + 12 = 40.
  if (id >= 0x8000) {
    if (n + 20 > available) return available;
    const uint32_t kind = Le32(p + 20);
    if (kind == 0) {
      n += 24;
    } else {
      if (n + 24 > available) return available;
      n += 24 + Pad4(Le32(p + 24));
    }
    if (n > available) return available;
  }
  const bool multi = (type & 0x1000) != 0;
  if (multi && n + 4 > available) {
    *bad = true;
    return cut(n);
  }
  const uint64_t after = available - n;  // bytes after the tag and name
  auto count = [&]() -> uint64_t {
    const uint32_t c = Le32(p + n);
    // A count of 0 is sized as one value, so type 0x1003 then takes 4 + 4 + 4 = 12 bytes.
    return c == 0 ? 1 : c;
  };
  switch (type) {
    case 0x0002: case 0x0003: case 0x0004: case 0x000A: case 0x000B:
      return cut(n + 4);
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040:
      return cut(n + 8);
    case 0x0048:
      return cut(n + 16);
    case 0x001E: case 0x001F:
      if (after < 12) return cut(n + 8);
      // A string of 14 bytes takes 4 + 8 + 16 = 28.
      return cut(n + 8 + Pad4(Le32(p + n + 4)));
    case 0x000D: case 0x0102:
      if (after < 12) return cut(n + 8);
      // Multiplied in 64 bits: a product wrapped to a small number would make the walk take value
      // bytes for tags.
      return cut(n + 8 + Pad4(uint64_t(Le32(p + n)) * Le32(p + n + 4)));
    case 0x1002: case 0x1003: case 0x1004:
      return cut(n + 4 + count() * 4);
    case 0x1005: case 0x1006: case 0x1007: case 0x1014: case 0x1040:
      return cut(n + 4 + count() * 8);
    case 0x1048:
      return cut(n + 4 + count() * 16);
    case 0x101E: case 0x101F: case 0x1102: {
      const uint64_t values = count();
      n += 4;
      // Each value has its own length and padding: "one" and "three" give 8 + (4 + 4) + (4 + 8) =
      // 28. A huge count still ends, as every pass adds at least 4.
      for (uint64_t i = 0; i < values && n + 4 <= available; ++i) n += 4 + Pad4(Le32(p + n));
      return cut(n);
    }
    default:
      *bad = true;
      return cut(n);
  }
}

// Takes name and data in one walk, overwriting what the attachment held before. A list that is not
// held or too short answers 1 and changes nothing; 0 means the walk failed.
int Attachment::ReadMapiProperties(const Item& item, uint64_t sizeLimit) {
  if (!item.held || item.length <= 20) return 1;
  const std::vector<uint8_t>& list = item.data;
  bool nameFound = false, dataFound = false;
  const bool ok = Walk(list, [&](uint32_t at, uint16_t type, uint16_t id, uint32_t limit) {
    const uint8_t* p = list.data() + at;
    if (id == kLongFileName || id == kLongFileNameW) {
      if (uint64_t(at) + 12 > limit) return true;
      const uint32_t length = Le32(p + 8);
      if (length == 0) return false;
      if (uint64_t(at) + 12 + length > limit) return true;
      if (type == 0x001F) {
        // The length counts bytes: two per UTF-16 code unit.
        std::string name;
        mbstate_t state{};
        char piece[MB_LEN_MAX];
        for (uint32_t i = 0; i + 1 < length; i += 2) {
          const wchar_t unit = wchar_t(Le16(p + 12 + i));
          if (unit == 0) break;
          // Converts by the current LC_CTYPE locale. A unit it cannot express becomes '_', and the
          // state is reset because a failed conversion leaves it unspecified.
          size_t n = wcrtomb(piece, unit, &state);
          if (n == size_t(-1)) {
            piece[0] = '_';
            n = 1;
            state = mbstate_t{};
          }
          if (name.size() + n > length) break;
          name.append(piece, n);
        }
        // A converted name of 64 bytes or more is dropped whole rather than cut inside a multibyte
        // character; the earlier title stays.
        if (!name.empty() && name.size() <= 63) {
          memcpy(title, name.data(), name.size());
          title[name.size()] = 0;
        }
      } else {
        // A name of 64 bytes or more puts the terminator at title[64], so the array must have at
        // least 65 bytes.
        const uint32_t n = length < 64 ? length : 64;
        memcpy(title, p + 12, n);
        title[n] = 0;
      }
      nameFound = true;
    } else if (id == kRtfCompressed) {
      if (uint64_t(at) + 12 > limit) return true;
      LZMSCompressor lz;
      // The decompressor is given everything up to the limit, not the length stored in the
      // property.
      LZMSCompressor::Output out = lz.Decompress(p + 12, limit - (at + 12), sizeLimit);
      data = std::move(out.data);
      held = out.hasData;
      tooLarge = out.tooLarge;
      length = out.length;
      offset = -1;
      dataFound = true;
    } else if (id == kDataObject && uint64_t(at) + 12 <= limit) {
      const uint32_t length = Le32(p + 8);
      if (length > 16) {
        if (uint64_t(at) + 12 + length > list.size()) return true;
        // The first 16 bytes of the value are not payload: a length of 23 leaves 7 bytes of data.
        data.assign(p + 12 + 16, p + 12 + length);
        held = true;
        tooLarge = false;
        this->length = length - 16;
        offset = -1;
        dataFound = true;
      }
    }
    // Until both are found the walk goes on, and a later name or data property overrides an
    // earlier one.
    return nameFound && dataFound;
  });
  return ok ? 1 : 0;
}

// A null name or one of 65 characters or more is ignored, leaving the item and the title as they
// were.
void Attachment::SetTitle(const char* name) {
  if (!name || strlen(name) >= 65) return;
  for (auto& item : items) {
    if (item->id == kAttAttachTitle) {
      item->SetValue(std::vector<uint8_t>(name, name + strlen(name)));
      break;
    }
  }
  snprintf(title, sizeof title, "%s", name);
}

void Attachment::SetLongFileName(const char* name) {
  if (!name || strlen(name) >= 65) return;
  for (auto& item : items) {
    if (item->id == kAttAttachment) {
      ReplaceLongFileName(*item, name);
      return;
    }
  }
}

// Copies the list with the first usable name property exchanged. The property count stays valid
// because one property replaces one.
void Attachment::ReplaceLongFileName(Item& item, const char* name) {
  if (!item.held || item.length <= 20) return;
  const std::vector<uint8_t>& list = item.data;
  std::vector<uint8_t> rebuilt;
  Walk(list, [&](uint32_t at, uint16_t, uint16_t id, uint32_t limit) {
    if (id != kLongFileName && id != kLongFileNameW) return false;
    if (uint64_t(at) + 12 > limit) return true;
    const uint32_t length = Le32(list.data() + at + 8);
    if (length == 0) return false;
    if (uint64_t(at) + 12 + length > limit) return true;
    // "a.txt" needs 6 bytes and 2 of padding. A name of 64 characters fills the field and is
    // stored without its NUL.
    const uint32_t newLength = uint32_t(std::min<size_t>(strlen(name) + 1, 64));
    rebuilt.assign(list.begin(), list.begin() + at);
    // The new name is written as 8-bit text even where the old one was UTF-16; the id is kept.
    Append16(rebuilt, 0x001E);
    Append16(rebuilt, id);
    Append32(rebuilt, 1);
    Append32(rebuilt, newLength);
    rebuilt.insert(rebuilt.end(), name, name + newLength);  // the NUL is inside when shorter than 64
    rebuilt.resize(rebuilt.size() + (Pad4(newLength) - newLength), 0);
    const uint64_t restAt = std::min<uint64_t>(uint64_t(at) + 12 + Pad4(length), list.size());
    rebuilt.insert(rebuilt.end(), list.begin() + ptrdiff_t(restAt), list.end());
    return true;
  });
  // Set only after the walk, which still reads `item.data` through `list`. An empty result means
  // no name was found, and the item stays untouched.
  if (!rebuilt.empty()) item.SetValue(std::move(rebuilt));
}

// Answers 1 when the walk went through, whether or not it found data to exchange, 0 when the list
// is not held or cannot be walked, and -1 when the new data cannot be read, compressed or fitted
// in.
int Attachment::ReplaceMapiData(Item& item, const char* file, uint32_t size) {
  if (!file || item.length <= 20) return 1;
  if (!item.held) return 0;
  const std::vector<uint8_t>& list = item.data;
  std::vector<uint8_t> rebuilt;
  bool failed = false;
  const bool ok = Walk(list, [&](uint32_t at, uint16_t type, uint16_t id, uint32_t limit) {
    if (id != kRtfCompressed && id != kDataObject) return false;
    if (uint64_t(at) + 12 > limit) return true;
    const uint32_t length = Le32(list.data() + at + 8);
    if (id == kDataObject && length <= 16) return false;
    if (uint64_t(at) + 12 + length > limit) return true;
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(file, size, &bytes)) {
      failed = true;
      return true;
    }
    std::vector<uint8_t> value;
    if (id == kRtfCompressed) {
      value.resize(LZMSCompressor::Capacity(bytes.size()));
      const size_t n = LZMSCompressor().Compress(bytes.data(), bytes.size(), value.data(), value.size());
      if (n == 0) {
        failed = true;
        return true;
      }
      value.resize(n);
    } else {
      // Keeps the old value's 16 leading bytes in front of the new data; the checks above ensure
      // that they exist.
      value.assign(list.begin() + at + 12, list.begin() + at + 28);
      value.insert(value.end(), bytes.begin(), bytes.end());
    }
    // List sizes are 32-bit, so the sum is bounded with 256 bytes to spare for the property head
    // and padding.
    if (value.size() > 0xFFFFFF00u - list.size()) {
      failed = true;
      return true;
    }
    rebuilt.assign(list.begin(), list.begin() + at);
    Append16(rebuilt, type);
    Append16(rebuilt, id);
    Append32(rebuilt, 1);
    Append32(rebuilt, uint32_t(value.size()));
    rebuilt.insert(rebuilt.end(), value.begin(), value.end());
    rebuilt.resize(rebuilt.size() + (Pad4(value.size()) - value.size()), 0);
    const uint64_t restAt = std::min<uint64_t>(uint64_t(at) + 12 + Pad4(length), list.size());
    rebuilt.insert(rebuilt.end(), list.begin() + ptrdiff_t(restAt), list.end());
    return true;
  });
  // Tested before `ok`, because a visitor that gives up also stops the walk and makes it look
  // successful.
  if (failed) return -1;
  if (!rebuilt.empty()) item.SetValue(std::move(rebuilt));
  return ok ? 1 : 0;
}

// Goes through the items in stream order. Only a negative answer from a property list makes it
// false, which Rebuild turns into DECERR_INVALID_REPLACE; 0 moves on to the next item.
bool Attachment::SetData(const char* file, uint32_t size) {
  for (auto& item : items) {
    if (item->id == kAttAttachData) {
      if (!held || offset == -1) item->SetDataFromFile(file, 0, size);
    } else if (item->id == kAttMsgProps || item->id == kAttAttachment) {
      const int rc = ReplaceMapiData(*item, file, size);
      if (rc < 0) return false;
      if (rc == 1) return true;
    }
  }
  return true;
}

}  // namespace tnef
