// The RAR decompressor: the sliding window and its memory rules, the input
// bit reader, canonical Huffman tables, the match copy and the write-out to
// the entry's data path, with the dispatch by compression version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/codecs/ppmd7/ppmd7.h"
#include "decomposer/codecs/ppmd7/zeroedblock.h"
#include "decomposer/engines/rar/rarbase.h"
#include "decomposer/engines/rar/rarvm.h"

namespace DecRarEngine {

// Where packed bytes come from and unpacked bytes go (the extractor's data
// path).
class UnpackIO {
 public:
  virtual ~UnpackIO() = default;
  // Bytes delivered, 0 at the end of the packed data, -1 on failure.
  virtual int ReadPacked(uint8_t* buffer, size_t count) = 0;
  // False stops the decoding (limits, abort, a failed write).
  virtual bool WriteOutput(const uint8_t* buffer, size_t count) = 0;
};

// Window limits: the largest window any entry may have (0 = the default
// 256 MiB).
struct UnpackLimits {
  uint64_t windowCap = 0;
  // Test aid: run the standard RAR 2.9 filter programs through the filter
  // machine instead of natively.
  bool interpretFilters = false;
};

inline constexpr uint64_t kDefaultWindowCap = uint64_t(256) << 20;
inline constexpr uint32_t kMaxFilterBlock = 0x400000;  // valid archives never filter more at once

struct HuffmanTable {
  uint32_t count = 0;
  uint32_t limit[16] = {};
  uint32_t position[16] = {};
  uint32_t quickBits = 7;
  uint8_t quickLength[1 << 10] = {};
  uint16_t quickSymbol[1 << 10] = {};
  uint16_t symbols[306] = {};
  void Build(const uint8_t* lengths, uint32_t n);
};

class BitReader {
 public:
  static constexpr size_t kSize = 0x18000;
  // The 16 bytes of slack past kSize that the wide loads may touch.
  static constexpr size_t kBytes = kSize + 16;
  // Reads kBytes of zeroed memory that its owner keeps (the decompressor's
  // block, where a short entry touches only the pages it reads).
  explicit BitReader(uint8_t* memory) : buffer(memory) {}
  void Reset() { pos = bit = 0; }
  // Big-endian loads of 4 and 8 bytes: the buffer has 16 bytes of slack
  // past kSize, so the bytes beyond the 3 or 5 that count are readable.
  uint32_t Peek16() const {
    if (pos > kSize - 3) return 0;
    uint32_t v;
    memcpy(&v, buffer + pos, 4);
    return (__builtin_bswap32(v) >> (16 - bit)) & 0xFFFF;
  }
  uint32_t Peek32() const {
    if (pos > kSize - 5) return 0;
    uint64_t v;
    memcpy(&v, buffer + pos, 8);
    return uint32_t(__builtin_bswap64(v) >> (32 - bit));
  }
  void Skip(uint32_t n) {
    n += bit;
    pos += n >> 3;
    bit = n & 7;
  }
  uint32_t Bits(uint32_t n) {  // n <= 16
    uint32_t v = Peek16() >> (16 - n);
    Skip(n);
    return v;
  }
  void AlignByte() {
    if (bit) {
      ++pos;
      bit = 0;
    }
  }
  uint8_t* buffer;
  size_t pos = 0;
  uint32_t bit = 0;
};

struct FixedTable15;
class Decompressor;

// Zeroed room left in the decompressor's block past its object and input
// buffers, handed out front to back and never taken back.
struct SpareRoom {
  uint8_t* next = nullptr;
  size_t left = 0;
};

// A zeroed working buffer (window, filter memory): cut from the spare room
// of the decompressor's block while it fits there, so that it shares the
// block's one huge page, else a block of its own.
class WorkArea {
 public:
  // A fresh zeroed area of at least bytes in place of the old one; false
  // when the system refuses it.
  bool Take(SpareRoom& spare, size_t bytes);
  uint8_t* get() const { return data_; }
  size_t size() const { return bytes_; }
  uint8_t& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  DecPpmd7::ZeroedBlock own_;
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
};

// The carry-less range decoder of RAR 2.9 PPM blocks (32-bit low, code and
// range), reading bytes through the decompressor's input.
class PpmRange29 : public DecPpmd7::RangeSource {
 public:
  explicit PpmRange29(Decompressor* owner) : owner_(owner) {}
  bool Init();
  uint32_t GetCount(uint32_t scale) override;
  void Decode(uint32_t start, uint32_t size) override;
  bool DecodeBinary(uint32_t p) override;
  // Set when the input ran out or the range collapsed (corrupt data).
  bool failed = false;

 private:
  void Normalize();
  uint32_t NextByte();
  Decompressor* owner_;
  uint32_t low_ = 0, code_ = 0, range_ = 0;
};

class Decompressor {
 public:
  // inputs: 2 * BitReader::kBytes zeroed bytes for the two readers, and
  // spare: zeroed room for the working buffers, both kept by the caller for
  // the decompressor's life (see DecompressorBlock).
  Decompressor(UnpackIO* io, ExitState* exit, UnpackLimits limits, uint8_t* inputs, SpareRoom spare);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Makes the window fit a dictionary of size bytes. A non-solid entry of a
  // known size never gets more than the next power of two above it; over
  // the cap (or size 0, a 4 GB dictionary) is a memory error.
  void PrepareWindow(uint64_t size, bool solid, int64_t unpackedSize);
  void SetDestinationSize(int64_t size) { destSize_ = size < 0 ? 0 : uint64_t(size); }
  // Decodes one entry; false when decoding failed or a write was refused.
  bool Decompress(int version, bool solid);
  uint64_t WrittenCount() const { return written_; }

 private:
  friend class PpmRange29;
  struct Filter5 {
    uint8_t type;
    uint32_t blockStart;
    uint32_t blockLength;
    uint8_t channels;
    bool nextWindow;
  };

  bool StartUp(bool solid);
  bool Refill();
  uint32_t Decode(const HuffmanTable& table);
  void CopyMatch(uint32_t length, size_t distance);
  bool WriteData(const uint8_t* data, size_t size);
  bool WriteArea(size_t start, size_t end);

  // RAR 2.9 (LZ blocks and filters; rar29.cpp).
  enum class FilterKind : uint8_t { kNone, kPassThrough, kE8, kE8E9, kItanium, kRgb, kAudio, kDelta, kUnknown };
  struct Filter29 {
    FilterKind kind = FilterKind::kNone;
    std::unique_ptr<VmProgram> program;  // kUnknown: interpreted
    uint32_t executions = 0;
    std::vector<uint8_t> savedGlobal;  // beyond the fixed 64 bytes
  };
  struct Pending29 {
    uint32_t filter = 0;
    uint32_t blockStart = 0;
    uint32_t blockLength = 0;
    bool nextWindow = false;
    bool prepared = false;
    uint32_t registers[7] = {};
    std::vector<uint8_t> global;
  };
  bool Unpack29(bool solid);
  bool ReadBlockHeader29();
  bool ReadFilterRecord29();
  bool AddFilter29(uint32_t flags, const std::vector<uint8_t>& code);
  bool WriteOut29();
  bool Execute29(Pending29& pending, uint32_t* outPos, uint32_t* outSize);
  void ResetFilters29(bool solid);
  // PPM blocks (rar29ppm.cpp).
  int ReadPpmByte29();
  bool InitPpm29();
  void PpmFallback29();
  int DecodePpm29();
  bool ReadFilterRecordPpm29();

  // RAR 1.5 (rar15.cpp).
  bool Unpack15(bool solid);
  uint32_t DecodeFixed15(const FixedTable15& table);
  uint32_t Adapt15(uint16_t* map, uint8_t* next, uint32_t place, bool bytes);
  void Correct15(uint16_t* map, uint8_t* next);
  void InitMaps15();
  void ReadFlags15();
  void ByteItem15();
  void LongMatch15();
  void ShortMatch15();
  void CopyMasked15(size_t distance, uint32_t length);

  // RAR 2.0 (rar20.cpp).
  struct Audio20 {
    int32_t k[5];
    int32_t d[4];
    int32_t lastDelta;
    uint32_t dif[11];
    uint32_t count;
    uint32_t lastByte;
  };
  bool Unpack20(bool solid);
  bool ReadTables20();
  uint8_t DecodeAudio20(uint32_t delta);
  void CopyWithHistory20(uint32_t length, size_t distance);
  bool Flush15();

  // RAR 5.0.
  bool Unpack50(bool solid);
  bool ReadBlockHeader50();
  bool ReadTables50();
  bool ReadFilter50();
  bool WriteOut50();
  bool ApplyFilter50(Filter5& filter, uint8_t* data, const uint8_t** out);
  uint32_t LengthFromSlot(uint32_t slot);

  UnpackIO* io_;
  ExitState* exit_;
  UnpackLimits limits_;
  BitReader in_;
  SpareRoom spare_;
  WorkArea window_;
  size_t windowSize_ = 0;
  size_t mask_ = 0;
  size_t decodePos_ = 0;
  size_t writtenPos_ = 0;
  size_t writeBorder_ = 0;
  uint64_t destSize_ = 0;
  uint64_t written_ = 0;
  size_t distances_[4] = {};
  uint32_t lastLength_ = 0;
  int64_t readTop_ = 0;
  int64_t readBorder_ = 0;
  bool failed_ = false;

  // RAR 5.0 block header and tables.
  int64_t blockSize_ = -1;
  int64_t blockStart_ = 0;
  uint32_t blockBits_ = 0;
  bool lastBlock_ = false;
  bool tablesPresent_ = false;
  bool tablesRead50_ = false;
  HuffmanTable main_, dist_, lowDist_, repLen_, bitLength_;
  std::vector<Filter5> filters_;

  // RAR 1.5 state.
  uint16_t byteMap15_[256] = {}, shortMap15_[256] = {}, longMap15_[256] = {}, flagMap15_[256] = {};
  uint8_t byteNext15_[256] = {}, longNext15_[256] = {}, flagNext15_[256] = {};
  uint32_t byteAverage_ = 0x3500, distanceAverage_ = 0, average1_ = 0, average2_ = 0, average3_ = 0;
  uint32_t byteRun_ = 0, shortToggle_ = 0, threshold15_ = 0x2001, byteWeight_ = 0x80, matchWeight_ = 0x80;
  int32_t flagCount_ = 0;
  uint8_t flagByte_ = 0;
  bool byteMode_ = false;
  uint32_t repeats15_ = 0;
  bool tablesReady15_ = false;

  // RAR 2.0 state.
  HuffmanTable main20_, dist20_, repLen20_, audio20_[4];
  uint8_t previousLengths20_[1028] = {};
  bool tablesReady20_ = false;
  bool audio_ = false;
  uint32_t channels_ = 1;
  uint32_t channel_ = 0;
  int32_t channelDelta_ = 0;
  Audio20 audioState_[4] = {};
  uint32_t distanceIndex_ = 0;
  size_t lastDistance_ = 0;
  int64_t remaining_ = 0;

  // RAR 2.9 state.
  HuffmanTable main29_, dist29_, lowDist29_, repLen29_;
  uint8_t previousLengths29_[404] = {};
  bool tablesRead29_ = false;
  uint32_t previousLowDistance_ = 0;
  uint32_t lowDistanceRepeats_ = 0;
  std::vector<std::unique_ptr<Filter29>> filterTable29_;
  std::vector<uint32_t> previousBlockLengths29_;
  uint32_t lastFilter29_ = 0;
  std::vector<std::unique_ptr<Pending29>> pending29_;
  WorkArea vmMemory_;  // the filter machine's memory, made at the first filter
  BitReader filterReader_;  // reads filter records; zero past the bytes in use
  size_t filterReaderUsed_ = 0;
  int64_t vmBudget_ = kVmInstructionBudget;  // one budget per entry
  WorkArea filterIn_;
  WorkArea filterOut_;
  DecPpmd7::Model ppmModel_;
  PpmRange29 ppmRange_{this};
  bool ppmMode_ = false;
  uint32_t ppmEscape_ = 2;
};

// A decompressor and its two input buffers in one zeroed block, which is
// large enough for a huge page: a page fault is dear (a virtual machine
// traps each one), and the object's tables and the buffers the packed data
// is read into otherwise fault in page by page, some thirty faults for an
// entry of tens of kilobytes where the block costs one.
class DecompressorBlock {
 public:
  DecompressorBlock() = default;
  ~DecompressorBlock() { Reset(); }
  DecompressorBlock(const DecompressorBlock&) = delete;
  DecompressorBlock& operator=(const DecompressorBlock&) = delete;
  // The decompressor, made at the first call (bad_alloc when the block is
  // refused).
  Decompressor* Get(UnpackIO* io, ExitState* exit, UnpackLimits limits);
  void Reset();

 private:
  DecPpmd7::ZeroedBlock block_;
  Decompressor* object_ = nullptr;
};

}  // namespace DecRarEngine
