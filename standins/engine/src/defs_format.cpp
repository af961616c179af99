/*
 * Reads and writes the binary definitions format: a fixed header followed by records of varying
 * length. ReadDefinitions checks the header, the body check and each record, and yields a view
 * whose records point into the caller's bytes, with their data still encoded as stored. From there
 * DecodeRecordData decodes that buffer in place, or ParseDefinitions makes decoded copies.
 * SerializeDefinitions goes the other way under the same date and field rules. The functions that
 * can fail return false with a message and leave their output untouched.
 */
#include "standins/engine/src/defs_format.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "standins/engine/src/sha256.h"

namespace umbr {
namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, because a top byte of 0x80 or more would not fit a signed
// int when moved up by 24.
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

// Keeps the first four digest bytes as a little-endian number, which is what the header has room
// for.
uint32_t BodyCheck(const uint8_t* body, size_t size) { return Le32(Sha256Of(body, size).data()); }

// Returns false so that a caller can report and leave in one statement; error may be null.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// The month must already be 1 to 12, as it indexes the table. By the century rule February has 29
// days in 2000 but 28 in 2100.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Packs the fields into decimal digits so that a later date or revision gives a larger number.
// Year 2001, month 2, day 3, revision 4 gives 10000000 + 200000 + 3000 + 4 = 10203004. This holds
// for dates that pass ValidateDate: a revision above 999 would spill into the day, and a year
// before 2000 would wrap around.
uint32_t SequenceNumber(const DefsDate& d) {
  return (static_cast<uint32_t>(d.year) - 2000u) * 10000000u + d.month * 100000u + d.day * 1000u +
         d.revision;
}

bool ValidateDate(const DefsDate& d, std::string* error) {
  if (d.year < 2000 || d.year > 2100) return Fail(error, "year must be 2000 to 2100");
  if (d.month < 1 || d.month > 12) return Fail(error, "month must be 1 to 12");
  // Stands after the month check because DaysInMonth indexes its table with the month.
  if (d.day < 1 || d.day > DaysInMonth(d.year, d.month)) return Fail(error, "day is not in the month");
  if (d.revision < 1 || d.revision > 999) return Fail(error, "revision must be 1 to 999");
  return true;
}

namespace {

// Takes loose fields so that the reader can test a record in place and the writer a Signature.
// Lengths arrive as size_t, so the writer's are tested before they are narrowed to one or two
// bytes in the file.
bool ValidateFields(uint32_t id, uint16_t flags, SigKind kind, size_t categories, std::string_view name,
                    size_t dataLength, std::string* error) {
  // The message is built only for a signature that breaks a rule.
  auto fail = [&](const char* why) { return Fail(error, "signature " + std::to_string(id) + ": " + why); };
  if (id < 1 || id > kMaxVirusId) return fail("id must be 1 to 2147483647");
  if (flags & ~kKnownFlags) return fail("unknown flag bits");
  if (categories == 0 || categories > kMaxCategories) return fail("needs 1 to 16 categories");
  if (name.empty() || name.size() > kMaxNameLength) return fail("name must have 1 to 255 bytes");
  // The unsigned type matters: bytes from 0x80 up are accepted, but as a signed char they would be
  // negative and count as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return fail("name holds a control character");
  switch (kind) {
    case SigKind::kPattern:
      if (dataLength == 0 || dataLength > kMaxPatternLength) return fail("pattern must have 1 to 4096 bytes");
      break;
    case SigKind::kSha256:
      if (dataLength != kDigestLength) return fail("digest must have 32 bytes");
      break;
    // The reader casts a raw byte to SigKind, so values outside the enum do arrive here.
    default:
      return fail("unknown kind");
  }
  return true;
}

}  // namespace

bool ValidateSignature(const Signature& sig, std::string* error) {
  return ValidateFields(sig.id, sig.flags, sig.kind, sig.categories.size(), sig.name, sig.data.size(),
                        error);
}

bool ReadDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsView* out,
                     std::string* error) {
  if (size < kHeaderSize) return Fail(error, "file too short for its header");
  if (size > kMaxDefsFileSize) return Fail(error, "file larger than 256 MiB");
  if (std::memcmp(data, kDefsMagic, 4) != 0) return Fail(error, "not a definitions file (no KORV)");
  DefsView view;
  view.date.revision = Le32(data + 4);
  view.date.month = data[8];
  view.date.day = data[9];
  view.date.year = static_cast<uint16_t>(1900 + data[10]);
  view.date.sequence = Le32(data + 12);
  if (!ValidateDate(view.date, error)) return false;
  view.version = Le16(data + 16);
  if (view.version != kFormatVersion && view.version != kFormatVersionPlain)
    return Fail(error, "unsupported format version");
  if (Le16(data + 18) != kHeaderSize) return Fail(error, "unsupported header size");
  uint32_t count = Le32(data + 20);
  uint32_t bodySize = Le32(data + 24);
  const uint8_t* body = data + kHeaderSize;
  size_t left = size - kHeaderSize;
  if (bodySize != left) return Fail(error, "body size does not match the file size");
  if (count > kMaxRecords) return Fail(error, "too many records");
  // Multiplied in 64 bits so that the product cannot wrap. The test also keeps a damaged count
  // from making the reserve calls below ask for far more memory than the file justifies.
  if (static_cast<uint64_t>(count) * kRecordFixedSize > left)
    return Fail(error, "record count larger than the body can hold");
  if (verifyCheck && BodyCheck(body, left) != Le32(data + 28))
    return Fail(error, "body check does not match: the file is damaged");

  view.records.reserve(count);
  view.byId.reserve(count);
  size_t patternBytes = 0;
  const uint8_t* p = body;
  auto where = [](uint32_t i) { return "record " + std::to_string(i) + ": "; };
  // On each round p is the next record and left the bytes from p to the end of the body; both move
  // by recordSize, which is tested against left first.
  for (uint32_t i = 0; i < count; ++i) {
    if (left < kRecordFixedSize) return Fail(error, where(i) + "truncated");
    uint32_t recordSize = Le32(p);
    if (recordSize < kRecordFixedSize || recordSize > left)
      return Fail(error, where(i) + "size out of bounds");
    SigRecord rec;
    rec.record = p;
    rec.id = Le32(p + 4);
    rec.flags = Le16(p + 8);
    rec.kind = static_cast<SigKind>(p[10]);
    size_t categories = p[11], nameLength = p[12], dataLength = Le16(p + 14);
    if (p[13] != 0) return Fail(error, where(i) + "reserved byte is not 0");
    // This must hold before rec.name() or rec.data() is used, as it keeps the variable parts
    // inside the record. After the 16 fixed bytes, 2 categories, a 5-byte name and 8 data bytes
    // need a record size of exactly 31.
    if (kRecordFixedSize + categories + nameLength + dataLength != recordSize)
      return Fail(error, where(i) + "field lengths do not add up to the record size");
    if (!ValidateFields(rec.id, rec.flags, rec.kind, categories, rec.name(), dataLength, error))
      return false;
    if (rec.kind == SigKind::kPattern) {
      patternBytes += dataLength;
      if (patternBytes > kMaxTotalPatternBytes) return Fail(error, "patterns exceed 16 MiB in total");
    }
    view.records.push_back(rec);
    view.byId.emplace_back(rec.id, i);
    p += recordSize;
    left -= recordSize;
  }
  if (left != 0) return Fail(error, "bytes left after the last record");
  // Ids are unique in a file: sorted, a repeated id sits beside its twin.
  std::sort(view.byId.begin(), view.byId.end());
  for (size_t k = 1; k < view.byId.size(); ++k)
    if (view.byId[k].first == view.byId[k - 1].first)
      return Fail(error, where(std::max(view.byId[k].second, view.byId[k - 1].second)) + "duplicate virus id");
  *out = std::move(view);
  return true;
}

// XOR is its own inverse, so this one function both encodes and decodes. The key starts over with
// each call, which lets a record be decoded without the ones before it.
void TransformRecordData(uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[i] ^= kDataKey[i % sizeof kDataKey];
}

// Must run once per buffer, since a second run would encode the data again. The view has to come
// from this same buffer, and once the bytes have changed the body check can no longer be verified
// against them.
void DecodeRecordData(uint8_t* data, const DefsView& view) {
  if (view.version == kFormatVersionPlain) return;
  for (const SigRecord& rec : view.records) {
    std::span<const uint8_t> d = rec.data();
    // The record's span is const; its offset from the start of the buffer gives a writable pointer
    // to the same bytes.
    TransformRecordData(data + (d.data() - data), d.size());
  }
}

bool ParseDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsSet* out,
                      std::string* error) {
  DefsView view;
  if (!ReadDefinitions(data, size, verifyCheck, &view, error)) return false;
  DefsSet set;
  set.date = view.date;
  set.signatures.reserve(view.records.size());
  for (const SigRecord& rec : view.records) {
    Signature sig;
    sig.id = rec.id;
    sig.flags = rec.flags;
    sig.kind = rec.kind;
    sig.categories.assign(rec.categories().begin(), rec.categories().end());
    sig.name.assign(rec.name());
    sig.data.assign(rec.data().begin(), rec.data().end());
    // The input is const, so the copy is decoded and the caller's bytes stay as stored.
    if (view.version != kFormatVersionPlain) TransformRecordData(sig.data.data(), sig.data.size());
    set.signatures.push_back(std::move(sig));
  }
  *out = std::move(set);
  return true;
}

bool SerializeDefinitions(const DefsSet& set, std::vector<uint8_t>* out, std::string* error,
                          uint16_t version) {
  if (version != kFormatVersion && version != kFormatVersionPlain)
    return Fail(error, "unsupported format version");
  if (!ValidateDate(set.date, error)) return false;
  if (set.signatures.size() > kMaxRecords) return Fail(error, "too many signatures");
  // Holds the header's place with zeros; the body size and check are known only after the last
  // record is written.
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
    // The data was just appended, so it is the tail of the file: with 100 bytes so far and 8 of
    // data, encoding starts at 92.
    if (version != kFormatVersionPlain)
      TransformRecordData(file.data() + file.size() - sig.data.size(), sig.data.size());
  }
  if (patternBytes > kMaxTotalPatternBytes) return Fail(error, "patterns exceed 16 MiB in total");
  if (file.size() > kMaxDefsFileSize) return Fail(error, "definitions larger than 256 MiB");
  // Taken only now because appending records may move the vector's storage.
  uint8_t* h = file.data();
  std::memcpy(h, kDefsMagic, 4);
  Set32(h + 4, set.date.revision);
  h[8] = set.date.month;
  h[9] = set.date.day;
  // The year is stored as an offset from 1900, so the latest valid year, 2100, becomes 200 and
  // fits the byte.
  h[10] = static_cast<uint8_t>(set.date.year - 1900);
  h[11] = 0;
  Set32(h + 12, set.date.sequence);
  h[16] = static_cast<uint8_t>(version);
  h[17] = static_cast<uint8_t>(version >> 8);
  h[18] = kHeaderSize & 0xFF;
  // The high byte of the header size is fixed at 0, so kHeaderSize has to stay below 256.
  h[19] = 0;
  Set32(h + 20, static_cast<uint32_t>(set.signatures.size()));
  Set32(h + 24, static_cast<uint32_t>(file.size() - kHeaderSize));
  // Computed over the encoded body, just as ReadDefinitions tests it before any decoding; the
  // header itself is not covered.
  Set32(h + 28, BodyCheck(h + kHeaderSize, file.size() - kHeaderSize));
  *out = std::move(file);
  return true;
}

}  // namespace umbr
