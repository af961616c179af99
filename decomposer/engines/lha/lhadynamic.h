// The adaptive Huffman coding of "-lh2-": one tree of 286 characters (the
// last an escape followed by 8 bits) and one of positions that grows a leaf
// every 64 bytes of output, both kept ordered by frequency in blocks of
// equal counts with a leader each.
#pragma once

#include <cstdint>

#include "decomposer/engines/lha/lhacodec.h"

namespace KorLHA {

class CGrowingHuffman {
 public:
  static constexpr int kCharNodes = 628;    // nodes 0..627: characters, root 0
  static constexpr int kNodes = 884;        // nodes 628..883: positions, root 628
  static constexpr int kPositionBase = 314; // symbol index of position code 0
  static constexpr int kPositionRoot = kCharNodes;

  // Starts both trees for a dictionary of 2^dictionaryBits bytes.
  void Start(int alphabet, int maxMatch, int dictionaryBits);
  // The next character (escapes resolved), -1 when the input failed.
  int DecodeChar(CBitReader& bits);
  // The next distance (code × 64 + 6 bits) once `decoded` bytes have been
  // produced before this match.
  int DecodePosition(CBitReader& bits, uint32_t decoded);

 private:
  int Walk(CBitReader& bits, int from);
  int Increment(int p);
  void UpdateChar(int c);
  void UpdatePosition(int c);
  void Rebuild(int start, int end);
  void AddPositionLeaf(int p);
  int NewBlock(int leaderNode);

  int alphabet_ = 0, escape_ = 0;
  int16_t child_[kNodes] = {};
  int16_t parent_[kNodes] = {};
  int16_t block_[kNodes] = {};
  int16_t leader_[kNodes] = {};
  int16_t stock_[kNodes] = {};
  int16_t symbolNode_[kPositionBase + 128] = {};
  uint16_t frequency_[kNodes] = {};
  int freeBlock_ = 0;
  int lastPosition_ = kPositionRoot;  // M
  uint32_t positionUpdates_ = 0;
  uint32_t nextGrowth_ = 0, dictionarySize_ = 0;
  bool broken_ = false;
};

}  // namespace KorLHA
