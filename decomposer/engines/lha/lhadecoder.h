// The LHA decoders: one member's packed data into its content, for the
// methods "-lh0-" to "-lh7-" and "-lz4-", watching the size limit, the
// ratio limit and the abort flag after every literal and match.
#pragma once

#include <cstdint>

#include "decomposer/engines/lha/lhacodec.h"
#include "decomposer/engines/lha/lhadynamic.h"
#include "decomposer/engines/lha/lhahuffman.h"

namespace KorLHA {

// The method table in the order extraction searches it.
inline constexpr int kMethodCount = 12;
extern const char* const kMethods[kMethodCount];
enum MethodIndex : int {
  kLh0 = 0, kLh1, kLh2, kLh3, kLh4, kLh5, kLh6, kLh7, kLzs, kLz5, kLz4, kLhd,
};
// The index of a five-byte method identifier, or -1.
int FindMethod(const char* method);

struct DecodeStops {
  bool sizeLimit = false;
  bool abort = false;
  bool ratio = false;
};

class CLHADecoder {
 public:
  explicit CLHADecoder(CErrorList* errors) : errors_(errors), bits_(errors) {}
  // Decodes one member; returns the CRC-16 of what was written.
  uint16_t Decode(DecFile in, DecFile out, uint32_t uncompressed, uint32_t packed, int method,
                  const RatioSettings& ratio, DecodeStops* stops);
  // The LArc methods "-lzs-" and "-lz5-", which the engine refuses, for
  // the stand-alone reader (every other method as Decode, without a ratio
  // test).
  uint16_t DecodeLArc(DecFile in, DecFile out, uint32_t uncompressed, uint32_t packed, int method,
                      DecodeStops* stops);

 private:
  bool StartBlockForm(int dictionaryBits);
  bool ReadBlockTables();
  int DecodeBlockChar();
  int DecodeBlockPosition();
  bool ReadLengths(int symbols, int countBits, int special, CHuffmanTable* table);
  bool ReadCharLengths();
  int DecodeLh3Char();
  int DecodeTablePosition();  // "-lh1-" and "-lh3-": code × 64 + 6 bits
  bool ReadLh3Tables();
  int DecodeLzsChar();
  int DecodeLz5Char();
  void StartLz5(uint8_t* ring);

  CErrorList* errors_;
  CBitReader bits_;
  CHuffmanTable chars_, positions_, lengthCodes_;
  CDynamicHuffman dynamic_;
  CGrowingHuffman growing_;
  uint32_t blockCount_ = 0;
  int positionCodes_ = 0, positionCountBits_ = 0;
  bool larc_ = false;
  uint32_t larcMatch_ = 0, larcFlags_ = 0;
  int larcFlagsLeft_ = 0;
};

}  // namespace KorLHA
