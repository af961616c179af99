// The LHA encoders that a rebuild needs: "-lh1-" (adaptive characters,
// fixed position code, 4 KB dictionary) and the block form of "-lh5-" to
// "-lh7-", over a hash-chained match finder with one-step lazy matching;
// "-lh0-" is a stored copy. An encoding that would not shrink the member
// stops early with the no-gain flag, and the writer stores the member.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decomposer/engines/lha/lhacodec.h"
#include "decomposer/engines/lha/lhahuffman.h"

namespace KorLHA {

class CLHAEncoder {
 public:
  explicit CLHAEncoder(CErrorList* errors) : errors_(errors), out_(errors) {}
  // Compresses uncompressed bytes of source into out with the method
  // ("-lhN-"). Returns the CRC-16 of the bytes read; *byteCount the bytes
  // read, *packedCount the bytes written.
  uint16_t Encode(DecFile source, DecFile out, uint32_t uncompressed, uint32_t* byteCount, uint32_t* packedCount,
                  const char* method);

 private:
  struct Token {
    uint16_t code;      // literal byte or 256 + length - 3
    uint16_t distance;  // distance - 1 for matches
  };
  bool Fill(DecFile source, uint32_t uncompressed);
  void FindMatch(uint32_t position, uint32_t* length, uint32_t* distance);
  void Insert(uint32_t position);
  void Emit(const Token& token);
  void SendBlock();
  void WriteLengthTable(const uint8_t* lengths, int n, int countBits, int special);

  CErrorList* errors_;
  CBitWriter out_;
  int kind_ = 0;  // 1 adaptive, 2 block form
  uint32_t dictionaryBits_ = 0, dictionarySize_ = 0, maxMatch_ = 0;
  int positionCodes_ = 0, positionCountBits_ = 0;
  std::vector<uint8_t> window_;
  std::vector<int32_t> head_, prev_;
  uint32_t filled_ = 0;       // valid bytes in window_
  uint32_t read_ = 0;
  uint16_t crc_ = 0;
  bool sourceFailed_ = false;
  std::vector<Token> tokens_;
  CDynamicHuffman dynamic_;
  uint8_t fixedLengths_[64];
  uint16_t fixedCodes_[64];
};

}  // namespace KorLHA
