/*
 * Turns the header of a 7z archive into an SzDatabase of pack streams, folders, items and names.
 * SzArchiveOpen checks the start header and loads the header block it points at; SzParseHeader
 * decodes that block through SzDecodeFolder until a plain header appears, and ReadHeader then
 * parses it. The section readers share one Reader cursor, so they must consume the bytes exactly
 * in stored order. Pack sizes must be known before folders, folders before substreams, and
 * substreams before files, because each step is checked against the one before. Errors travel up
 * as SRes codes through SZ_TRY, while failed allocations are exceptions caught in SzArchiveOpen.
 */
#include "decomposer/engines/sevenzip/szarchive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decomposer/core/decutil.h"
#include "decomposer/engines/sevenzip/szfolder.h"
#include "decomposer/io/decstream.h"

namespace sevenzip {

namespace {

const uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// An encoded header may decode to yet another encoded one. Nesting is counted from 0, so four are
// decoded and a fifth is refused, which bounds the work.
constexpr int kMaxHeaderNesting = 4;

// Ids are read as variable-length numbers and compared as 64-bit values, so an id above 255
// matches none of these.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kName = 0x11,
  kMTime = 0x14,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

// Assembled byte by byte, so neither the alignment of p nor the byte order of the host matters.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// A cursor over header bytes; every read is checked against what is left.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  // p_ never passes end_, which keeps this difference from going negative; every method that
  // advances p_ tests the room first.
  size_t Left() const { return size_t(end_ - p_); }
  const uint8_t* Here() const { return p_; }

  SRes Byte(uint8_t* out) {
    if (p_ >= end_) return SZ_ERROR_ARCHIVE;
    *out = *p_++;
    return SZ_OK;
  }
  // Lends a pointer into the header buffer instead of copying, so it is good only while that
  // buffer lives. On failure the cursor stays where it was and *out is not set.
  SRes Bytes(size_t n, const uint8_t** out) {
    if (n > Left()) return SZ_ERROR_ARCHIVE;
    *out = p_;
    p_ += n;
    return SZ_OK;
  }
  SRes Skip(uint64_t n) {
    // The 64-bit size comes straight from the header; comparing it with what is left, rather than
    // adding it to p_ first, avoids forming a pointer outside the buffer.
    if (n > Left()) return SZ_ERROR_ARCHIVE;
    p_ += n;
    return SZ_OK;
  }
  SRes U32(uint32_t* out) {
    const uint8_t* b;
    SRes r = Bytes(4, &b);
    if (r == SZ_OK) *out = Le32(b);
    return r;
  }
  SRes U64(uint64_t* out) {
    const uint8_t* b;
    SRes r = Bytes(8, &b);
    if (r == SZ_OK) *out = Le64(b);
    return r;
  }
  // The 7z variable-length number: the leading one bits of the first byte
  // count the little-endian bytes that follow; its other bits are the top.
  SRes Number(uint64_t* out) {
    uint8_t first;
    SRes r = Byte(&first);
    if (r != SZ_OK) return r;
    // Example: bytes 0x81 0x02. The top bit of 0x81 is set, so 0x02 is taken as the low byte; the
    // next bit is clear, so the remaining bits (0x81 & 0x3F = 1) go above it, giving 0x102 = 258.
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const uint64_t high = first & (mask - 1u);
        *out = value | (high << (8 * i));
        return SZ_OK;
      }
      uint8_t b;
      if ((r = Byte(&b)) != SZ_OK) return r;
      value |= uint64_t(b) << (8 * i);
      mask >>= 1;
    }
    *out = value;
    // Reached only for a first byte of 0xFF: all eight bits were markers, and the eight bytes
    // after it are the whole value.
    return SZ_OK;
  }
  // A number used as a count of records of at least `unit` bytes each
  // (bits when unit is 0: a bit vector of that many entries).
  SRes Count(uint32_t* out, uint32_t unit, uint64_t ceiling = UINT32_MAX) {
    uint64_t n;
    SRes r = Number(&n);
    if (r != SZ_OK) return r;
    // With 10 bytes left, a unit of 4 allows 2 records and a unit of 0 allows 80 bits. Callers
    // allocate by this count, so the limit keeps a few header bytes from asking for a huge array.
    const uint64_t room = unit ? Left() / unit : uint64_t(Left()) * 8;
    if (n > room || n > ceiling) return SZ_ERROR_ARCHIVE;
    *out = uint32_t(n);
    return SZ_OK;
  }
  SRes Id(uint64_t* out) { return Number(out); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Evaluates x once and leaves the enclosing function on an error, so it fits only functions
// returning SRes. The do/while makes it one statement, which the unbraced for and if bodies here
// rely on.
#define SZ_TRY(x)                  \
  do {                             \
    const SRes tryResult_ = (x);   \
    if (tryResult_ != SZ_OK) return tryResult_; \
  } while (0)

SRes ReadBits(Reader& in, uint32_t n, std::vector<bool>& bits) {
  const uint8_t* b;
  // The sum is made in 64 bits so that n + 7 cannot wrap, and the bytes are claimed before the
  // vector is sized, so an n the header cannot hold fails without allocating.
  SZ_TRY(in.Bytes((uint64_t(n) + 7) / 8, &b));
  bits.assign(n, false);
  // Entry 0 is the highest bit of the first byte. With n = 10, two bytes are read and entry 9 is
  // bit 6 of the second.
  for (uint32_t i = 0; i < n; ++i) bits[i] = (b[i >> 3] >> (7 - (i & 7))) & 1;
  return SZ_OK;
}

// "All defined" byte, else a bit vector.
SRes ReadDefined(Reader& in, uint32_t n, std::vector<bool>& bits) {
  // When this byte is set nothing else backs n, so the caller must have bounded n already.
  uint8_t all;
  SZ_TRY(in.Byte(&all));
  if (all) {
    bits.assign(n, true);
    return SZ_OK;
  }
  return ReadBits(in, n, bits);
}

// CRCs are stored for defined entries only, yet keep their entry's index: with bits 1, 0, 1 two
// values follow and land in crcs[0] and crcs[2]. An undefined entry reads 0, so test defined
// before using a CRC.
SRes ReadDigests(Reader& in, uint32_t n, std::vector<bool>& defined, std::vector<uint32_t>& crcs) {
  SZ_TRY(ReadDefined(in, n, defined));
  crcs.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i)
    if (defined[i]) SZ_TRY(in.U32(&crcs[i]));
  return SZ_OK;
}

SRes SkipProperties(Reader& in) {
  // Ends on any input: each round consumes at least one byte or fails.
  for (;;) {
    uint64_t type, size;
    SZ_TRY(in.Id(&type));
    if (type == kEnd) return SZ_OK;
    SZ_TRY(in.Number(&size));
    SZ_TRY(in.Skip(size));
  }
}

SRes ReadPackInfo(Reader& in, SzDatabase& db, uint64_t* packPos) {
  SZ_TRY(in.Number(packPos));
  uint32_t n;
  SZ_TRY(in.Count(&n, 1));
  uint64_t type;
  SZ_TRY(in.Id(&type));
  db.packSizes.assign(n, 0);
  db.packOffsets.assign(n, 0);
  if (type == kSize) {
    // Offsets count from the first pack stream, not from the file: sizes 100, 50, 7 give offsets
    // 0, 100, 150.
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
      SZ_TRY(in.Number(&db.packSizes[i]));
      db.packOffsets[i] = at;
      // Both terms stay at or below 2^62, so their sum cannot wrap in 64 bits.
      if (db.packSizes[i] > (uint64_t(1) << 62) || at + db.packSizes[i] > (uint64_t(1) << 62)) return SZ_ERROR_ARCHIVE;
      at += db.packSizes[i];
    }
    SZ_TRY(in.Id(&type));
  } else if (n != 0) {
    // Streams without sizes cannot be located; only a count of zero may omit the size section.
    return SZ_ERROR_ARCHIVE;
  }
  for (;;) {
    if (type == kEnd) return SZ_OK;
    if (type == kCRC) {
      std::vector<bool> defined;
      std::vector<uint32_t> crcs;
      // Pack stream CRCs are read only to move the cursor past them, as this section carries no
      // size to skip by. The values are dropped.
      SZ_TRY(ReadDigests(in, n, defined, crcs));
    } else {
      uint64_t size;
      SZ_TRY(in.Number(&size));
      SZ_TRY(in.Skip(size));
    }
    SZ_TRY(in.Id(&type));
  }
}

SRes ReadFolder(Reader& in, SzFolder& f) {
  uint32_t numCoders;
  SZ_TRY(in.Count(&numCoders, 2, kMaxCoders));
  // Zero coders must stop here, or numCoders - 1 below would wrap.
  if (numCoders == 0) return SZ_ERROR_UNSUPPORTED;
  f.coders.resize(numCoders);
  uint32_t numIn = 0;
  for (SzCoder& c : f.coders) {
    uint8_t flags;
    SZ_TRY(in.Byte(&flags));
    if (flags & 0xC0) return SZ_ERROR_UNSUPPORTED;
    const uint32_t idSize = flags & 0x0F;
    if (idSize > 8) return SZ_ERROR_UNSUPPORTED;
    const uint8_t* id;
    SZ_TRY(in.Bytes(idSize, &id));
    c.methodId = 0;
    // The id is big-endian: bytes 03 01 01 become 0x030101. At most eight bytes are accepted, so
    // it fits 64 bits.
    for (uint32_t i = 0; i < idSize; ++i) c.methodId = (c.methodId << 8) | id[i];
    c.numStreams = 1;
    if (flags & 0x10) {
      uint64_t ins, outs;
      SZ_TRY(in.Number(&ins));
      SZ_TRY(in.Number(&outs));
      // Every coder has exactly one output, so a coder's index is also its output's index.
      // outBound and mainStream depend on this.
      if (outs != 1 || ins == 0 || ins > kMaxFolderStreams) return SZ_ERROR_UNSUPPORTED;
      c.numStreams = uint32_t(ins);
    }
    if (flags & 0x20) {
      uint32_t size;
      SZ_TRY(in.Count(&size, 1));
      const uint8_t* props;
      SZ_TRY(in.Bytes(size, &props));
      c.props.assign(props, props + size);
    }
    numIn += c.numStreams;
    if (numIn > kMaxFolderStreams) return SZ_ERROR_UNSUPPORTED;
  }
  // Each bond ties one input to one output. One bond fewer than there are coders leaves exactly
  // one output free, the folder's result.
  const uint32_t numBonds = numCoders - 1;
  if (numIn < numBonds + 1) return SZ_ERROR_UNSUPPORTED;
  std::vector<bool> inBound(numIn, false), outBound(numCoders, false);
  f.bonds.resize(numBonds);
  for (SzBond& b : f.bonds) {
    uint64_t i, o;
    SZ_TRY(in.Number(&i));
    SZ_TRY(in.Number(&o));
    // A second bond on the same input or output is refused; the counts of free inputs and outputs
    // used below hold only because the bonds are distinct.
    if (i >= numIn || o >= numCoders || inBound[i] || outBound[o]) return SZ_ERROR_ARCHIVE;
    inBound[i] = outBound[o] = true;
    b.inIndex = uint32_t(i);
    b.outIndex = uint32_t(o);
  }
  // Inputs not fed by a bond read pack streams. Two coders of one input each have one bond; if it
  // ties input 0 to output 1, then input 1 reads the pack stream and coder 0 is the main one.
  const uint32_t numPack = numIn - numBonds;
  f.packStreams.resize(numPack);
  if (numPack == 1) {
    // A single pack stream's input index is not stored, as only one input is left unbound, so it
    // is searched for.
    uint32_t i = 0;
    while (i < numIn && inBound[i]) ++i;
    if (i == numIn) return SZ_ERROR_ARCHIVE;
    f.packStreams[0] = i;
  } else {
    for (uint32_t& p : f.packStreams) {
      uint64_t i;
      SZ_TRY(in.Number(&i));
      if (i >= numIn || inBound[i]) return SZ_ERROR_ARCHIVE;
      // Marking the input as taken makes a repeated index fail the test above.
      inBound[i] = true;
      p = uint32_t(i);
    }
  }
  uint32_t main = 0;
  while (main < numCoders && outBound[main]) ++main;
  if (main == numCoders) return SZ_ERROR_ARCHIVE;
  f.mainStream = main;
  return SZ_OK;
}

SRes ReadUnpackInfo(Reader& in, SzDatabase& db) {
  uint64_t type;
  SZ_TRY(in.Id(&type));
  if (type != kFolder) return SZ_ERROR_ARCHIVE;
  uint32_t numFolders;
  // A folder takes at least four bytes (coder count, flags, id, size).
  SZ_TRY(in.Count(&numFolders, 4));
  uint8_t external;
  SZ_TRY(in.Byte(&external));
  if (external != 0) return SZ_ERROR_UNSUPPORTED;
  db.folders.assign(numFolders, SzFolder());
  // Folders take their pack streams consecutively: if the first uses 1 and the second 4, they
  // start at 0 and 1. Running past the streams read by ReadPackInfo is an error, so a folder
  // without pack info is refused.
  uint32_t packAt = 0;
  for (SzFolder& f : db.folders) {
    SZ_TRY(ReadFolder(in, f));
    f.firstPackStream = packAt;
    if (uint64_t(packAt) + f.packStreams.size() > db.packSizes.size()) return SZ_ERROR_ARCHIVE;
    packAt += uint32_t(f.packStreams.size());
  }
  SZ_TRY(in.Id(&type));
  if (type != kCodersUnpackSize) return SZ_ERROR_ARCHIVE;
  // The sizes, one per coder, come only after the definitions of all folders, hence a second pass.
  for (SzFolder& f : db.folders) {
    f.unpackSizes.assign(f.coders.size(), 0);
    for (uint64_t& s : f.unpackSizes) SZ_TRY(in.Number(&s));
  }
  for (;;) {
    SZ_TRY(in.Id(&type));
    if (type == kEnd) return SZ_OK;
    if (type == kCRC) {
      std::vector<bool> defined;
      std::vector<uint32_t> crcs;
      SZ_TRY(ReadDigests(in, numFolders, defined, crcs));
      for (uint32_t i = 0; i < numFolders; ++i) {
        db.folders[i].crcDefined = defined[i];
        db.folders[i].crc = crcs[i];
      }
    } else {
      uint64_t size;
      SZ_TRY(in.Number(&size));
      SZ_TRY(in.Skip(size));
    }
  }
}

// The substreams: how many files each folder holds, their sizes and CRCs.
struct Substreams {
  // The three vectors run in parallel, one entry per stream in folder order. Which folder an entry
  // belongs to is not stored; it follows from the numSubstreams of the folders.
  std::vector<uint64_t> sizes;
  std::vector<bool> crcDefined;
  std::vector<uint32_t> crcs;
};

SRes ReadSubStreamsInfo(Reader& in, SzDatabase& db, Substreams& ss) {
  // Without a count section each folder holds a single stream.
  for (SzFolder& f : db.folders) f.numSubstreams = 1;
  uint64_t type;
  SZ_TRY(in.Id(&type));
  uint64_t total = db.folders.size();
  if (type == kNumUnpackStream) {
    total = 0;
    for (SzFolder& f : db.folders) {
      // A folder's files after the first need a size each.
      SZ_TRY(in.Count(&f.numSubstreams, 0));
      total += f.numSubstreams;
      if (total > UINT32_MAX / 2) return SZ_ERROR_ARCHIVE;
    }
    SZ_TRY(in.Id(&type));
  }
  // Each stream after a folder's first needs a size of at least one byte, so a folder of 1000
  // streams needs 999 more bytes. Testing this before the reserve ties the memory taken to the
  // header's real length.
  uint64_t extra = 0;
  for (const SzFolder& f : db.folders)
    if (f.numSubstreams > 1) extra += f.numSubstreams - 1;
  if (extra > in.Left()) return SZ_ERROR_ARCHIVE;
  ss.sizes.clear();
  ss.sizes.reserve(total);
  for (const SzFolder& f : db.folders) {
    // A folder without streams has no last stream to receive the remainder, so it must add no
    // entry.
    if (f.numSubstreams == 0) continue;
    // Only the sizes of all but the last stream are stored; the last is what remains. A folder of
    // 100 bytes with three streams and sizes 30 and 50 yields 30, 50, 20.
    uint64_t sum = 0;
    if (type == kSize) {
      for (uint32_t j = 1; j < f.numSubstreams; ++j) {
        uint64_t s;
        SZ_TRY(in.Number(&s));
        sum += s;
        // sum < s catches a wrapped addition, which the comparison with the folder size alone
        // could miss.
        if (sum < s || sum > f.UnpackSize()) return SZ_ERROR_ARCHIVE;
        ss.sizes.push_back(s);
      }
    } else if (f.numSubstreams > 1) {
      return SZ_ERROR_ARCHIVE;
    }
    if (sum > f.UnpackSize()) return SZ_ERROR_ARCHIVE;
    ss.sizes.push_back(f.UnpackSize() - sum);
  }
  if (type == kSize) SZ_TRY(in.Id(&type));

  // Digests for the streams whose folder does not give one.
  uint32_t unknown = 0;
  // This count must match the digests stored, or the cursor would slip. A folder of one stream
  // whose own CRC is defined is left out.
  for (const SzFolder& f : db.folders)
    if (!(f.numSubstreams == 1 && f.crcDefined)) unknown += f.numSubstreams;
  ss.crcDefined.assign(ss.sizes.size(), false);
  ss.crcs.assign(ss.sizes.size(), 0);
  for (;;) {
    if (type == kEnd) break;
    if (type == kCRC) {
      std::vector<bool> defined;
      std::vector<uint32_t> crcs;
      SZ_TRY(ReadDigests(in, unknown, defined, crcs));
      // k walks the stored digests and s all streams. If a folder with its own CRC comes before
      // one of three streams, digests 0 to 2 go to streams 1 to 3.
      size_t k = 0, s = 0;
      for (const SzFolder& f : db.folders) {
        if (f.numSubstreams == 1 && f.crcDefined) {
          ss.crcDefined[s] = true;
          ss.crcs[s] = f.crc;
          ++s;
          continue;
        }
        for (uint32_t j = 0; j < f.numSubstreams; ++j, ++s, ++k) {
          ss.crcDefined[s] = defined[k];
          ss.crcs[s] = crcs[k];
        }
      }
    } else {
      uint64_t size;
      SZ_TRY(in.Number(&size));
      SZ_TRY(in.Skip(size));
    }
    SZ_TRY(in.Id(&type));
  }
  // Folders of one stream take the folder's CRC when no digests came.
  size_t s = 0;
  for (const SzFolder& f : db.folders) {
    if (f.numSubstreams == 1 && f.crcDefined && s < ss.crcDefined.size()) {
      ss.crcDefined[s] = true;
      ss.crcs[s] = f.crc;
    }
    s += f.numSubstreams;
  }
  return SZ_OK;
}

// Each section may be absent, but their order is fixed: one out of place is not matched by the
// later tests and fails the check for kEnd.
SRes ReadStreamsInfo(Reader& in, SzDatabase& db, Substreams& ss, uint64_t* packPos) {
  uint64_t type;
  SZ_TRY(in.Id(&type));
  *packPos = 0;
  bool sub = false;
  if (type == kPackInfo) {
    SZ_TRY(ReadPackInfo(in, db, packPos));
    SZ_TRY(in.Id(&type));
  }
  if (type == kUnpackInfo) {
    SZ_TRY(ReadUnpackInfo(in, db));
    SZ_TRY(in.Id(&type));
  }
  if (type == kSubStreamsInfo) {
    SZ_TRY(ReadSubStreamsInfo(in, db, ss));
    sub = true;
    SZ_TRY(in.Id(&type));
  }
  if (type != kEnd) return SZ_ERROR_ARCHIVE;
  // With no substreams section each folder is one stream, with the folder's full size and CRC.
  if (!sub) {
    ss.sizes.clear();
    ss.crcDefined.clear();
    ss.crcs.clear();
    for (SzFolder& f : db.folders) {
      f.numSubstreams = 1;
      ss.sizes.push_back(f.UnpackSize());
      ss.crcDefined.push_back(f.crcDefined);
      ss.crcs.push_back(f.crc);
    }
  }
  return SZ_OK;
}

SRes ReadFilesInfo(Reader& in, SzDatabase& db, const Substreams& ss) {
  // A file's name takes two bytes at least: a count the header cannot
  // hold is refused before any record is made for it.
  uint32_t numFiles;
  SZ_TRY(in.Count(&numFiles, 2));
  db.items.assign(numFiles, SzItem());
  std::vector<bool> emptyStream, emptyFile;
  uint32_t numEmpty = 0;
  for (;;) {
    uint64_t type, size;
    SZ_TRY(in.Id(&type));
    if (type == kEnd) break;
    SZ_TRY(in.Number(&size));
    if (size > in.Left()) return SZ_ERROR_ARCHIVE;
    // The property gets its own Reader, confined to its declared size, and the outer cursor moves
    // on at once. A property read partly or not at all therefore cannot shift the next one.
    Reader prop(in.Here(), size_t(size));
    SZ_TRY(in.Skip(size));
    switch (type) {
      case kEmptyStream:
        SZ_TRY(ReadBits(prop, numFiles, emptyStream));
        // The empty-file bits are numbered among the empty items only, so this count sets how many
        // kEmptyFile reads. Until kEmptyStream has been seen it is 0.
        numEmpty = uint32_t(std::count(emptyStream.begin(), emptyStream.end(), true));
        emptyFile.assign(numEmpty, false);
        break;
      case kEmptyFile:
        SZ_TRY(ReadBits(prop, numEmpty, emptyFile));
        break;
      case kName: {
        uint8_t external;
        SZ_TRY(prop.Byte(&external));
        if (external != 0) return SZ_ERROR_UNSUPPORTED;
        const size_t units = prop.Left() / 2;
        const uint8_t* p = prop.Here();
        db.names.resize(units);
        for (size_t i = 0; i < units; ++i) db.names[i] = uint16_t(p[2 * i] | p[2 * i + 1] << 8);
        // Names lie end to end, each closed by a zero unit, and items refer to them by position.
        // The units a, 0, b, c, 0 give item 0 start 0 length 1 and item 1 start 2 length 2. A name
        // without its zero is refused.
        size_t at = 0;
        for (SzItem& item : db.items) {
          size_t end = at;
          while (end < units && db.names[end] != 0) ++end;
          if (end >= units) return SZ_ERROR_ARCHIVE;
          item.hasName = true;
          item.nameStart = uint32_t(at);
          item.nameLength = uint32_t(end - at);
          at = end + 1;
        }
        break;
      }
      case kMTime: {
        std::vector<bool> defined;
        SZ_TRY(ReadDefined(prop, numFiles, defined));
        uint8_t external;
        SZ_TRY(prop.Byte(&external));
        if (external != 0) return SZ_ERROR_UNSUPPORTED;
        for (uint32_t i = 0; i < numFiles; ++i) {
          if (!defined[i]) continue;
          SZ_TRY(prop.U64(&db.items[i].mtime));
          db.items[i].mtimeDefined = true;
        }
        break;
      }
      default:
        break;  // other properties (times, attributes, padding) are not used
    }
  }
  // Hand the substreams out to the files that have data, folder by folder.
  uint32_t folder = 0, inFolder = 0, emptyIndex = 0;
  size_t stream = 0;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < numFiles; ++i) {
    SzItem& item = db.items[i];
    // Without the empty-stream property every item has data.
    const bool empty = !emptyStream.empty() && emptyStream[i];
    item.hasStream = !empty;
    if (empty) {
      // An item without data is a folder unless its bit marks it as an empty file; emptyIndex
      // counts the empty items alone, as the bits do.
      item.isDir = !(emptyIndex < emptyFile.size() && emptyFile[emptyIndex]);
      ++emptyIndex;
      continue;
    }
    // A loop rather than a single step, because folders holding no streams have to be passed over.
    while (folder < db.folders.size() && inFolder >= db.folders[folder].numSubstreams) {
      ++folder;
      inFolder = 0;
      offset = 0;
    }
    if (folder >= db.folders.size() || stream >= ss.sizes.size()) return SZ_ERROR_ARCHIVE;
    if (inFolder == 0) db.folders[folder].firstItem = i;
    item.folder = int32_t(folder);
    item.offset = offset;
    item.size = ss.sizes[stream];
    item.crcDefined = ss.crcDefined[stream];
    item.crc = ss.crcs[stream];
    offset += item.size;
    ++stream;
    ++inFolder;
  }
  return SZ_OK;
}

SRes ReadHeader(Reader& in, SzDatabase& db) {
  uint64_t type;
  SZ_TRY(in.Id(&type));
  if (type == kArchiveProperties) {
    SZ_TRY(SkipProperties(in));
    SZ_TRY(in.Id(&type));
  }
  if (type == kAdditionalStreamsInfo) {
    // Parsed into a throwaway database just to move the cursor past the section, which has no
    // overall size; db stays untouched.
    SzDatabase unused;
    Substreams ss;
    uint64_t packPos;
    SZ_TRY(ReadStreamsInfo(in, unused, ss, &packPos));
    SZ_TRY(in.Id(&type));
  }
  // Stays empty when there is no main streams section; ReadFilesInfo then refuses any item that
  // has data.
  Substreams ss;
  if (type == kMainStreamsInfo) {
    uint64_t packPos;
    SZ_TRY(ReadStreamsInfo(in, db, ss, &packPos));
    // Bounded before the conversion to a signed offset. The 32 below is the length of the start
    // header: an archive at 1000 with packPos 0 has its data at 1032.
    if (packPos > (uint64_t(1) << 62)) return SZ_ERROR_ARCHIVE;
    db.dataStart = db.archiveStart + 32 + int64_t(packPos);
    SZ_TRY(in.Id(&type));
  }
  if (type == kFilesInfo) {
    SZ_TRY(ReadFilesInfo(in, db, ss));
    SZ_TRY(in.Id(&type));
  }
  return type == kEnd ? SZ_OK : SZ_ERROR_ARCHIVE;
}

// The header of an archive whose start header is zeros, as 7-Zip finds
// it: in the file's last 512 bytes, which must end in a zero byte (the end
// id), the last place where an encoded header (its pack info next) or a
// plain one (its main streams info next) begins; the header runs from
// there to the end. No byte past the start header: size 0.
SRes FindTrailingHeader(DecFile stream, int64_t start, uint64_t* nextOffset, uint64_t* nextSize) {
  *nextOffset = *nextSize = 0;
  if (dec_fseek64(stream, 0, SEEK_END) != 0) return SZ_ERROR_READ;
  const int64_t fileSize = dec_ftell64(stream);
  const int64_t after = start + 32;
  // A failed position query, which gives a negative size, also ends here, before the unsigned
  // subtraction.
  if (fileSize < after) return SZ_ERROR_INPUT_EOF;
  const uint64_t rest = uint64_t(fileSize - after);
  if (rest == 0) return SZ_OK;
  constexpr size_t kCheckSize = 512;
  const size_t check = size_t(std::min<uint64_t>(rest, kCheckSize));
  // The shortest match is two id bytes plus the end id.
  if (check < 3) return SZ_ERROR_ARCHIVE;
  uint8_t tail[kCheckSize];
  if (dec_fseek64(stream, fileSize - int64_t(check), SEEK_SET) != 0 || dec_fread(tail, 1, check, stream) != check)
    return SZ_ERROR_READ;
  if (tail[check - 1] != kEnd) return SZ_ERROR_ARCHIVE;
  // Starts at the last but one byte so that tail[i + 1] stays inside the buffer, and goes
  // backwards so that the last match wins. i is unsigned, so the loop must stop at 0 before
  // decrementing.
  for (size_t i = check - 2;; --i) {
    // Example: with 1000 bytes after the start header, a match at index 400 of the 512 checked
    // gives size 112 and offset 888.
    if ((tail[i] == kEncodedHeader && tail[i + 1] == kPackInfo) ||
        (tail[i] == kHeader && tail[i + 1] == kMainStreamsInfo)) {
      *nextSize = check - i;
      *nextOffset = rest - *nextSize;
      return SZ_OK;
    }
    if (i == 0) return SZ_ERROR_ARCHIVE;
  }
}

}  // namespace

uint32_t SzCrc32(const uint8_t* data, size_t size, uint32_t crc) { return DecCRC32Update(crc, data, size); }

// archiveStart, enforceCRC and startHeaderRecovered are kept, so the database can be cleared
// between nested headers without losing the settings of the open.
void SzDatabase::Clear() {
  dataStart = archiveStart;
  packSizes.clear();
  packOffsets.clear();
  folders.clear();
  items.clear();
  names.clear();
}

// Converts the name to UTF-8, at most maxBytes long; an item without a name gives an empty string.
std::string SzDatabase::ItemName(const SzItem& item, size_t maxBytes) const {
  std::string out;
  if (!item.hasName) return out;
  const uint16_t* p = names.data() + item.nameStart;
  for (uint32_t i = 0; i < item.nameLength; ++i) {
    uint32_t c = p[i];
    // A surrogate pair makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The second unit must lie within this name, so a pair never reaches into the next
    // one.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < item.nameLength && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner becomes the replacement character, since it has no valid
      // UTF-8 form.
      c = 0xFFFD;
    }
    char b[4];
    size_t n;
    if (c < 0x80) {
      b[0] = char(c);
      n = 1;
    } else if (c < 0x800) {
      b[0] = char(0xC0 | (c >> 6));
      b[1] = char(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      b[0] = char(0xE0 | (c >> 12));
      b[1] = char(0x80 | ((c >> 6) & 0x3F));
      b[2] = char(0x80 | (c & 0x3F));
      n = 3;
    } else {
      b[0] = char(0xF0 | (c >> 18));
      b[1] = char(0x80 | ((c >> 12) & 0x3F));
      b[2] = char(0x80 | ((c >> 6) & 0x3F));
      b[3] = char(0x80 | (c & 0x3F));
      n = 4;
    }
    // Cuts between characters, never inside one: with room for 4 bytes, three ASCII letters and a
    // two-byte character yield only the letters.
    if (out.size() + n > maxBytes) break;
    out.append(b, n);
  }
  return out;
}

SRes SzParseHeader(SzDatabase& db, const uint8_t* data, size_t size, DecFile stream, bool decodeEncoded) {
  // Owns the bytes that data points to from the second round on, so it must outlive the loop body.
  std::vector<uint8_t> decoded;
  for (int nesting = 0;; ++nesting) {
    Reader in(data, size);
    uint64_t type;
    SZ_TRY(in.Id(&type));
    // Drops the streams of the encoded header just decoded; they described where the header lay,
    // not the archive's files.
    db.Clear();
    if (type == kHeader) return ReadHeader(in, db);
    if (type != kEncodedHeader) return SZ_ERROR_ARCHIVE;
    // With decodeEncoded false the caller learns from this code that the header is encoded, and
    // nothing is decoded.
    if (!decodeEncoded || nesting >= kMaxHeaderNesting) return SZ_ERROR_UNSUPPORTED;
    Substreams ss;
    uint64_t packPos;
    SZ_TRY(ReadStreamsInfo(in, db, ss, &packPos));
    if (packPos > (uint64_t(1) << 62)) return SZ_ERROR_ARCHIVE;
    db.dataStart = db.archiveStart + 32 + int64_t(packPos);
    if (db.folders.empty()) return SZ_ERROR_ARCHIVE;
    // Only the first folder is decoded, and its whole output is taken as the next header.
    const uint64_t unpack = db.folders[0].UnpackSize();
    if (unpack == 0) return SZ_ERROR_ARCHIVE;
    // A header that claims to unpack to more than any real header refuses
    // before any memory is taken for it.
    if (unpack > kMaxHeaderSize) return SZ_ERROR_MEM;
    std::vector<uint8_t> next;
    try {
      next.resize(size_t(unpack));
    } catch (const std::bad_alloc&) {
      return SZ_ERROR_MEM;
    }
    FolderRequest request;
    request.db = &db;
    request.folder = 0;
    request.stream = stream;
    request.output = next.data();
    request.outputSize = uint32_t(unpack);
    request.header = true;
    SZ_TRY(SzDecodeFolder(request));
    // Swapped only once decoding has succeeded; data and size must be reset right after, as the
    // previous buffer goes away with next.
    decoded.swap(next);
    data = decoded.data();
    size = decoded.size();
  }
}

SRes SzArchiveOpen(SzDatabase& db, DecFile stream, int64_t start) {
  db.archiveStart = start;
  db.Clear();
  uint8_t head[32];
  if (dec_fseek64(stream, start, SEEK_SET) != 0 || dec_fread(head, 1, sizeof head, stream) != sizeof head)
    return SZ_ERROR_NO_ARCHIVE;
  if (memcmp(head, kSignature, sizeof kSignature) != 0) return SZ_ERROR_NO_ARCHIVE;
  if (head[6] != 0) return SZ_ERROR_UNSUPPORTED;
  // Layout of the start header: CRC at 8, header offset at 12, size at 20, header CRC at 28. The
  // CRC at 8 covers the 20 bytes from 12 on.
  uint64_t nextOffset = Le64(head + 12);
  uint64_t nextSize = Le64(head + 20);
  const uint32_t nextCrc = Le32(head + 28);
  db.startHeaderRecovered = false;
  if (Le32(head + 8) == 0 && nextOffset == 0 && nextSize == 0 && nextCrc == 0) {
    // A start header of zeros only (an empty archive's holds the CRC of its
    // zeros): 7-Zip looks for the header in the file's last bytes and reads
    // the archive from it, so it is read here too. Where none is found the
    // archive stays the empty one it claims to be.
    if (FindTrailingHeader(stream, start, &nextOffset, &nextSize) != SZ_OK || nextSize == 0) return SZ_OK;
    db.startHeaderRecovered = true;
  } else {
    if (db.enforceCRC && SzCrc32(head + 12, 20) != Le32(head + 8)) return SZ_ERROR_CRC;
    if (nextSize == 0) return SZ_OK;  // an empty archive
  }
  // Bounding the offset first keeps the sum for headerAt from wrapping.
  if (nextOffset > (uint64_t(1) << 62)) return SZ_ERROR_ARCHIVE;
  if (dec_fseek64(stream, 0, SEEK_END) != 0) return SZ_ERROR_READ;
  const int64_t fileSize = dec_ftell64(stream);
  const uint64_t headerAt = uint64_t(start) + 32 + nextOffset;
  // The order of the tests matters: the subtraction is valid only once headerAt is known to lie
  // within the file. With 500 bytes, start 0 and offset 400, headerAt is 432 and at most 68 bytes
  // may follow.
  if (fileSize < 0 || headerAt > uint64_t(fileSize) || nextSize > uint64_t(fileSize) - headerAt)
    return SZ_ERROR_INPUT_EOF;
  if (nextSize > kMaxHeaderSize) return SZ_ERROR_MEM;
  std::vector<uint8_t> header;
  try {
    header.resize(size_t(nextSize));
  } catch (const std::bad_alloc&) {
    return SZ_ERROR_MEM;
  }
  if (dec_fseek64(stream, int64_t(headerAt), SEEK_SET) != 0 ||
      dec_fread(header.data(), 1, header.size(), stream) != header.size())
    return SZ_ERROR_INPUT_EOF;
  // A header found by the search has no stored CRC to compare with, as the start header held only
  // zeros.
  if (db.enforceCRC && !db.startHeaderRecovered && SzCrc32(header.data(), header.size()) != nextCrc)
    return SZ_ERROR_CRC;
  // The vectors grown while parsing may throw; this turns that into a code and leaves no
  // half-filled database. After other errors db may still hold what was read so far.
  try {
    return SzParseHeader(db, header.data(), header.size(), stream, true);
  } catch (const std::bad_alloc&) {
    db.Clear();
    return SZ_ERROR_MEM;
  }
}

}  // namespace sevenzip
