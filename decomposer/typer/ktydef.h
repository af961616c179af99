// The KTyDef typer definitions format: a file header, a little-endian and a
// big-endian section that describe the same definitions, and two byte
// pools (patterns, names) shared by both sections. Offsets count from the
// first byte of the image; pool references count from the pool's start.
// This header has no dependency beyond the standard library, so the build
// time generator of the built-in image can use it.
#pragma once

#include <cstdint>
#include <cstring>

namespace DecTyper {
namespace ktydef {

inline constexpr uint8_t kSignature[8] = {'K', 'T', 'y', 'D', 'e', 'f', 0x0A, 0x1A};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFileHeaderSize = 24;
inline constexpr uint32_t kSectionHeaderWords = 13;
inline constexpr uint32_t kSectionHeaderSize = kSectionHeaderWords * 4;
inline constexpr uint32_t kContentTypeRecordSize = 28;
inline constexpr uint32_t kRuleRecordSize = 20;
inline constexpr uint32_t kPatternRecordSize = 8;
inline constexpr uint32_t kRangeCheckRecordSize = 16;
inline constexpr uint32_t kIndexNodeSize = 1028;
// Larger images are refused before anything is allocated for them.
inline constexpr uint32_t kMaxImageSize = 16u << 20;

// Index node entries.
inline constexpr uint32_t kEntryList = 0x80000000u;  // low 28 bits: first word of a candidate list
inline constexpr uint32_t kEntryOne = 0x40000000u;   // low 28 bits: one content-type number
inline constexpr uint32_t kEntryNumberMask = 0x0FFFFFFFu;

// Words of a section header.
enum SectionField : uint32_t {
  kContentTypeOffset = 0,
  kContentTypeCount = 1,
  kRuleOffset = 2,
  kRuleCount = 3,
  kPatternOffset = 4,
  kPatternCount = 5,
  kRangeCheckOffset = 6,
  kRangeCheckCount = 7,
  kPatternPoolOffset = 8,
  kNamePoolOffset = 9,
  kNodeCount = 10,
  kNodeOffset = 11,
  kCandidateOffset = 12,
};

// Records as read, every field in host order.
struct ContentTypeRecord {
  uint32_t className;    // name pool reference of the content class
  uint32_t typeName;     // name pool reference of the MIME top-level type
  uint32_t subtypeName;  // name pool reference of the MIME subtype
  uint32_t byteOrderFlag;  // bit 0: the range checks' values are big-endian
  uint32_t reserved;
  uint32_t ruleCount;
  uint32_t firstRule;
};
struct RuleRecord {
  uint32_t base;
  uint32_t patternCount;
  uint32_t firstPattern;
  uint32_t rangeCheckCount;
  uint32_t firstRangeCheck;
};
struct PatternRecord {
  uint32_t offset;
  uint32_t poolOffset;  // pattern pool reference of the length byte
};
struct RangeCheckRecord {
  uint32_t offset;
  uint32_t width;  // 1, 2 or 4; any other width always passes
  uint32_t minimum;
  uint32_t maximum;
};
struct IndexNode {
  uint32_t dataOffset;
  uint32_t entries[256];
};
static_assert(sizeof(ContentTypeRecord) == kContentTypeRecordSize);
static_assert(sizeof(RuleRecord) == kRuleRecordSize);
static_assert(sizeof(PatternRecord) == kPatternRecordSize);
static_assert(sizeof(RangeCheckRecord) == kRangeCheckRecordSize);
static_assert(sizeof(IndexNode) == kIndexNodeSize);

inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t GetBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Decodes `count` records of 32-bit little-endian words, field by field.
template <typename Record>
void DecodeLe(const uint8_t* from, uint32_t count, Record* to) {
  constexpr uint32_t words = sizeof(Record) / 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w[words];
    for (uint32_t k = 0; k < words; ++k) w[k] = GetLe32(from + (uint64_t(i) * words + k) * 4);
    memcpy(&to[i], w, sizeof w);
  }
}

}  // namespace ktydef
}  // namespace DecTyper
