#include "standins/engine/src/defs_format.h"

#include <cstring>
#include <unordered_set>

#include "standins/engine/src/sha256.h"

namespace umbr {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t BodyCheck(const uint8_t* body, size_t size) { return Le32(Sha256Of(body, size).data()); }

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

uint32_t SequenceNumber(const DefsDate& d) {
  return (static_cast<uint32_t>(d.year) - 2000u) * 10000000u + d.month * 100000u + d.day * 1000u +
         d.revision;
}

bool ValidateDate(const DefsDate& d, std::string* error) {
  if (d.year < 2000 || d.year > 2100) return Fail(error, "year must be 2000 to 2100");
  if (d.month < 1 || d.month > 12) return Fail(error, "month must be 1 to 12");
  if (d.day < 1 || d.day > DaysInMonth(d.year, d.month)) return Fail(error, "day is not in the month");
  if (d.revision < 1 || d.revision > 999) return Fail(error, "revision must be 1 to 999");
  return true;
}

bool ValidateSignature(const Signature& sig, std::string* error) {
  std::string who = "signature " + std::to_string(sig.id) + ": ";
  if (sig.id < 1 || sig.id > kMaxVirusId) return Fail(error, who + "id must be 1 to 2147483647");
  if (sig.flags & ~kKnownFlags) return Fail(error, who + "unknown flag bits");
  if (sig.categories.empty() || sig.categories.size() > kMaxCategories)
    return Fail(error, who + "needs 1 to 16 categories");
  if (sig.name.empty() || sig.name.size() > kMaxNameLength)
    return Fail(error, who + "name must have 1 to 255 bytes");
  for (unsigned char c : sig.name)
    if (c < 0x20 || c == 0x7F) return Fail(error, who + "name holds a control character");
  switch (sig.kind) {
    case SigKind::kPattern:
      if (sig.data.empty() || sig.data.size() > kMaxPatternLength)
        return Fail(error, who + "pattern must have 1 to 4096 bytes");
      break;
    case SigKind::kSha256:
      if (sig.data.size() != kDigestLength) return Fail(error, who + "digest must have 32 bytes");
      break;
    default:
      return Fail(error, who + "unknown kind");
  }
  return true;
}

bool ParseDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsSet* out,
                      std::string* error) {
  if (size < kHeaderSize) return Fail(error, "file too short for its header");
  if (size > kMaxDefsFileSize) return Fail(error, "file larger than 256 MiB");
  if (std::memcmp(data, kDefsMagic, 4) != 0) return Fail(error, "not a definitions file (no KORV)");
  DefsSet set;
  set.date.revision = Le32(data + 4);
  set.date.month = data[8];
  set.date.day = data[9];
  set.date.year = static_cast<uint16_t>(1900 + data[10]);
  set.date.sequence = Le32(data + 12);
  if (!ValidateDate(set.date, error)) return false;
  if (Le16(data + 16) != kFormatVersion) return Fail(error, "unsupported format version");
  if (Le16(data + 18) != kHeaderSize) return Fail(error, "unsupported header size");
  uint32_t count = Le32(data + 20);
  uint32_t bodySize = Le32(data + 24);
  const uint8_t* body = data + kHeaderSize;
  size_t left = size - kHeaderSize;
  if (bodySize != left) return Fail(error, "body size does not match the file size");
  if (count > kMaxRecords) return Fail(error, "too many records");
  if (static_cast<uint64_t>(count) * kRecordFixedSize > left)
    return Fail(error, "record count larger than the body can hold");
  if (verifyCheck && BodyCheck(body, left) != Le32(data + 28))
    return Fail(error, "body check does not match: the file is damaged");

  set.signatures.reserve(count);
  std::unordered_set<uint32_t> ids;
  size_t patternBytes = 0;
  const uint8_t* p = body;
  for (uint32_t i = 0; i < count; ++i) {
    std::string where = "record " + std::to_string(i) + ": ";
    if (left < kRecordFixedSize) return Fail(error, where + "truncated");
    uint32_t recordSize = Le32(p);
    if (recordSize < kRecordFixedSize || recordSize > left)
      return Fail(error, where + "size out of bounds");
    Signature sig;
    sig.id = Le32(p + 4);
    sig.flags = Le16(p + 8);
    sig.kind = static_cast<SigKind>(p[10]);
    size_t categories = p[11], nameLength = p[12], dataLength = Le16(p + 14);
    if (p[13] != 0) return Fail(error, where + "reserved byte is not 0");
    if (kRecordFixedSize + categories + nameLength + dataLength != recordSize)
      return Fail(error, where + "field lengths do not add up to the record size");
    const uint8_t* q = p + kRecordFixedSize;
    sig.categories.assign(q, q + categories);
    q += categories;
    sig.name.assign(reinterpret_cast<const char*>(q), nameLength);
    q += nameLength;
    sig.data.assign(q, q + dataLength);
    if (!ValidateSignature(sig, error)) return false;
    if (!ids.insert(sig.id).second) return Fail(error, where + "duplicate virus id");
    if (sig.kind == SigKind::kPattern) {
      patternBytes += dataLength;
      if (patternBytes > kMaxTotalPatternBytes) return Fail(error, "patterns exceed 16 MiB in total");
    }
    set.signatures.push_back(std::move(sig));
    p += recordSize;
    left -= recordSize;
  }
  if (left != 0) return Fail(error, "bytes left after the last record");
  *out = std::move(set);
  return true;
}

bool SerializeDefinitions(const DefsSet& set, std::vector<uint8_t>* out, std::string* error) {
  if (!ValidateDate(set.date, error)) return false;
  if (set.signatures.size() > kMaxRecords) return Fail(error, "too many signatures");
  std::vector<uint8_t> file(kHeaderSize, 0);
  std::unordered_set<uint32_t> ids;
  size_t patternBytes = 0;
  for (const Signature& sig : set.signatures) {
    if (!ValidateSignature(sig, error)) return false;
    if (!ids.insert(sig.id).second)
      return Fail(error, "signature " + std::to_string(sig.id) + ": duplicate virus id");
    if (sig.kind == SigKind::kPattern) patternBytes += sig.data.size();
    Put32(&file, static_cast<uint32_t>(kRecordFixedSize + sig.categories.size() + sig.name.size() +
                                       sig.data.size()));
    Put32(&file, sig.id);
    Put16(&file, sig.flags);
    file.push_back(static_cast<uint8_t>(sig.kind));
    file.push_back(static_cast<uint8_t>(sig.categories.size()));
    file.push_back(static_cast<uint8_t>(sig.name.size()));
    file.push_back(0);
    Put16(&file, static_cast<uint16_t>(sig.data.size()));
    file.insert(file.end(), sig.categories.begin(), sig.categories.end());
    file.insert(file.end(), sig.name.begin(), sig.name.end());
    file.insert(file.end(), sig.data.begin(), sig.data.end());
  }
  if (patternBytes > kMaxTotalPatternBytes) return Fail(error, "patterns exceed 16 MiB in total");
  if (file.size() > kMaxDefsFileSize) return Fail(error, "definitions larger than 256 MiB");
  uint8_t* h = file.data();
  std::memcpy(h, kDefsMagic, 4);
  Set32(h + 4, set.date.revision);
  h[8] = set.date.month;
  h[9] = set.date.day;
  h[10] = static_cast<uint8_t>(set.date.year - 1900);
  h[11] = 0;
  Set32(h + 12, set.date.sequence);
  h[16] = kFormatVersion & 0xFF;
  h[17] = kFormatVersion >> 8;
  h[18] = kHeaderSize & 0xFF;
  h[19] = 0;
  Set32(h + 20, static_cast<uint32_t>(set.signatures.size()));
  Set32(h + 24, static_cast<uint32_t>(file.size() - kHeaderSize));
  Set32(h + 28, BodyCheck(h + kHeaderSize, file.size() - kHeaderSize));
  *out = std::move(file);
  return true;
}

}  // namespace umbr
