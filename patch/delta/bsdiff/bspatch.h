// Applying a BSDIFF40 delta: a 32-byte header, then three bzip2 streams
// (control triples, diff bytes, extra bytes), over a source held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KorDelta {

inline constexpr size_t kBsHeaderSize = 32;

// An 8-byte number of the format: the low 32 bits read as a signed value,
// negated when bit 7 of the last byte is set (0x80000000 stays negative).
int32_t BsReadNumber(const uint8_t* p);

struct BsHeader {
  int32_t ctrlLength = 0;
  int32_t diffLength = 0;
  int32_t newSize = 0;
  uint64_t extraLength = 0;
};

// Checks the header of a delta of `deltaSize` bytes before anything is
// allocated: signature (0x80040277), negative lengths, blocks longer than
// the delta and a target over the size limit (0x80070057).
int32_t BsParseHeader(const uint8_t* header, uint64_t deltaSize, BsHeader& out, std::string& message);

// Builds the target from the three compressed blocks (`body`, the delta
// after its header) and the source. 0, or a result code with `message`.
int32_t BsApply(const BsHeader& header, const uint8_t* body, const uint8_t* source, uint64_t sourceSize,
                std::vector<uint8_t>& target, std::string& message);

}  // namespace KorDelta
