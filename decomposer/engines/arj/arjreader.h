// CArjReader: an ARJ archive read header by header (the main header found
// also some way into a self-extracting file), and the data of one item
// decoded into a child file: stored, methods 1 to 3 (LZ77 with static
// Huffman blocks) and method 4 (fast LZ), through the output tests of the
// ARJ engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/engines/common/engineskeleton.h"

// Reader codes.
enum : int {
  kArjOk = 0,
  kArjNoStream = 2,
  kArjNotFound = 3,
  kArjBadHeader = 4,
  kArjBadHeaderCrc = 5,
  kArjNoMainHeader = 6,
  kArjEnd = 9,
  kArjGarbled = 10,
  kArjBadMethod = 11,
  kArjBadType = 12,
  kArjBadVersion = 13,
  kArjNextVolume = 17,
  kArjPreviousVolume = 18,
  kArjNoChild = 19,
};

struct ArjItem {
  std::string name;
  uint8_t firstHeaderSize = 0, version = 0, minVersion = 0, hostOs = 0, flags = 0, method = 0, fileType = 0;
  uint32_t dosTime = 0, packedSize = 0, size = 0, crc = 0;
  uint16_t fileMode = 0;
};

uint32_t ArjCrc32(uint32_t crc, const uint8_t* data, size_t size);

class CArjReader {
 public:
  CArjReader(DecFile stream, uint32_t identificationMode) : stream_(stream), mode_(identificationMode) {}

  // The main header's position, or -1: candidates "60 EA" whose header
  // CRC matches, within 500000 bytes unless the mode is 3.
  int64_t FindHeader();
  // The next header into `item`; a reader code (kArjEnd at the end mark).
  int ReadHeader(bool first, ArjItem* item);
  // Finds and reads the main header.
  int OpenArchive(ArjItem* mainHeader);
  // 0 or why the item cannot be extracted.
  static int CheckItem(const ArjItem& item);
  // The item's data (the stream at its start) into the writer; DECERR code.
  DECRESULT Decode(const ArjItem& item, CDecChildWriter& out, bool crcOn, uint32_t* crc);

 private:
  int GetByte();
  // Drops n bits: bitBuffer_ shows the next 16. The bytes are taken up to
  // eight ahead into a 64-bit store, so most calls only shift.
  void FillBuffer(int n) {
    if (n <= 16 && accBits_ >= 16 + n) {
      acc_ <<= n;
      accBits_ -= n;
    } else {
      FillSlow(n);
    }
    bitBuffer_ = uint16_t(acc_ >> 48);
  }
  void FillSlow(int n);
  void TopUp();
  uint32_t GetBits(int n);
  void StartBits(uint32_t packed);
  DECRESULT Output(const uint8_t* data, size_t n);
  DECRESULT Unstore(const ArjItem& item);
  DECRESULT DecodeHuffman(const ArjItem& item);
  DECRESULT DecodeFast(const ArjItem& item);
  bool ReadPtLen(int nn, int nbit, int special);
  bool ReadCLen();
  bool MakeTable(int count, const uint8_t* lengths, int tableBits, uint16_t* table, int tableSize);

  DecFile stream_;
  uint32_t mode_;
  // Bit reader.
  uint16_t bitBuffer_ = 0;
  uint64_t acc_ = 0;  // the stream's next bits, left-aligned
  int accBits_ = 0;    // how many of them are held
  uint32_t remaining_ = 0;
  std::vector<uint8_t> input_;
  size_t inputPos_ = 0, inputCount_ = 0;
  // Output.
  CDecChildWriter* out_ = nullptr;
  bool crcOn_ = false;
  uint32_t crc_ = 0;
  // Tables.
  uint8_t cLen_[510] = {};
  uint8_t ptLen_[20] = {};
  uint16_t cTable_[4096] = {};
  uint32_t cFast_[4096] = {};  // cTable_ with each leaf's code length above bit 16
  uint16_t ptTable_[256] = {};
  uint32_t ptFast_[256] = {};  // likewise for ptTable_ after the position table is read
  uint16_t left_[1019] = {};
  uint16_t right_[1019] = {};
};
