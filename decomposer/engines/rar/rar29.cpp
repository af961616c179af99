// The RAR 2.9 decoder (RAR 2.9 to 4.x archives): LZ blocks with four
// Huffman tables, filter records and the write-out of the window through
// the pending filters. The six standard filter programs, recognised by the
// length and CRC-32 of their code, run natively; a program whose check
// byte fails does nothing (its block passes through). Other programs run
// on the filter machine (rarvm.cpp). PPM blocks are decoded in rar29ppm.cpp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "decomposer/engines/rar/rarhash.h"
#include "decomposer/engines/rar/rarunpack.h"

namespace DecRarEngine {

namespace {

constexpr uint8_t kRar29LengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kRar29LengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint8_t kRar29ShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kRar29ShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// `kCounts[b]` is the number of slots with b extra bits, 60 in total. Each base follows on from
// the slot before it, so slot 6 starts at 8 with two bits.
struct DistanceSlots {
  uint32_t base[60];
  uint8_t bits[60];
  DistanceSlots() {
    static const uint8_t kCounts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
    uint32_t slot = 0, value = 0;
    for (uint32_t b = 0; b < 19; ++b) {
      for (uint32_t k = 0; k < kCounts[b]; ++k, ++slot) {
        base[slot] = value;
        bits[slot] = uint8_t(b);
        value += 1u << b;
      }
    }
  }
};
const DistanceSlots kSlots;

constexpr uint32_t kRar29MaxFilters = 8192;
constexpr uint32_t kVmSize = 0x40000;
constexpr uint32_t kVmMask = kVmSize - 1;
constexpr uint32_t kGlobalAddress = 0x3C000;
constexpr uint32_t kGlobalSize = 0x2000;
constexpr uint32_t kFixedGlobal = 64;

// A filter number of the record format.
uint32_t ReadNumber(BitReader& in) {
  // Two tag bits choose the size: 4, 8, 16 or 32 bits. In the 8-bit form a value below 16 would be
  // redundant, so four zero bits there announce eight more bits of a number near 2^32: 01 0000
  // 11111111 reads as 0xFFFFFFFF.
  uint32_t p = in.Peek16();
  switch (p & 0xC000) {
    case 0:
      in.Skip(6);
      return (p >> 10) & 0x0F;
    case 0x4000:
      if ((p & 0x3C00) == 0) {
        in.Skip(14);
        return 0xFFFFFF00 | ((p >> 2) & 0xFF);
      }
      in.Skip(10);
      return (p >> 6) & 0xFF;
    case 0x8000:
      in.Skip(2);
      return in.Bits(16);
    default: {
      in.Skip(2);
      uint32_t high = in.Bits(16);
      return high << 16 | in.Bits(16);
    }
  }
}

// Turns the absolute targets of x86 calls, and of jumps with `e9`, back into relative ones. With
// file offset 0 and the opcode at 0, the operand is at 1, so a stored 0x1001 becomes 0x1000.
// Stored values outside the 16 MiB range are left alone, except negative ones that were wrapped
// into it.
void StandardE8(uint8_t* m, uint32_t length, uint32_t fileOffset, bool e9) {
  if (length < 4 || length >= 0x3C000) return;
  for (uint32_t p = 0; p < length - 4;) {
    uint8_t b = m[p++];
    if (b == 0xE8 || (e9 && b == 0xE9)) {
      int32_t a = int32_t(Get32(m + p));
      int32_t o = int32_t(p + fileOffset);
      if (a < 0) {
        if (int64_t(a) + o >= 0) Put32(m + p, uint32_t(a) + 0x1000000);
      } else if (a < 0x1000000) {
        Put32(m + p, uint32_t(a) - uint32_t(o));
      }
      // Steps over the operand, so its bytes are not taken for opcodes.
      p += 4;
    }
  }
}

uint32_t GetBits(const uint8_t* m, uint32_t pos, uint32_t count) {
  // Loads 32 bits from the byte that holds `pos`, so the bit offset within that byte plus `count`
  // must not exceed 32. The 20-bit fields used below need at most 24.
  uint32_t v = Get32(m + pos / 8) >> (pos & 7);
  return v & ((1u << count) - 1);
}

void SetBits(uint8_t* m, uint32_t pos, uint32_t count, uint32_t value) {
  uint32_t mask = ((1u << count) - 1) << (pos & 7);
  uint32_t v = (Get32(m + pos / 8) & ~mask) | (value << (pos & 7) & mask);
  Put32(m + pos / 8, v);
}

void StandardItanium(uint8_t* m, uint32_t length, uint32_t fileOffset) {
  // The last field of a bundle is loaded from bytes 15 to 18, which this bound keeps inside the
  // block. The upper limit keeps the block below the global data.
  if (length < 21 || length >= 0x3C000) return;
  static const uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  uint32_t f = fileOffset >> 4;
  for (uint32_t p = 0; p < length - 21; p += 16, ++f) {
    // The low five bits of a 16-byte bundle are its template. For templates 16 and up, `kMasks`
    // tells which of the three 41-bit slots to look at.
    int b = int(m[p] & 0x1F) - 0x10;
    if (b >= 0) {
      uint32_t mask = kMasks[b];
      for (uint32_t i = 0; i < 3; ++i) {
        if (!(mask & (1u << i))) continue;
        uint32_t s = 41 * i + 5;
        if (GetBits(m + p, s + 37, 4) == 5) {
          uint32_t field = GetBits(m + p, s + 13, 20);
          // In a slot with opcode 5 the 20-bit field holds an absolute bundle number; subtracting
          // this bundle's own number, modulo 2^20, makes it relative again.
          SetBits(m + p, s + 13, 20, (field - f) & 0xFFFFF);
        }
      }
    }
  }
}

void StandardDelta(uint8_t* m, uint32_t length, uint32_t channels) {
  // Tells Execute29 that the output starts right behind the input.
  Put32(m + 0x3C020, length);
  // Input and output lie one after the other, so twice the length must stay below 0x3C000, where
  // the global data begins.
  if (length >= 0x1E000) return;
  // At most one channel per byte: more would only loop.
  if (channels > length) channels = length;
  uint32_t src = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    uint8_t previous = 0;
    // The input stores the channels one after another and the output interleaves them. With length
    // 6 and two channels, input bytes 0 to 2 go to 6, 8 and 10, and bytes 3 to 5 to 7, 9 and 11.
    for (uint32_t d = length + c; d < 2 * length; d += channels) m[d] = previous = uint8_t(previous - m[src++]);
  }
}

void StandardRgb(uint8_t* m, uint32_t length, uint32_t r0, uint32_t r1) {
  Put32(m + 0x3C020, length);
  int32_t width = int32_t(r0) - 3;
  if (length >= 0x1E000 || width < 0 || int32_t(r1) < 0) return;
  uint8_t* out = m + length;
  uint32_t src = 0;
  for (uint32_t c = 0; c < 3; ++c) {
    uint32_t previous = 0;
    for (uint32_t i = c; i < length; i += 3) {
      uint32_t predicted = previous;
      // The first bytes have no complete upper neighbours, so they are predicted from the previous
      // byte of the same channel alone.
      if (int64_t(i) - width >= 3) {
        uint32_t up = out[i - uint32_t(width)];
        uint32_t upLeft = out[i - uint32_t(width) - 3];
        int32_t p = int32_t(previous + up - upLeft);
        int32_t pa = abs(p - int32_t(previous)), pb = abs(p - int32_t(up)), pc = abs(p - int32_t(upLeft));
        // This is the Paeth choice known from PNG: the neighbour closest to left + up - upper
        // left, with ties going to left, then up.
        predicted = (pa <= pb && pa <= pc) ? previous : (pb <= pc ? up : upLeft);
      }
      out[i] = uint8_t(predicted - m[src++]);
      previous = out[i];
    }
  }
  // The first and third byte of each triple were stored as differences from the second, which is
  // added back here. The test for length 2 keeps `length - 2` from wrapping.
  for (uint32_t i = r1; length >= 2 && i < length - 2; i += 3) {
    out[i] = uint8_t(out[i] + out[i + 1]);
    out[i + 2] = uint8_t(out[i + 2] + out[i + 1]);
  }
}

void StandardAudio(uint8_t* m, uint32_t length, uint32_t channels) {
  Put32(m + 0x3C020, length);
  if (length >= 0x1E000) return;
  if (channels > length) channels = length;
  uint8_t* out = m + length;
  uint32_t src = 0;
  // Works like the RAR 2.0 audio predictor, but with three weights per channel, and the channels
  // come one after another, so the state starts afresh for each.
  for (uint32_t c = 0; c < channels; ++c) {
    uint32_t previousByte = 0;
    int32_t previousDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
    uint32_t errors[7] = {};
    uint32_t n = 0;
    for (uint32_t i = c; i < length; i += channels, ++n) {
      d3 = d2;
      d2 = previousDelta - d1;
      d1 = previousDelta;
      uint32_t predicted = uint32_t((8 * int32_t(previousByte) + k1 * d1 + k2 * d2 + k3 * d3) >> 3) & 0xFF;
      uint32_t s = m[src++];
      out[i] = uint8_t(predicted - s);
      previousDelta = int8_t(uint8_t(out[i] - previousByte));
      previousByte = out[i];
      int32_t d = int32_t(int8_t(uint8_t(s))) * 8;
      errors[0] += uint32_t(abs(d));
      errors[1] += uint32_t(abs(d - d1));
      errors[2] += uint32_t(abs(d + d1));
      errors[3] += uint32_t(abs(d - d2));
      errors[4] += uint32_t(abs(d + d2));
      errors[5] += uint32_t(abs(d - d3));
      errors[6] += uint32_t(abs(d + d3));
      // This also holds for the very first sample. The three delta terms are still zero then, so
      // the sums are equal, no weight changes, and the sums just restart.
      if ((n & 0x1F) == 0) {
        uint32_t best = 0;
        for (uint32_t k = 1; k < 7; ++k) {
          if (errors[k] < errors[best]) best = k;
        }
        memset(errors, 0, sizeof errors);
        switch (best) {
          case 1: if (k1 >= -16) --k1; break;
          case 2: if (k1 < 16) ++k1; break;
          case 3: if (k2 >= -16) --k2; break;
          case 4: if (k2 < 16) ++k2; break;
          case 5: if (k3 >= -16) --k3; break;
          case 6: if (k3 < 16) ++k3; break;
          default: break;
        }
      }
    }
  }
}

}  // namespace

void Decompressor::ResetFilters29(bool solid) {
  // A solid member keeps the filter programs defined so far. Pending blocks refer to them by
  // index, so they are dropped in both cases and cannot outlive the table.
  if (!solid) {
    filterTable29_.clear();
    previousBlockLengths29_.clear();
    lastFilter29_ = 0;
  }
  pending29_.clear();
}

bool Decompressor::ReadBlockHeader29() {
  if (int64_t(in_.pos) > readTop_ - 25 && !Refill()) return false;
  in_.AlignByte();
  uint32_t p = in_.Peek16();
  if (p & 0x8000) {
    ppmMode_ = true;
    // The next solid member starts with a block header of its own.
    tablesRead29_ = false;
    return InitPpm29();
  }
  ppmMode_ = false;
  previousLowDistance_ = lowDistanceRepeats_ = 0;
  // Unless this bit is set, the code lengths below are differences from zero and not from the
  // previous table.
  if (!(p & 0x4000)) memset(previousLengths29_, 0, sizeof previousLengths29_);
  in_.Skip(2);
  uint8_t bitLengths[20];
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t length = in_.Bits(4);
    if (length == 15) {
      // Length 15 is an escape: a following 0 means a real 15, and any other number stands for
      // that many zeros plus two. So 15 then 3 writes five zeros, and stepping `i` back makes up
      // for the loop's own increment.
      uint32_t zeros = in_.Bits(4);
      if (zeros == 0) {
        bitLengths[i] = 15;
      } else {
        for (zeros += 2; zeros > 0 && i < 20; --zeros) bitLengths[i++] = 0;
        --i;
      }
    } else {
      bitLengths[i] = uint8_t(length);
    }
  }
  bitLength_.Build(bitLengths, 20);
  uint8_t table[404];
  for (uint32_t i = 0; i < 404;) {
    if (int64_t(in_.pos) > readTop_ - 5 && !Refill()) return false;
    uint32_t n = Decode(bitLength_);
    if (n < 16) {
      table[i] = uint8_t((n + previousLengths29_[i]) & 0xF);
      ++i;
    } else if (n < 18) {
      uint32_t count = n == 16 ? in_.Bits(3) + 3 : in_.Bits(7) + 11;
      // A repeat needs a length before it; at index 0 it is ignored after its count has been read.
      if (i == 0) continue;
      for (; count > 0 && i < 404; --count, ++i) table[i] = table[i - 1];
    } else {
      uint32_t count = n == 18 ? in_.Bits(3) + 3 : in_.Bits(7) + 11;
      for (; count > 0 && i < 404; --count) table[i++] = 0;
    }
  }
  tablesRead29_ = true;
  if (int64_t(in_.pos) > readTop_) return false;
  // The 404 lengths are split into 299 main symbols, 60 distance slots, 17 low-distance symbols
  // and 28 repeat lengths.
  main29_.Build(table, 299);
  dist29_.Build(table + 299, 60);
  lowDist29_.Build(table + 359, 17);
  repLen29_.Build(table + 376, 28);
  memcpy(previousLengths29_, table, sizeof table);
  return true;
}

bool Decompressor::ReadFilterRecord29() {
  uint32_t flags = in_.Bits(8);
  // Sizes 1 to 6 are coded in the flags. The value 7 adds an 8-bit number, for 7 to 262 bytes, and
  // 8 is replaced by a full 16-bit size.
  uint32_t length = (flags & 7) + 1;
  if (length == 7) {
    length = in_.Bits(8) + 7;
  } else if (length == 8) {
    length = in_.Bits(16);
  }
  if (length == 0) return false;
  std::vector<uint8_t> code(length);
  for (uint32_t i = 0; i < length; ++i) {
    if (int64_t(in_.pos) >= readTop_ - 1 && !Refill() && i + 1 < length) return false;
    code[i] = uint8_t(in_.Bits(8));
  }
  return AddFilter29(flags, code);
}

bool Decompressor::AddFilter29(uint32_t flags, const std::vector<uint8_t>& code) {
  // One reader for every record: bytes past the record's code read as zero,
  // so only what the previous record left there is cleared.
  BitReader& rd = filterReader_;
  size_t copy = code.size() < BitReader::kSize ? code.size() : BitReader::kSize;
  if (filterReaderUsed_ > copy) memset(rd.buffer + copy, 0, filterReaderUsed_ - copy);
  memcpy(rd.buffer, code.data(), copy);
  filterReaderUsed_ = copy;
  rd.Reset();
  // Room left in the record's reader (its whole buffer, as the format
  // counts it).
  auto left = [&] { return rd.pos < BitReader::kSize ? BitReader::kSize - rd.pos : 0; };
  // The machine's memory is taken when the first filter arrives. The four extra bytes let a 32-bit
  // access at the last address stay inside the buffer.
  if (!vmMemory_ && !vmMemory_.Take(spare_, kVmSize + 4)) throw std::bad_alloc();

  uint32_t index = lastFilter29_;
  // With this flag the record names its filter: 0 drops the whole table and starts again at index
  // 0, and n means index n - 1. Without it the last filter is used again.
  if (flags & 0x80) {
    uint32_t n = ReadNumber(rd);
    if (n == 0) {
      ResetFilters29(false);
      index = 0;
    } else {
      index = n - 1;
    }
  }
  if (index > filterTable29_.size() || index > previousBlockLengths29_.size()) return false;
  lastFilter29_ = index;
  // An index just past the end defines a new filter, whose code must follow in this record. A
  // smaller one reuses a known program and raises its execution count, which the program sees in
  // register 5.
  const bool isNew = index == filterTable29_.size();
  if (isNew) {
    if (index >= kRar29MaxFilters) return false;
    filterTable29_.push_back(std::make_unique<Filter29>());
    previousBlockLengths29_.push_back(0);
  } else {
    ++filterTable29_[index]->executions;
  }
  Filter29& filter = *filterTable29_[index];

  // Compact the pending list: keep the order, drop the empty slots.
  size_t keep = 0;
  for (auto& p : pending29_) {
    if (p) pending29_[keep++] = std::move(p);
  }
  pending29_.resize(keep);
  if (pending29_.size() >= kRar29MaxFilters) return false;
  pending29_.push_back(std::make_unique<Pending29>());
  Pending29& pending = *pending29_.back();
  pending.filter = index;

  uint32_t start = ReadNumber(rd);
  if (flags & 0x40) start += 258;
  // The start is relative to the current decode position, so the block usually covers data that is
  // still to be decoded.
  pending.blockStart = uint32_t((start + decodePos_) & mask_);
  if (flags & 0x20) {
    pending.blockLength = ReadNumber(rd);
    previousBlockLengths29_[index] = pending.blockLength;
  } else {
    pending.blockLength = previousBlockLengths29_[index];
  }
  // Marks a block that starts beyond the data still waiting to be written, where the window holds
  // old bytes. In a 0x10000 window with 100 written and 50000 decoded, a start of 20000 wraps to
  // 4464, inside the waiting data. WriteOut29 would filter those bytes without this mark.
  pending.nextWindow = writtenPos_ != decodePos_ && ((writtenPos_ - decodePos_) & mask_) <= start;

  uint32_t* r = pending.registers;
  memset(r, 0, sizeof pending.registers);
  // These are the default registers. The optional mask that follows can replace any of the seven.
  r[3] = kGlobalAddress;
  r[4] = pending.blockLength;
  r[5] = filter.executions;
  if (flags & 0x10) {
    uint32_t mask = rd.Peek16() >> 9;
    rd.Skip(7);
    for (uint32_t i = 0; i < 7; ++i) {
      if (mask & (1u << i)) r[i] = ReadNumber(rd);
    }
  }
  if (isNew) {
    uint32_t size = ReadNumber(rd);
    if (size == 0 || size >= 0x10000) return false;
    std::vector<uint8_t> program(size);
    for (uint32_t i = 0; i < size; ++i) {
      if (left() <= 3) return false;
      program[i] = uint8_t(rd.Bits(8));
    }
    // The check byte is the XOR of the other code bytes; a program that
    // fails it is a bare return, which leaves the block as it is.
    uint8_t x = 0;
    for (uint32_t i = 1; i < size; ++i) x ^= program[i];
    if (x != program[0]) {
      filter.kind = FilterKind::kPassThrough;
    } else {
      struct Standard {
        uint32_t length, crc;
        FilterKind kind;
      };
      static const Standard kStandard[] = {
          {53, 0xAD576887, FilterKind::kE8},     {57, 0x3CD7E57E, FilterKind::kE8E9},
          {120, 0x3769893F, FilterKind::kItanium}, {29, 0x0E06077D, FilterKind::kDelta},
          {149, 0x1C2C5DC8, FilterKind::kRgb},   {216, 0xBC85E701, FilterKind::kAudio},
      };
      uint32_t crc = Crc32(program.data(), program.size());
      filter.kind = FilterKind::kUnknown;
      for (const Standard& s : kStandard) {
        // With `interpretFilters` set, even the standard programs run on the machine.
        if (!limits_.interpretFilters && s.length == size && s.crc == crc) {
          filter.kind = s.kind;
          break;
        }
      }
      if (filter.kind == FilterKind::kUnknown) {
        filter.program = std::make_unique<VmProgram>();
        PrepareVmProgram(program.data(), program.size(), filter.program.get());
      }
    }
  }
  pending.global.assign(kFixedGlobal, 0);
  for (uint32_t i = 0; i < 7; ++i) Put32(&pending.global[i * 4], r[i]);
  // The same word later returns the output size, and the one after it the output position, here 0.
  // A filter that changes neither therefore hands back the block in place.
  Put32(&pending.global[0x1C], pending.blockLength);
  Put32(&pending.global[0x2C], filter.executions);
  if (flags & 0x08) {
    if (left() <= 3) return false;
    uint32_t size = ReadNumber(rd);
    if (size > kGlobalSize - kFixedGlobal) return false;
    pending.global.resize(kFixedGlobal + size);
    for (uint32_t i = 0; i < size; ++i) {
      if (left() <= 3) return false;
      pending.global[kFixedGlobal + i] = uint8_t(rd.Bits(8));
    }
  }
  // Set last, after the steps that can fail; WriteOut29 raises kExitMemory when it meets a block
  // without it.
  pending.prepared = true;
  return true;
}

bool Decompressor::Execute29(Pending29& pending, uint32_t* outPos, uint32_t* outSize) {
  Filter29& filter = *filterTable29_[pending.filter];
  uint8_t* m = vmMemory_.get();
  // What an earlier block left in the machine never reaches this one.
  memset(m + kGlobalAddress, 0, kGlobalSize);
  size_t g = pending.global.size() < kGlobalSize ? pending.global.size() : kGlobalSize;
  memcpy(m + kGlobalAddress, pending.global.data(), g);
  const uint32_t length = pending.blockLength;
  // The native filters work with the low 32 bits of the output position.
  const uint32_t fileOffset = uint32_t(written_);
  switch (filter.kind) {
    case FilterKind::kPassThrough:
      break;
    case FilterKind::kE8:
    case FilterKind::kE8E9:
      StandardE8(m, length, fileOffset, filter.kind == FilterKind::kE8E9);
      break;
    case FilterKind::kItanium:
      StandardItanium(m, length, fileOffset);
      break;
    case FilterKind::kDelta:
      StandardDelta(m, length, pending.registers[0]);
      break;
    case FilterKind::kRgb:
      StandardRgb(m, length, pending.registers[0], pending.registers[1]);
      break;
    case FilterKind::kAudio:
      StandardAudio(m, length, pending.registers[0]);
      break;
    case FilterKind::kUnknown: {
      if (!filter.program) return false;
      // The program's static data follows its global data.
      const std::vector<uint8_t>& data = filter.program->staticData;
      if (g < kGlobalSize && !data.empty()) {
        size_t n = data.size() < kGlobalSize - g ? data.size() : kGlobalSize - g;
        memcpy(m + kGlobalAddress + g, data.data(), n);
      }
      RunVmProgram(*filter.program, m, pending.registers, &vmBudget_);
      break;
    }
    default:
      return false;
  }
  // Both words are in the global data and may have been set by the filter program, so they are
  // masked, and a range that reaches past the memory becomes empty. After the delta filter on 100
  // bytes they are position 100 and size 100.
  uint32_t pos = Get32(m + 0x3C020) & kVmMask;
  uint32_t size = Get32(m + 0x3C01C) & kVmMask;
  if (pos + size >= kVmSize) pos = size = 0;
  *outPos = pos;
  *outSize = size;
  // This word is the number of bytes behind the fixed 64 that the filter wants to keep. WriteOut29
  // puts them into the global data of its next block.
  uint32_t keep = Get32(m + 0x3C030);
  if (keep > kGlobalSize - kFixedGlobal) keep = kGlobalSize - kFixedGlobal;
  if (keep) {
    filter.savedGlobal.assign(m + kGlobalAddress + kFixedGlobal, m + kGlobalAddress + kFixedGlobal + keep);
  } else {
    filter.savedGlobal.clear();
  }
  return true;
}

bool Decompressor::WriteOut29() {
  // `start` is the first unwritten byte and `span` the amount decoded behind it; both move on as
  // the blocks go out in order.
  size_t start = writtenPos_;
  size_t span = (decodePos_ - start) & mask_;
  for (size_t i = 0; i < pending29_.size(); ++i) {
    if (!pending29_[i]) continue;
    Pending29& p = *pending29_[i];
    // The mark spares the block for this one pass; by the next write-out the old data at its place
    // is gone.
    if (p.nextWindow) {
      p.nextWindow = false;
      continue;
    }
    // The block starts outside the waiting data, so it stays in the list.
    if (((p.blockStart - start) & mask_) >= span) continue;
    // The plain bytes ahead of the block go out first. This also moves `written_` to the block's
    // own position, which the filter needs.
    if (start != p.blockStart) {
      WriteArea(start, p.blockStart);
      start = p.blockStart;
      span = (decodePos_ - start) & mask_;
    }
    // The end of the block is not decoded yet. Writing stops at its start, so the next call begins
    // exactly there, and later blocks lose their mark because this pass did not reach them.
    if (p.blockLength > span) {
      for (size_t j = i; j < pending29_.size(); ++j) {
        if (pending29_[j]) pending29_[j]->nextWindow = false;
      }
      writtenPos_ = start;
      return true;
    }
    if (!p.prepared) exit_->Raise(kExitMemory);
    uint8_t* m = vmMemory_.get();
    const uint32_t length = p.blockLength;
    if (length > 0x3C000) return false;  // never fits the machine
    size_t end = (p.blockStart + length) & mask_;
    // The block lies in one piece unless it wraps. An `end` of 0 means that it stops exactly at
    // the window's end, which is still one piece.
    if (length == 0 || end > p.blockStart || end == 0) {
      memcpy(m, window_.get() + p.blockStart, length);
    } else {
      size_t first = windowSize_ - p.blockStart;
      memcpy(m, window_.get() + p.blockStart, first);
      memcpy(m + first, window_.get(), end);
    }
    Filter29& f = *filterTable29_[p.filter];
    if (!f.savedGlobal.empty()) {
      p.global.resize(kFixedGlobal + f.savedGlobal.size());
      memcpy(&p.global[kFixedGlobal], f.savedGlobal.data(), f.savedGlobal.size());
    }
    // The position is only known now, so it goes into the global data and register 6 just before
    // the run.
    Put32(&p.global[0x24], uint32_t(written_));
    Put32(&p.global[0x28], uint32_t(written_ >> 32));
    p.registers[6] = uint32_t(written_);
    uint32_t outPos = 0, outSize = 0;
    if (!Execute29(p, &outPos, &outSize)) return false;
    // Copied because the reset below destroys the object that `p` refers to.
    const uint32_t blockStart = p.blockStart;
    pending29_[i].reset();
    // A chain of applications on the same block runs on each output.
    while (i + 1 < pending29_.size() && pending29_[i + 1] && pending29_[i + 1]->blockStart == blockStart &&
           pending29_[i + 1]->blockLength == outSize && !pending29_[i + 1]->nextWindow) {
      ++i;
      Pending29& next = *pending29_[i];
      if (!next.prepared) exit_->Raise(kExitMemory);
      // A program expects its input at address 0. The two ranges may overlap, hence memmove.
      memmove(m, m + outPos, outSize);
      Put32(&next.global[0x24], uint32_t(written_));
      Put32(&next.global[0x28], uint32_t(written_ >> 32));
      next.registers[6] = uint32_t(written_);
      if (!Execute29(next, &outPos, &outSize)) return false;
      pending29_[i].reset();
    }
    if (!io_->WriteOutput(m + outPos, outSize)) return false;
    written_ += outSize;
    // Goes on behind the block in the window, however many bytes its filter produced.
    start = end;
    span = (decodePos_ - start) & mask_;
  }
  bool ok = WriteArea(start, decodePos_);
  writtenPos_ = decodePos_;
  return ok;
}

bool Decompressor::Unpack29(bool solid) {
  if (!StartUp(solid)) return false;
  if (!Refill()) return false;
  // A solid member goes on with the earlier tables unless that member ended with a request for new
  // ones or with a PPM block.
  if ((!solid || !tablesRead29_) && !ReadBlockHeader29()) return false;
  for (;;) {
    decodePos_ &= mask_;
    if (int64_t(in_.pos) > readBorder_ && !Refill()) break;
    // Writes out while there is still room for the longest match. If an incomplete filter block
    // holds back the output, the unwritten start stays in front of it.
    if (writtenPos_ != decodePos_ && ((writtenPos_ - decodePos_) & mask_) < 260) {
      if (!WriteOut29()) return false;
      if (written_ > destSize_) return false;
    }
    if (ppmMode_) {
      int c = DecodePpm29();
      if (c < 0) break;
      continue;
    }
    uint32_t s = Decode(main29_);
    if (s < 256) {
      window_[decodePos_++] = uint8_t(s);
      continue;
    }
    if (s >= 271) {
      s -= 271;
      uint32_t length = kRar29LengthBase[s] + 3;
      if (kRar29LengthBits[s]) length += in_.Bits(kRar29LengthBits[s]);
      uint32_t slot = Decode(dist29_);
      if (slot >= 60) slot = 0;
      size_t distance = kSlots.base[slot] + 1;
      uint32_t bits = kSlots.bits[slot];
      if (bits > 0) {
        // From slot 10 on, the low four bits of the distance have a Huffman table of their own,
        // and the bits above them are read raw. With 10 extra bits, six are raw and are shifted up
        // by four.
        if (slot > 9) {
          if (bits > 4) {
            distance += size_t(in_.Peek16() >> (20 - bits)) << 4;
            in_.Skip(bits - 4);
          }
          if (lowDistanceRepeats_ > 0) {
            --lowDistanceRepeats_;
            distance += previousLowDistance_;
          } else {
            uint32_t low = Decode(lowDist29_);
            // Symbol 16 means the previous low bits again, for this distance and the next 15 of
            // this kind.
            if (low == 16) {
              lowDistanceRepeats_ = 15;
              distance += previousLowDistance_;
            } else {
              distance += low;
              previousLowDistance_ = low;
            }
          }
        } else {
          distance += in_.Peek16() >> (16 - bits);
          in_.Skip(bits);
        }
      }
      if (distance >= 0x2000) {
        ++length;
        if (distance >= 0x40000) ++length;
      }
      // The newest distance is always at index 0, so the shift must run from the oldest end.
      distances_[3] = distances_[2];
      distances_[2] = distances_[1];
      distances_[1] = distances_[0];
      distances_[0] = distance;
      lastLength_ = length;
      CopyMatch(length, distance);
      continue;
    }
    if (s == 256) {
      uint32_t p = in_.Peek16();
      // A set bit starts a new block in the same member. Otherwise the member ends, and the second
      // bit tells whether the next solid member brings its own tables.
      if (p & 0x8000) {
        in_.Skip(1);
        if (!ReadBlockHeader29()) break;
        continue;
      }
      in_.Skip(2);
      tablesRead29_ = !(p & 0x4000);
      break;
    }
    if (s == 257) {
      if (!ReadFilterRecord29()) break;
      continue;
    }
    if (s == 258) {
      // Repeats the last match and leaves the distance history unchanged. Before any match the
      // length is 0 and nothing is copied.
      if (lastLength_ != 0) CopyMatch(lastLength_, distances_[0]);
      continue;
    }
    if (s < 263) {
      uint32_t k = s - 259;
      size_t distance = distances_[k];
      // Moves the chosen distance to the front: with k = 2, entries 0 and 1 move up by one and
      // entry 3 stays.
      for (uint32_t j = k; j > 0; --j) distances_[j] = distances_[j - 1];
      distances_[0] = distance;
      uint32_t r = Decode(repLen29_);
      if (r >= 28) r = 0;
      uint32_t length = kRar29LengthBase[r] + 2;
      if (kRar29LengthBits[r]) length += in_.Bits(kRar29LengthBits[r]);
      lastLength_ = length;
      CopyMatch(length, distance);
      continue;
    }
    s -= 263;
    // Two-byte matches cover distances 1 to 256.
    size_t distance = kRar29ShortBase[s] + 1;
    if (kRar29ShortBits[s]) distance += in_.Bits(kRar29ShortBits[s]);
    distances_[3] = distances_[2];
    distances_[2] = distances_[1];
    distances_[1] = distances_[0];
    distances_[0] = distance;
    lastLength_ = 2;
    CopyMatch(2, distance);
  }
  // Also reached when the input runs out, so whatever was decoded until then is still filtered and
  // written.
  return WriteOut29();
}

}  // namespace DecRarEngine
