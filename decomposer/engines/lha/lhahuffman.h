// Huffman coding of the LHA methods: the canonical table the static
// methods decode with (and whose code assignment the encoder mirrors), the
// length-limited tree builder of the encoder, and the adaptive tree of
// "-lh1-".
#pragma once

#include <cstdint>

#include "decomposer/engines/lha/lhacodec.h"

namespace KorLHA {

inline constexpr int kCharSymbols = 510;   // block form: 256 literals + lengths 3..256
inline constexpr int kMaxTableSymbols = 510;

// A canonical Huffman code (lengths 1 to 16, shorter codes first, symbols
// in index order within a length) decoded by one lookup of the top
// tableBits bits and a short tree walk for longer codes.
class CHuffmanTable {
 public:
  // Builds over n lengths; false (and E_LHA_BAD_TABLE) when a length is
  // above 16 or the lengths do not form a complete code.
  bool Build(CErrorList* errors, int n, const uint8_t* lengths, int tableBits);
  // Every code decodes to symbol (a code of length 0).
  void SetSingle(int n, uint16_t symbol, int tableBits);
  // The next symbol, or -1 (E_LHA_BAD_TABLE recorded) when the bits lead
  // nowhere.
  int Decode(CErrorList* errors, CBitReader& bits) const {
    uint32_t top = bits.Peek(tableBits_);
    int j = table_[top];
    if (j < n_) {
      bits.Skip(length_[j]);
      return j;
    }
    return DecodeLong(errors, bits, j);
  }
  // The same over a reader's window (CBitReader::Window).
  int Decode(CErrorList* errors, CBitReader& bits, CBitReader::Window& w) const {
    uint32_t top = bits.Peek(w, tableBits_);
    int j = table_[top];
    if (j < n_) {
      bits.Skip(w, length_[j]);
      return j;
    }
    bits.Put(w);
    j = DecodeLong(errors, bits, j);
    w = bits.Take();
    return j;
  }
  uint8_t Length(int symbol) const { return length_[symbol]; }

 private:
  int DecodeLong(CErrorList* errors, CBitReader& bits, int node) const;
  int n_ = 0;
  int tableBits_ = 8;
  uint8_t length_[kMaxTableSymbols] = {};
  uint16_t table_[4096] = {};
  uint16_t left_[2 * kMaxTableSymbols] = {};
  uint16_t right_[2 * kMaxTableSymbols] = {};
};

// Builds code lengths (at most 16) and canonical codes for n symbols from
// their frequencies. Returns the number of symbols used; with one symbol
// (or none) *single holds it and every length is 0.
int BuildHuffmanCode(int n, const uint32_t* frequencies, uint8_t* lengths, uint16_t* codes, int* single);

// The adaptive Huffman tree of "-lh1-": 314 symbols whose tree keeps itself
// ordered by frequency, halving the counts when the root reaches 0x8000.
class CDynamicHuffman {
 public:
  static constexpr int kSymbols = 314;
  static constexpr int kNodes = 2 * kSymbols - 1;
  static constexpr int kRoot = kNodes - 1;
  void Start();
  int Decode(CBitReader& bits);
  void Encode(CBitWriter& out, int symbol);

 private:
  void Update(int symbol);
  void Rebuild();
  uint16_t freq_[kNodes + 1];
  int16_t parent_[kNodes + kSymbols];
  int16_t son_[kNodes];
};

// The fixed position code of "-lh1-" (64 codes) and the preset one of
// "-lh3-" (128 codes): lengths grow by one at each listed index.
void FixedPositionLengths(int method, uint8_t* lengths, int* count);

}  // namespace KorLHA
