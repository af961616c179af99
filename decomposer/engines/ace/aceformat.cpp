/*
 * Reads an ACE file as a chain of header records, checked by length and CRC, and hands out the raw
 * bytes behind them. After Open, a caller finds the main header, seeks to its offset and then
 * calls Next for each record. dataLeft_ links the calls: ReadData draws it down, and the following
 * Next skips what remains. Record bytes pass through ReadRecord and then AceParseRecord, which
 * widens narrow layouts so that one set of field offsets serves both.
 */
#include "decomposer/engines/ace/aceformat.h"

#include <cstring>

#include "decomposer/core/decutil.h"
#include "decomposer/engines/ace/acenames.h"

namespace KorACE {

namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

// A record shorter than `at` is first padded with zeros, so the insert position exists.
void InsertZeros(std::vector<uint8_t>& bytes, size_t at, size_t count) {
  if (at > bytes.size()) bytes.resize(at);
  bytes.insert(bytes.begin() + long(at), count, 0);
}

const char kSignature[] = "**ACE**";
const char kUnregistered[] = "*UNREGISTERED VERSION*";

}  // namespace

uint32_t AceCrc(uint32_t reg, const uint8_t* data, size_t length) {
  // zlib's CRC-32 complements on the way in and out; the register is its
  // complement.
  return ~DecCRC32Update(~reg, data, length);
}

bool AceParseRecord(std::vector<uint8_t>& r, AceRecord* out) {
  if (r.size() < 7) return false;
  *out = AceRecord{};
  uint8_t type = r[4];
  uint16_t flags = Le16(&r[5]);
  if (flags & kAceFlagAddSize) {
    if (type == kAceTypeFile32) {
      // Packed and uncompressed sizes become 8 bytes each. Names longer
      // than the stored limit are cut below like any other.
      InsertZeros(r, 11, 4);
      // The first insertion moved the uncompressed size from offset 11 to 15, so its upper half
      // belongs at 19.
      InsertZeros(r, 19, 4);
      type = kAceTypeFile;
      flags |= kAceFlagWide;
    } else if (type == kAceTypeRecovery32) {
      InsertZeros(r, 11, 4);
      InsertZeros(r, 26, 4);
      type = kAceTypeRecovery;
      flags |= kAceFlagWide;
    } else if (!(flags & kAceFlagWide)) {
      InsertZeros(r, 11, 4);
      flags |= kAceFlagWide;
    }
    // Type and flags are written back so the bytes agree with their new layout; parsed again, they
    // would not be widened twice.
    r[4] = type;
    r[5] = uint8_t(flags);
    r[6] = uint8_t(flags >> 8);
    if (r.size() < 15) return false;
    out->dataSize = Le64(&r[7]);
  }
  out->type = type;
  out->flags = flags;
  if (type != kAceTypeFile) return true;
  if (!(flags & kAceFlagAddSize) || r.size() < 43) return false;
  out->packedSize = Le64(&r[7]);
  out->size = Le64(&r[15]);
  out->time = Le32(&r[23]);
  out->attributes = Le32(&r[27]);
  out->crc = Le32(&r[31]);
  out->method = r[35];
  out->quality = r[36];
  out->parameters = Le16(&r[37]);
  size_t length = Le16(&r[41]);
  if (length > kStoredNameLimit) length = kStoredNameLimit;
  if (length > r.size() - 43) return false;
  out->name = AceConvertName(&r[43], length);
  return true;
}

int32_t AceParseMain(const std::vector<uint8_t>& r, AceMainHeader* out) {
  if (r.size() < 31 || r[4] != kAceTypeMain || memcmp(&r[7], kSignature, 7) != 0) return kAceMalformed;
  size_t length = r[30];
  if (r.size() < 31 + length) return kAceMalformed;
  out->flags = Le16(&r[5]);
  out->versionNeeded = r[14];
  out->versionMade = r[15];
  out->host = r[16];
  out->volume = r[17];
  out->time = Le32(&r[18]);
  const uint16_t check1 = Le16(&r[22]), check2 = Le16(&r[24]);
  const uint8_t* creator = &r[31];
  int32_t status = kAceOk;
  bool unregistered = length >= 22 && memcmp(creator, kUnregistered, 22) == 0;
  if (!unregistered && (out->flags & kAceMainCreatorChecked) && uint16_t(check2 ^ uint16_t(out->time >> 12)) != check1) {
    status = kAceMalformed;
  }
  // This test comes second and overwrites the result of the first, so a header that fails both
  // reports kAceUnsupported.
  if (uint16_t(uint16_t(AceCrc(0xFFFFFFFFu, creator, length)) ^ uint16_t(out->time)) != check1) {
    status = kAceUnsupported;
  }
  return status;
}

bool AceReader::Open(const char* path) {
  Close();
  status_ = kAceOk;
  dataLeft_ = 0;
  file_ = dec_fopen(path, "rb");
  if (!file_) status_ = kAceOpenFailed;
  return file_ != nullptr;
}

// The status outlives the file handle, so a failure can still be read after closing.
void AceReader::Close() {
  if (file_) dec_fclose(file_);
  file_ = nullptr;
}

bool AceReader::Seek(int64_t offset) {
  // Otherwise Next would skip the old record's remaining data from the new position.
  dataLeft_ = 0;
  if (!file_ || dec_fseek64(file_, offset, SEEK_SET) != 0) {
    status_ = kAceSeekFailed;
    return false;
  }
  return true;
}

int AceReader::ReadRecord(std::vector<uint8_t>* bytes) {
  uint8_t head[4];
  size_t got = dec_fread(head, 1, 4, file_);
  if (got == 0) return 0;
  if (got < 4) return -1;
  // The size leaves out these four bytes, and so does the CRC, of which only the low 16 bits are
  // stored.
  uint32_t size = Le16(head + 2);
  if (size > kAceMaxRecord) return -1;
  bytes->assign(head, head + 4);
  bytes->resize(4 + size);
  if (dec_fread(bytes->data() + 4, 1, size, file_) != size) return -1;
  if (uint16_t(AceCrc(0xFFFFFFFFu, bytes->data() + 4, size)) != Le16(head)) return -1;
  return 1;
}

bool AceReader::FindMainHeader(uint32_t blocks, AceMainHeader* main) {
  if (!file_) return false;
  const size_t span = size_t(blocks) * 512;
  // The 32 extra bytes let a signature that starts at the very end of the span be compared whole.
  std::vector<uint8_t> window(span + 32);
  if (dec_fseek64(file_, 0, SEEK_SET) != 0) {
    status_ = kAceSeekFailed;
    return false;
  }
  size_t have = 0;
  while (have < window.size()) {
    size_t got = dec_fread(window.data() + have, 1, window.size() - have, file_);
    if (got == 0) break;
    have += got;
  }
  for (size_t p = 7; p < span && p + 7 <= have; ++p) {
    if (window[p] != '*' || memcmp(&window[p], kSignature, 7) != 0) continue;
    // The signature lies 7 bytes into the header: found at 1031, its record starts at 1024.
    int64_t start = int64_t(p) - 7;
    if (dec_fseek64(file_, start, SEEK_SET) != 0) continue;
    std::vector<uint8_t> bytes;
    if (ReadRecord(&bytes) != 1) continue;
    AceMainHeader found;
    int32_t checked = AceParseMain(bytes, &found);
    // Only a record that is too short or of another type lets the search go on. A main header that
    // fails its checks ends it with true, so the caller must look at the status as well.
    if (checked == kAceMalformed && (bytes.size() < 31 || bytes[4] != kAceTypeMain)) continue;
    found.offset = start;
    *main = found;
    status_ = checked;
    return true;
  }
  return false;
}

int AceReader::Next(AceRecord* record) {
  if (!file_) return 0;
  if (dataLeft_ > 0) {
    if (dataLeft_ > uint64_t(INT64_MAX) || dec_fseek64(file_, int64_t(dataLeft_), SEEK_CUR) != 0) {
      status_ = kAceSeekFailed;
      return 0;
    }
    dataLeft_ = 0;
  }
  int got = ReadRecord(&record_);
  if (got == 0) return 0;
  if (got < 0 || !AceParseRecord(record_, record)) {
    status_ = kAceMalformed;
    return 0;
  }
  dataLeft_ = (record->flags & kAceFlagAddSize) ? record->dataSize : 0;
  // Bit 0x2000 marks a continued member only in file records; for other types the flags are
  // cleared before ReadData tests them.
  recordFlags_ = record->IsFile() ? record->flags : 0;
  return 1;
}

size_t AceReader::ReadData(uint8_t* buffer, size_t count) {
  if (!file_ || status_ != kAceOk) return 0;
  if (count > dataLeft_) count = size_t(dataLeft_);
  size_t got = count ? dec_fread(buffer, 1, count, file_) : 0;
  dataLeft_ -= got;
  // The last bytes of a continued member are still returned, but with the status already set, so a
  // caller must check it even after a successful read.
  if (dataLeft_ == 0 && (recordFlags_ & kAceFileToNext)) {
    status_ = volume_ == 0 ? kAceVolumeFirst : kAceVolumeLater;
    Close();
  }
  return got;
}

}  // namespace KorACE
