/*
 * Walks an LHA archive member by member, parsing each header into a CLHAHeader and passing the
 * packed data to the decoder. Open sets the stream at the first header. ReadHeader leaves it at
 * the member's data, and SkipMember or ExtractMember then seeks to the next header, so the calls
 * alternate. buffer_ holds just the header being parsed, and the level readers fill the caller's
 * struct from it. The parsing helpers return false on failure with the reason in errors_, from
 * which ReadHeader takes its result.
 */
#include "decomposer/engines/lha/lhaarchive.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "decomposer/io/deccalls.h"

namespace KorLHA {

namespace {
// One less than the size of CLHAHeader::name, which leaves room for the terminating zero.
constexpr uint32_t kMaxName = 1023;
}

CLHAArchive::CLHAArchive() {
  buffer_.reset(new (std::nothrow) uint8_t[kHeaderBufferSize]);
  encoder_.reset(new (std::nothrow) CLHAEncoder(&errors_));
  decoder_.reset(new (std::nothrow) CLHADecoder(&errors_));
  if (!buffer_ || !encoder_ || !decoder_) {
    errors_.Add(E_LHA_NO_MEMORY);
    throw std::bad_alloc();
  }
}

CLHAArchive::~CLHAArchive() { Close(); }

_E_LHA_ERROR CLHAArchive::Open(const char* path, uint32_t startOffset) {
  if (!path) {
    errors_.Add(E_LHA_NULL_ARGUMENT);
    return errors_.Last();
  }
  if (archive_) Close();
  path_ = path;
  archive_ = dec_fopen(path, "rb");
  if (!archive_) {
    errors_.Add(E_LHA_ARCHIVE_OPEN);
    return errors_.Last();
  }
  struct stat64 st {};
  // A size that cannot be had counts as 0; ReadCommonFields then refuses members with a packed
  // size above 0.
  archiveSize_ = dec_fstat64(archive_, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  startOffset_ = startOffset;
  if (startOffset != 0 && dec_fseek64(archive_, int64_t(startOffset), SEEK_SET) != 0) {
    // Reading from wherever the stream stands would parse the wrong bytes.
    errors_.Add(E_LHA_SEEK);
    return errors_.Last();
  }
  errors_.Add(E_LHA_OK);
  return errors_.Last();
}

_E_LHA_ERROR CLHAArchive::Rewind() {
  if (!archive_) {
    errors_.Add(E_LHA_NOT_OPEN);
  } else if (dec_fseek64(archive_, int64_t(startOffset_), SEEK_SET) != 0) {
    errors_.Add(E_LHA_SEEK);
  } else {
    errors_.Add(E_LHA_OK);
  }
  return errors_.Last();
}

bool CLHAArchive::AtEnd() { return archive_ && dec_feof(archive_); }

uint8_t CLHAArchive::Byte(uint32_t at) {
  if (at >= kHeaderBufferSize) {
    errors_.Add(E_LHA_BAD_DATA);
    return 0;
  }
  return buffer_[at];
}

// Multi-byte fields are little-endian: bytes 0x34 0x12 give 0x1234.
uint16_t CLHAArchive::Word(uint32_t at) { return uint16_t(Byte(at) | (Byte(at + 1) << 8)); }

uint32_t CLHAArchive::Dword(uint32_t at) { return uint32_t(Word(at)) | (uint32_t(Word(at + 2)) << 16); }

bool CLHAArchive::ReadMore(uint32_t at, uint32_t count) {
  // Added in 64 bits so that at + count cannot wrap round and pass the test.
  if (uint64_t(at) + count > kHeaderBufferSize) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  if (count == 0) return true;
  if (dec_fread(buffer_.get() + at, 1, count, archive_) != count) {
    errors_.Add(AtEnd() ? E_LHA_END_OF_ARCHIVE : E_LHA_BAD_DATA);
    return false;
  }
  return true;
}

_E_LHA_ERROR CLHAArchive::ReadHeader(CLHAHeader* header) {
  if (!archive_) {
    errors_.Add(E_LHA_NOT_OPEN);
    return errors_.Last();
  }
  if (!header) {
    errors_.Add(E_LHA_NULL_ARGUMENT);
    return errors_.Last();
  }
  // Bytes of the previous header must not show through where this one is shorter. The cleared
  // struct also leaves an empty, terminated name, which ReadExtendedHeaders relies on when it
  // takes the name's length.
  memset(buffer_.get(), 0, kHeaderBufferSize);
  memset(header, 0, sizeof *header);
  int64_t start = dec_ftell64(archive_);
  // headerStart has 32 bits, so a header starting beyond that range is refused rather than cut.
  if (start < 0 || start > int64_t(UINT32_MAX)) {
    errors_.Add(E_LHA_SEEK);
    return errors_.Last();
  }
  header->headerStart = uint32_t(start);
  // A zero first byte marks the end of the archive, as does having no byte left to read.
  if (dec_fread(buffer_.get(), 1, 1, archive_) != 1 || buffer_[0] == 0) {
    errors_.Add(E_LHA_END_OF_ARCHIVE);
    return errors_.Last();
  }
  // 21 bytes reach just far enough to include the level byte at offset 20, which sits at the same
  // place in all three levels and decides how the rest is read.
  if (dec_fread(buffer_.get() + 1, 1, 20, archive_) != 20) {
    errors_.Add(AtEnd() ? E_LHA_END_OF_ARCHIVE : E_LHA_READ);
    return errors_.Last();
  }
  uint32_t consumed = 0;
  bool ok = false;
  crcMismatch_ = false;
  switch (buffer_[20]) {
    case 0:
      ok = ReadLevel0(header, &consumed);
      break;
    case 1:
      ok = ReadLevel1(header, &consumed);
      break;
    case 2:
      ok = ReadLevel2(header, &consumed);
      break;
    default:
      errors_.Add(E_LHA_UNKNOWN_LEVEL);
      return errors_.Last();
  }
  if (!ok) {
    // Every failure names its reason; one that did not is malformed data.
    if (errors_.Last() == E_LHA_OK) errors_.Add(E_LHA_BAD_DATA);
    return errors_.Last();
  }
  // Includes the extended headers, so headerStart + headerSize is where the packed data begins;
  // SkipMember and ExtractMember compute the next header from it.
  header->headerSize = consumed;
  header->sizeFieldWidth = 2;
  // A level 2 header with a wrong CRC is reported as bad data only here, after its sizes are
  // filled in, so the caller can still step over the member.
  if (crcMismatch_) {
    crcMismatch_ = false;
    errors_.Add(E_LHA_BAD_DATA);
  } else {
    errors_.Add(E_LHA_OK);
  }
  return errors_.Last();
}

// Method, sizes, time, attribute and level (bytes 2 to 20) and, for levels
// 0 and 1, the name at nameAt.
bool CLHAArchive::ReadCommonFields(CLHAHeader* h, uint32_t nameAt, bool withName) {
  memcpy(h->method, buffer_.get() + 2, 5);
  h->method[5] = 0;
  h->packedSize = Dword(7);
  h->uncompressedSize = Dword(11);
  h->time = Dword(15);
  h->attribute = Byte(19);
  h->level = Byte(20);
  if (withName) {
    // The length is a single byte, so a name at offset 22 ends at 277 at the latest and fits both
    // buffer_ and h->name.
    uint32_t n = Byte(21);
    if (nameAt + n > kHeaderBufferSize) {
      errors_.Add(E_LHA_BAD_DATA);
      return false;
    }
    memcpy(h->name, buffer_.get() + nameAt, n);
    h->name[n] = 0;
  }
  // Packed data cannot be larger than the whole archive. At level 1 the value tested still
  // includes the extended headers, which ReadLevel1 subtracts afterwards.
  if (uint64_t(h->packedSize) > archiveSize_ || (h->uncompressedSize & 0x80000000u)) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  // Defaults for headers without Unix fields. They must be set before the level 0 Unix part or the
  // extended headers 0x50 and 0x51 are read, as those overwrite them.
  h->unixMode = 33206;
  h->userId = h->groupId = 0;
  return true;
}

bool CLHAArchive::ReadLevel0(CLHAHeader* h, uint32_t* consumed) {
  uint32_t H = buffer_[0];
  if (H < 20) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  // H leaves out the first two bytes, so the header has H + 2 bytes, of which 21 are already in
  // buffer_. With H = 40 that is 42 bytes in all and 21 still to read.
  if (!ReadMore(21, H - 19)) return false;
  uint8_t sum = 0;
  // The checksum is the sum modulo 256 of the bytes after the size and checksum bytes themselves.
  for (uint32_t i = 2; i <= H + 1; ++i) sum = uint8_t(sum + buffer_[i]);
  if (sum != buffer_[1]) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  if (!ReadCommonFields(h, 22, true)) return false;
  const uint32_t N = buffer_[21];
  // What H counts besides the name tells which fields follow it: 20 means none, 22 the data CRC,
  // more than 22 an OS id too, and 34 or more room for the Unix fields. H = 30 with an 8-byte name
  // gives 22. The difference is signed because a malformed N may exceed H; such a header ends in
  // the last branch.
  const int32_t d = int32_t(H) - int32_t(N);
  if (d >= 22) {
    h->crcPresent = true;
    h->dataCrc = Word(22 + N);
    if (d != 22) {
      h->osId = Byte(24 + N);
      if (h->osId == 'U' && d >= 34) {
        h->version = Byte(25 + N);
        h->time = Dword(26 + N);
        h->unixMode = Word(30 + N);
        h->userId = Word(32 + N);
        h->groupId = Word(34 + N);
      } else if (h->osId == 'U') {
        // Marked as Unix but too short for the Unix fields: the id is dropped and the defaults
        // stay.
        h->osId = 0;
      }
    }
  } else if (d == 20) {
    h->crcPresent = false;
    h->osId = 0;
  } else {
    errors_.Add(E_LHA_UNKNOWN_HEADER);
    return false;
  }
  *consumed = H + 2;
  return true;
}

bool CLHAArchive::ReadLevel1(CLHAHeader* h, uint32_t* consumed) {
  uint32_t H = buffer_[0];
  if (H < 20) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  if (!ReadMore(21, H - 19)) return false;
  uint8_t sum = 0;
  for (uint32_t i = 2; i <= H + 1; ++i) sum = uint8_t(sum + buffer_[i]);
  if (sum != buffer_[1]) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  if (!ReadCommonFields(h, 22, true)) return false;
  const uint32_t N = buffer_[21];
  if (int32_t(H) - int32_t(N) < 25) {
    // No room for the data CRC, OS id and the first extended header size.
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  h->crcPresent = true;
  h->dataCrc = Word(22 + N);
  h->osId = Byte(24 + N);
  uint32_t total = 0;
  // The basic header ends with the size of the first extended header, at bytes H and H + 1. No
  // running CRC is passed, so a header CRC found at this level is stored but not compared.
  if (!ReadExtendedHeaders(h, Word(H), &total, nullptr)) return false;
  // At level 1 the stored packed size covers the extended headers as well. A stored 1000 with 40
  // bytes of extended headers leaves 960 bytes of data.
  if (h->packedSize < total) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  h->packedSize -= total;
  uint64_t size = uint64_t(H) + 2 + total;
  if (size > UINT32_MAX) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  *consumed = uint32_t(size);
  return true;
}

bool CLHAArchive::ReadLevel2(CLHAHeader* h, uint32_t* consumed) {
  uint32_t length = Word(0);
  if (length < 26) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  // Completes the fixed part of 26 bytes, whose last two give the size of the first extended
  // header.
  if (!ReadMore(21, 5)) return false;
  if (!ReadCommonFields(h, 0, false)) return false;
  h->crcPresent = true;
  h->dataCrc = Word(21);
  h->osId = Byte(23);
  // The header CRC runs over the bytes in file order: the fixed part here, the extended headers in
  // ReadExtendedHeaders, then the padding byte.
  uint16_t crc = Crc16(0, buffer_.get(), 26);
  uint32_t total = 0;
  if (!ReadExtendedHeaders(h, Word(24), &total, &crc)) return false;
  // One spare byte is allowed because a length that is a multiple of 256 starts with a zero byte,
  // which ReadHeader takes for the end of the archive. A header of 256 bytes is padded to 257 to
  // avoid that.
  int64_t padding = int64_t(length) - 26 - int64_t(total);
  if (padding != 0 && padding != 1) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  if (padding == 1) {
    uint8_t pad = 0;
    if (dec_fread(&pad, 1, 1, archive_) != 1) {
      errors_.Add(AtEnd() ? E_LHA_END_OF_ARCHIVE : E_LHA_BAD_DATA);
      return false;
    }
    crc = Crc16(crc, &pad, 1);
  }
  *consumed = length;
  crcMismatch_ = crc != h->headerCrc;  // the header is still returned as read
  return true;
}

// Each extended header is a type byte, its data and two bytes with the size of the next one; a
// size of 0 ends the chain. The size counts all of these, so 8 means 5 bytes of data. Since each
// pass reads at least 3 bytes, the chain cannot outlast the file.
bool CLHAArchive::ReadExtendedHeaders(CLHAHeader* h, uint32_t first, uint32_t* total, uint16_t* crc) {
  std::unique_ptr<uint8_t[]> ext(new (std::nothrow) uint8_t[kHeaderBufferSize]);
  if (!ext) {
    errors_.Add(E_LHA_NO_MEMORY);
    return false;
  }
  char directory[kMaxName + 1] = {};
  bool haveDirectory = false;
  uint64_t sum = 0;
  uint32_t size = first;
  while (size != 0) {
    if (size > kHeaderBufferSize || size < 3) {
      errors_.Add(E_LHA_BAD_DATA);
      return false;
    }
    if (dec_fread(ext.get(), 1, size, archive_) != size) {
      errors_.Add(E_LHA_BAD_DATA);
      return false;
    }
    const uint8_t type = ext[0];
    const uint8_t* data = ext.get() + 1;
    const uint32_t dataSize = size - 3;
    auto word = [&](uint32_t at) { return uint16_t(data[at] | (data[at + 1] << 8)); };
    auto dword = [&](uint32_t at) { return uint32_t(word(at)) | (uint32_t(word(at + 2)) << 16); };
    // Cuts the text to max bytes and terminates it, so out needs max + 1 bytes.
    auto text = [&](char* out, uint32_t max) {
      uint32_t n = dataSize < max ? dataSize : max;
      memcpy(out, data, n);
      out[n] = 0;
    };
    switch (type) {
      case 0x00:
        if (dataSize < 2) {
          errors_.Add(E_LHA_BAD_DATA);
          return false;
        }
        // Has to be saved before the next line clears these bytes for the CRC taken below.
        h->headerCrc = word(0);
        ext[1] = ext[2] = 0;  // the CRC counts as zero in its own calculation
        break;
      case 0x01:
        text(h->name, kMaxName);
        break;
      case 0x02:
        text(directory, kMaxName);
        haveDirectory = true;
        break;
      case 0x40:
        if (dataSize >= 2) h->attribute = data[0];
        break;
      case 0x41:
        if (dataSize >= 24 && h->level == 1) {
          uint64_t lastWrite = 0;
          // Takes the second of three 8-byte little-endian stamps, highest byte first. The result
          // is in units of 100 ns and becomes Unix seconds: 116444736010000000 gives 1.
          for (int i = 7; i >= 0; --i) lastWrite = (lastWrite << 8) | data[8 + i];
          h->time = uint32_t((lastWrite - 116444736000000000ull) / 10000000ull);
        }
        break;
      case 0x50:
        if (dataSize >= 2) h->unixMode = word(0);
        break;
      case 0x51:
        if (dataSize >= 4) {
          // The group comes first here, while the Unix part of level 0 has the user first.
          h->groupId = word(0);
          h->userId = word(2);
        }
        break;
      case 0x52:
        text(h->groupName, 255);
        break;
      case 0x53:
        text(h->userName, 255);
        break;
      case 0x54:
        if (dataSize >= 4) h->time = dword(0);
        break;
      default:
        break;
    }
    // Types the switch ignores count towards the CRC too.
    if (crc) *crc = Crc16(*crc, ext.get(), size);
    sum += size;
    size = uint32_t(ext[size - 2] | (ext[size - 1] << 8));
  }
  // Joined after the loop because the directory may come before or after the name. No separator is
  // inserted: the directory has to end with its own.
  if (haveDirectory) {
    size_t dirLength = strlen(directory);
    size_t nameLength = strlen(h->name);
    // The directory wins when both are too long: 1000 bytes of it leave 23 for the name.
    if (dirLength + nameLength > kMaxName) nameLength = kMaxName - dirLength;
    char joined[kMaxName + 1];
    memcpy(joined, directory, dirLength);
    memcpy(joined + dirLength, h->name, nameLength);
    joined[dirLength + nameLength] = 0;
    memcpy(h->name, joined, dirLength + nameLength + 1);
  }
  if (sum > UINT32_MAX) {
    errors_.Add(E_LHA_BAD_DATA);
    return false;
  }
  *total = uint32_t(sum);
  return true;
}

_E_LHA_ERROR CLHAArchive::SkipMember(CLHAHeader* header) {
  if (!archive_) {
    errors_.Add(E_LHA_NOT_OPEN);
    return errors_.Last();
  }
  if (!header) {
    errors_.Add(E_LHA_NULL_ARGUMENT);
    return errors_.Last();
  }
  // Summed in 64 bits, as three 32-bit values can exceed 4 GiB.
  int64_t next = int64_t(header->headerStart) + header->headerSize + header->packedSize;
  if (dec_fseek64(archive_, next, SEEK_SET) != 0) errors_.Add(AtEnd() ? E_LHA_END_OF_ARCHIVE : E_LHA_SEEK);
  return errors_.Last();
}

_E_LHA_ERROR CLHAArchive::ConvertDelimiters(char* name) {
  if (!name) return E_LHA_NULL_ARGUMENT;
  for (char* p = name; *p; ++p) {
    // 0xFF is the format's own directory separator. The cast matters because a signed char never
    // equals 0xFF.
    if (*p == '\\' || uint8_t(*p) == 0xFF) *p = '/';
  }
  return E_LHA_OK;
}

void CLHAArchive::Extract(CLHAHeader* header, const char* outputPath) {
  // Looked up before the output is opened, so an unknown method does not create or truncate a
  // file.
  int method = FindMethod(header->method);
  if (method < 0) {
    errors_.Add(E_LHA_UNKNOWN_METHOD);
    return;
  }
  DecFile out = outputPath ? dec_fopen(outputPath, "wb") : nullptr;
  if (!out) {
    // Nothing was extracted: the member must not be handed on as whole.
    outputFailed_ = true;
    errors_.Add(E_LHA_WRITE);
    return;
  }
  DecodeStops stops;
  decoder_->Decode(archive_, out, header->uncompressedSize, header->packedSize, method, ratio_, &stops);
  // Closing may be the first moment a failed write shows; an earlier error keeps precedence.
  if (dec_fclose(out) != 0 && errors_.Last() == E_LHA_OK) errors_.Add(E_LHA_WRITE);
  if (stops.sizeLimit) errors_.Add(E_LHA_SIZE_LIMIT);
  if (stops.abort) errors_.Add(E_LHA_ABORTED);
  if (stops.ratio) errors_.Add(E_LHA_RATIO);
}

_E_LHA_ERROR CLHAArchive::ExtractMember(CLHAHeader* header, const char* outputPath) {
  // A read, write or table error left from an earlier member would make the decoder stop at its
  // first item.
  errors_.Reset();
  outputFailed_ = false;
  if (!archive_) {
    errors_.Add(E_LHA_NOT_OPEN);
    return errors_.Last();
  }
  if (!header) {
    errors_.Add(E_LHA_NULL_ARGUMENT);
    return errors_.Last();
  }
  Extract(header, outputPath);
  // Stand at the next header whatever the decoder consumed.
  _E_LHA_ERROR result = errors_.Last();
  // Stored members are copied by their uncompressed size, which need not equal packedSize, so the
  // position is computed from the header alone.
  int64_t next = int64_t(header->headerStart) + header->headerSize + header->packedSize;
  if (dec_fseek64(archive_, next, SEEK_SET) != 0) {
    errors_.Add(AtEnd() ? E_LHA_END_OF_ARCHIVE : E_LHA_SEEK);
    if (result == E_LHA_OK) result = errors_.Last();
  }
  // CBitReader takes a set error flag for a read failure, so one left standing would fail the next
  // member.
  dec_clearerr(archive_);
  return result;
}

}  // namespace KorLHA
