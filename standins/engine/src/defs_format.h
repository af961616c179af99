// The definitions file "virscan1.dat": a 32-byte header followed by one
// record per signature, all numbers little-endian.
//
// Header
//   0  4  "KORV"
//   4  4  revision, 1 to 999
//   8  1  month, 1 to 12
//   9  1  day, 1 to the month's last day
//  10  1  year - 1900, 100 to 200
//  11  1  0
//  12  4  sequence number
//  16  2  format version (1)
//  18  2  header size (32)
//  20  4  record count
//  24  4  body size: bytes after the header
//  28  4  body check: the first four bytes of the SHA-256 of the body
//
// Record
//   0  4  record size, this field included
//   4  4  virus id, 1 to 2^31 - 1, unique in the file
//   8  2  flags (SigFlag)
//  10  1  kind (SigKind)
//  11  1  category count, 1 to 16
//  12  1  name length, 1 to 255
//  13  1  0
//  14  2  data length: 1 to 4096 for a byte pattern, 32 for a SHA-256 digest
//  16     categories (one byte each), name (no control characters), data
//
// The reader checks every size against what is left and against the limits
// below before it uses it: a damaged file is refused with a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace umbr {

inline constexpr char kDefsMagic[4] = {'K', 'O', 'R', 'V'};
inline constexpr char kDefsFileName[] = "virscan1.dat";
inline constexpr size_t kHeaderSize = 32;
inline constexpr uint16_t kFormatVersion = 1;
inline constexpr size_t kRecordFixedSize = 16;

inline constexpr size_t kMaxDefsFileSize = 256u << 20;
inline constexpr uint32_t kMaxRecords = 1u << 20;
inline constexpr size_t kMaxPatternLength = 4096;
inline constexpr size_t kMaxTotalPatternBytes = 16u << 20;
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxCategories = 16;
inline constexpr size_t kDigestLength = 32;
inline constexpr uint32_t kMaxVirusId = 0x7FFFFFFF;

enum SigFlag : uint16_t {
  kFlagFile = 0x01,
  kFlagMacro = 0x02,
  kFlagBoot = 0x04,
  kFlagRepairable = 0x08,
  kFlagDeleteToClean = 0x10,
  kKnownFlags = 0x1F,
};

enum class SigKind : uint8_t { kPattern = 1, kSha256 = 2 };

struct DefsDate {
  uint16_t year = 0;  // full year
  uint8_t month = 0;
  uint8_t day = 0;
  uint32_t revision = 0;
  uint32_t sequence = 0;
};

struct Signature {
  uint32_t id = 0;
  uint16_t flags = 0;
  SigKind kind = SigKind::kPattern;
  std::vector<uint8_t> categories;
  std::string name;
  std::vector<uint8_t> data;  // pattern bytes, or the 32-byte digest
};

struct DefsSet {
  DefsDate date;
  std::vector<Signature> signatures;
};

// A signature as loaded: its fixed fields, and the rest read from its record
// in the file's bytes, which must outlive it. No allocation per signature.
struct SigRecord {
  const uint8_t* record = nullptr;
  uint32_t id = 0;
  uint16_t flags = 0;
  SigKind kind = SigKind::kPattern;

  std::span<const uint8_t> categories() const { return {record + kRecordFixedSize, record[11]}; }
  std::string_view name() const {
    return {reinterpret_cast<const char*>(record) + kRecordFixedSize + record[11], record[12]};
  }
  std::span<const uint8_t> data() const {
    return {record + kRecordFixedSize + record[11] + record[12],
            static_cast<size_t>(record[14] | record[15] << 8)};
  }
};

struct DefsView {
  DefsDate date;
  std::vector<SigRecord> records;
  std::vector<std::pair<uint32_t, uint32_t>> byId;  // (virus id, record index), ascending
};

// Sequence number of a set: (year - 2000) * 10000000 + month * 100000 +
// day * 1000 + revision.
uint32_t SequenceNumber(const DefsDate& date);

// Checks the date fields that the header can carry; false with a message.
bool ValidateDate(const DefsDate& date, std::string* error);
// Checks one signature against the format's rules; false with a message.
bool ValidateSignature(const Signature& sig, std::string* error);

// Reads a whole definitions file in place: the records point into `data`.
// With verifyCheck false the body check is not compared (for fuzzing the
// record reader). False with a message.
bool ReadDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsView* out,
                     std::string* error);

// The same, copied into signatures that own their bytes.
bool ParseDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsSet* out,
                      std::string* error);

// Writes a definitions file; false with a message when the set breaks a rule.
bool SerializeDefinitions(const DefsSet& set, std::vector<uint8_t>* out, std::string* error);

}  // namespace umbr
