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
//  16  2  format version (2; version 1 is still read)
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
// In version 2 each record's data is stored encoded: byte i of it XORed
// with byte i % 16 of kDataKey. The definitions then hold no signature's
// bytes as they are, so that no scanner (ours or another) takes the file
// for what it detects. The key is the same in every set, so that a set and
// the next one differ only where their signatures do (micro-definitions
// patches stay small), and the body check and a set's signature cover the
// bytes as stored. Version 1 stored the data as it is.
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
inline constexpr uint16_t kFormatVersion = 2;
inline constexpr uint16_t kFormatVersionPlain = 1;
inline constexpr uint8_t kDataKey[16] = {0xA7, 0x3C, 0xE1, 0x58, 0x9B, 0x24, 0xD6, 0x6F,
                                         0x12, 0xC9, 0x85, 0x7E, 0x30, 0xEB, 0x4D, 0xB2};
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
  uint16_t version = kFormatVersion;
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

// Reads a whole definitions file in place: the records point into `data`,
// whose record data stays as stored (see DecodeRecordData). With
// verifyCheck false the body check is not compared (for fuzzing the record
// reader). False with a message.
bool ReadDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsView* out,
                     std::string* error);

// Turns the stored record data of a file that `view` was read from into the
// signatures' own bytes, in place (nothing to do for version 1). `data` is
// the same buffer ReadDefinitions read; call once.
void DecodeRecordData(uint8_t* data, const DefsView& view);

// Applies the version 2 transform to bytes that start a record's data field
// (it is its own inverse).
void TransformRecordData(uint8_t* bytes, size_t size);

// The same, copied into signatures that own their bytes.
bool ParseDefinitions(const uint8_t* data, size_t size, bool verifyCheck, DefsSet* out,
                      std::string* error);

// Writes a definitions file (of the first format only for tests of sets
// written before the second); false with a message when the set breaks a
// rule.
bool SerializeDefinitions(const DefsSet& set, std::vector<uint8_t>* out, std::string* error,
                          uint16_t version = kFormatVersion);

}  // namespace umbr
