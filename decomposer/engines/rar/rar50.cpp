// The RAR 5.0 decoder: blocks with a checked header and optional Huffman
// tables; literals, matches, repeats of recent distances and filter
// records; filters (delta, x86 call/jump, ARM branch) applied while the
// window is written out.
#include <cstring>
#include <new>

#include "decomposer/engines/rar/rar50filters.h"
#include "decomposer/engines/rar/rarunpack.h"

namespace DecRarEngine {

namespace {

// The stream stores a filter type in 3 bits, so only 0 to 7 can be read from it. kFilterApplied is
// 8 and cannot collide with a stored type; WriteOut50 sets it to mark a record for removal.
enum : uint8_t { kFilterDelta = 0, kFilterE8 = 1, kFilterE8E9 = 2, kFilterArm = 3, kFilterApplied = 8 };
constexpr size_t kMaxFilters = 8192;

}  // namespace

bool Decompressor::ReadBlockHeader50() {
  if (int64_t(in_.pos) > readTop_ - 7 && !Refill()) return false;
  in_.AlignByte();
  uint32_t flags = in_.Bits(8);
  uint32_t check = in_.Bits(8);
  uint32_t sizeBytes = ((flags >> 3) & 3) + 1;
  if (sizeBytes == 4) return false;
  uint32_t size = 0;
  for (uint32_t i = 0; i < sizeBytes; ++i) size |= in_.Bits(8) << (i * 8);
  // The check byte covers the flags and all three possible size bytes. With flags 0xC3 and a
  // one-byte size of 0x20 it must be 0x5A ^ 0xC3 ^ 0x20 = 0xB9.
  if (check != ((0x5A ^ flags ^ size ^ (size >> 8) ^ (size >> 16)) & 0xFF)) return false;
  blockBits_ = (flags & 7) + 1;
  blockSize_ = size;
  blockStart_ = int64_t(in_.pos);
  // The border is only ever lowered here, to the block's last byte, so that Unpack50 tests for the
  // end of the block before it decodes symbols out of the next header.
  if (blockStart_ + blockSize_ - 1 < readBorder_) readBorder_ = blockStart_ + blockSize_ - 1;
  lastBlock_ = flags & 0x40;
  tablesPresent_ = flags & 0x80;
  return true;
}

bool Decompressor::ReadTables50() {
  // A block without tables goes on with the previous ones, which fails if none have been read yet.
  if (!tablesPresent_) return tablesRead50_;
  if (int64_t(in_.pos) > readTop_ - 25 && !Refill()) return false;
  uint8_t bitLengths[20];
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t length = in_.Bits(4);
    if (length == 15) {
      // 15 is an escape: a following 0 means a real length of 15, any other value n means n + 2
      // zero lengths. So 15 then 3 fills five entries; the --i makes up for the loop's own step.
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
  uint8_t table[430];
  for (uint32_t i = 0; i < 430;) {
    if (int64_t(in_.pos) > readTop_ - 5 && !Refill()) return false;
    uint32_t n = Decode(bitLength_);
    if (n < 16) {
      table[i++] = uint8_t(n);
    } else if (n < 18) {
      uint32_t count = n == 16 ? in_.Bits(3) + 3 : in_.Bits(7) + 11;
      if (i == 0) continue;
      for (; count > 0 && i < 430; --count, ++i) table[i] = table[i - 1];
    } else {
      uint32_t count = n == 18 ? in_.Bits(3) + 3 : in_.Bits(7) + 11;
      for (; count > 0 && i < 430; --count) table[i++] = 0;
    }
  }
  if (int64_t(in_.pos) > readTop_) return false;
  // The 430 lengths are one run shared by four tables, 306 + 64 + 16 + 44, so a repeat or zero run
  // may cross from one table into the next.
  main_.Build(table, 306);
  dist_.Build(table + 306, 64);
  lowDist_.Build(table + 370, 16);
  repLen_.Build(table + 386, 44);
  tablesRead50_ = true;
  return true;
}

// Slots 0 to 7 are the lengths 2 to 9. Above that, each group of four slots takes one more extra
// bit: slot 8 has 1 bit and gives 10 or 11, and slot 43 has 9 bits and gives 3586 to 4097.
uint32_t Decompressor::LengthFromSlot(uint32_t slot) {
  if (slot < 8) return slot + 2;
  uint32_t bits = slot / 4 - 1;
  uint32_t length = 2 + ((4 | (slot & 3)) << bits) + (in_.Peek16() >> (16 - bits));
  in_.Skip(bits);
  return length;
}

bool Decompressor::ReadFilter50() {
  if (int64_t(in_.pos) > readTop_ - 16 && !Refill()) return false;
  auto value = [&] {
    uint32_t bytes = in_.Bits(2) + 1;
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= in_.Bits(8) << (i * 8);
    return v;
  };
  Filter5 f{};
  f.blockStart = value();
  f.blockLength = value();
  f.type = uint8_t(in_.Bits(3));
  if (f.type == kFilterDelta) f.channels = uint8_t(in_.Bits(5) + 1);
  if (f.blockLength > kMaxFilterBlock) {
    failed_ = true;  // a filter this long is never written by a valid archive
    return false;
  }
  if (filters_.size() >= kMaxFilters) {
    if (!WriteOut50()) {
      failed_ = true;
      return false;
    }
    if (filters_.size() >= kMaxFilters) filters_.clear();
  }
  // A start at or beyond the oldest unwritten byte wraps onto data still waiting to go out. With a
  // 0x20000 window, writtenPos_ 1000, decodePos_ 5000 and a stored start of 128000, the masked
  // start is 1928, inside the old span 1000 to 5000, so the filter must sit out that pass.
  f.nextWindow = writtenPos_ != decodePos_ && ((writtenPos_ - decodePos_) & mask_) <= f.blockStart;
  f.blockStart = uint32_t((f.blockStart + decodePos_) & mask_);
  filters_.push_back(f);
  return true;
}

// Each byte is the previous output of its channel minus the next input byte. Input 1, 2, 3, 4 with
// two channels gives 255, 253 at places 0 and 2, then 253, 249 at places 1 and 3.
void FilterDelta(const uint8_t* in, uint8_t* out, uint32_t length, uint32_t channels) {
  size_t src = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    uint8_t previous = 0;
    for (size_t i = c; i < length; i += channels) out[i] = previous = uint8_t(previous - in[src++]);
  }
}

void FilterE8(uint8_t* data, uint32_t length, uint32_t position, bool e9) {
  const uint32_t kFileSize = 0x1000000;
  for (uint32_t i = 0; i + 4 < length;) {
    uint8_t b = data[i++];
    if (b == 0xE8 || (e9 && b == 0xE9)) {
      // i is already past the opcode, so the offset is that of the address field. At offset 0x11 a
      // stored 0x111 becomes 0x100, and a stored -0x10 becomes 0xFFFFF0; other values stay as they
      // are. The field is then skipped, so its bytes are not taken for opcodes.
      uint32_t offset = (position + i) % kFileSize;
      uint32_t address = Get32(data + i);
      if (address & 0x80000000u) {
        if (((address + offset) & 0x80000000u) == 0) Put32(data + i, address + kFileSize);
      } else if (address < kFileSize) {
        Put32(data + i, address - offset);
      }
      i += 4;
    }
  }
}

void FilterArm(uint8_t* data, uint32_t length, uint32_t position) {
  for (uint32_t i = 0; i + 3 < length; i += 4) {
    if (data[i + 3] == 0xEB) {
      // Targets count 4-byte words, so the position is divided by 4 first: at position 0x100 a
      // stored 0x50 becomes 0x10.
      uint32_t offset = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) - (position + i) / 4;
      data[i] = uint8_t(offset);
      data[i + 1] = uint8_t(offset >> 8);
      data[i + 2] = uint8_t(offset >> 16);
    }
  }
}

bool Decompressor::ApplyFilter50(Filter5& f, uint8_t* data, const uint8_t** out) {
  const uint32_t length = f.blockLength;
  const uint32_t position = uint32_t(written_);
  *out = nullptr;
  switch (f.type) {
    case kFilterDelta:
      // Delta reads in channel order but writes interleaved, so it cannot work in place as the
      // other filters do.
      if (filterOut_.size() < length && !filterOut_.Take(spare_, length)) throw std::bad_alloc();
      FilterDelta(data, filterOut_.get(), length, f.channels);
      *out = filterOut_.get();
      return true;
    case kFilterE8:
    case kFilterE8E9:
      FilterE8(data, length, position, f.type == kFilterE8E9);
      *out = data;
      return true;
    case kFilterArm:
      FilterArm(data, length, position);
      *out = data;
      return true;
    default:
      return true;
  }
}

// Walks the filters in list order, with start as the end of what has gone out and span as the
// decoded bytes left after it. Plain stretches are written straight from the window, filtered
// blocks through a copy, because later matches still refer to the unfiltered window bytes.
bool Decompressor::WriteOut50() {
  size_t start = writtenPos_;
  const size_t full = (decodePos_ - start) & mask_;
  size_t span = full;
  bool waiting = false;
  for (size_t i = 0; i < filters_.size(); ++i) {
    Filter5& f = filters_[i];
    if (f.type == kFilterApplied) continue;
    if (f.nextWindow) {
      // The masked start lies in the span now being written, which is older data. Only the mark
      // comes off here; the filter itself is looked at on the next call.
      if (((f.blockStart - writtenPos_) & mask_) <= full) f.nextWindow = false;
      continue;
    }
    if (((f.blockStart - start) & mask_) >= span) continue;
    if (start != f.blockStart) {
      if (!WriteArea(start, f.blockStart)) return false;
      start = f.blockStart;
      span = (decodePos_ - start) & mask_;
    }
    // The block is not fully decoded yet. writtenPos_ stops at its start, and nothing beyond it
    // goes out until a later call finds the whole block.
    if (f.blockLength > span) {
      writtenPos_ = start;
      for (size_t j = i; j < filters_.size(); ++j) filters_[j].nextWindow = false;
      waiting = true;
      break;
    }
    if (f.blockLength == 0) continue;
    if (filterIn_.size() < f.blockLength && !filterIn_.Take(spare_, f.blockLength)) throw std::bad_alloc();
    uint8_t* data = filterIn_.get();
    size_t end = (f.blockStart + f.blockLength) & mask_;
    // An end of 0 means the block stops exactly at the window's edge and is still one piece;
    // otherwise a smaller end means it wraps and needs two copies.
    if (end > f.blockStart || end == 0) {
      memcpy(data, window_.get() + f.blockStart, f.blockLength);
    } else {
      size_t first = windowSize_ - f.blockStart;
      memcpy(data, window_.get() + f.blockStart, first);
      memcpy(data + first, window_.get(), end);
    }
    const uint8_t* out = nullptr;
    ApplyFilter50(f, data, &out);
    f.type = kFilterApplied;
    if (out && !io_->WriteOutput(out, f.blockLength)) return false;
    written_ += f.blockLength;
    start = end;
    span = (decodePos_ - start) & mask_;
  }
  size_t keep = 0;
  for (size_t i = 0; i < filters_.size(); ++i) {
    if (filters_[i].type != kFilterApplied) filters_[keep++] = filters_[i];
  }
  filters_.resize(keep);
  if (!waiting) {
    if (!WriteArea(start, decodePos_)) return false;
    writtenPos_ = decodePos_;
  }
  size_t border = (decodePos_ + (windowSize_ < 0x400000 ? windowSize_ : 0x400000)) & mask_;
  // In a window of 4 MiB or less the border comes full circle to decodePos_, and in a larger one
  // unwritten data may lie nearer than 4 MiB. Both cases use writtenPos_, the first byte that must
  // not be overwritten.
  if (border == decodePos_ ||
      (writtenPos_ != decodePos_ && ((writtenPos_ - decodePos_) & mask_) < ((border - decodePos_) & mask_))) {
    writeBorder_ = writtenPos_;
  } else {
    writeBorder_ = border;
  }
  return true;
}

bool Decompressor::Unpack50(bool solid) {
  if (!StartUp(solid)) return false;
  if (!Refill()) return false;
  // A first block that cannot be read is a failed entry, never an empty
  // success.
  if (!ReadBlockHeader50() || !ReadTables50()) return false;
  for (;;) {
    decodePos_ &= mask_;
    if (int64_t(in_.pos) >= readBorder_) {
      bool done = false;
      while (int64_t(in_.pos) > blockStart_ + blockSize_ - 1 ||
             (int64_t(in_.pos) == blockStart_ + blockSize_ - 1 && in_.bit >= blockBits_)) {
        if (lastBlock_) {
          done = true;
          break;
        }
        if (!ReadBlockHeader50() || !ReadTables50()) return false;
      }
      if (done || !Refill()) break;
    }
    if (writeBorder_ != decodePos_ && ((writeBorder_ - decodePos_) & mask_) < 4100) {
      if (!WriteOut50()) return false;
      if (written_ > destSize_) return false;
    }
    uint32_t symbol = Decode(main_);
    if (symbol < 256) {
      window_[decodePos_++] = uint8_t(symbol);
      continue;
    }
    if (symbol == 256) {
      if (!ReadFilter50()) {
        if (failed_) return false;
        break;
      }
      continue;
    }
    if (symbol == 257) {
      if (lastLength_ != 0) CopyMatch(lastLength_, distances_[0]);
      continue;
    }
    if (symbol < 262) {
      uint32_t k = symbol - 258;
      size_t distance = distances_[k];
      // Moves the chosen distance to the front and keeps the order of the others: picking the
      // third of a, b, c, d gives c, a, b, d.
      for (uint32_t j = k; j > 0; --j) distances_[j] = distances_[j - 1];
      distances_[0] = distance;
      uint32_t length = LengthFromSlot(Decode(repLen_));
      lastLength_ = length;
      CopyMatch(length, distance);
      continue;
    }
    uint32_t length = LengthFromSlot(symbol - 262);
    uint32_t slot = Decode(dist_);
    size_t distance = 1;
    if (slot < 4) {
      distance += slot;
    } else {
      // Slot 4 has 1 extra bit and gives 5 or 6. From 4 bits up, the lowest four come from their
      // own table: slot 10 gives 33 plus a symbol of 0 to 15.
      uint32_t bits = slot / 2 - 1;
      distance += size_t(2 | (slot & 1)) << bits;
      if (bits >= 4) {
        if (bits > 4) {
          distance += size_t(in_.Peek32() >> (36 - bits)) << 4;
          in_.Skip(bits - 4);
        }
        distance += Decode(lowDist_);
      } else {
        distance += in_.Peek32() >> (32 - bits);
        in_.Skip(bits);
      }
    }
    // Far matches have an implied extra length of 1, 2 or 3, not stored in the stream. Repeated
    // distances above do not get it.
    if (distance > 0x100) {
      ++length;
      if (distance > 0x2000) {
        ++length;
        if (distance > 0x40000) ++length;
      }
    }
    distances_[3] = distances_[2];
    distances_[2] = distances_[1];
    distances_[1] = distances_[0];
    distances_[0] = distance;
    lastLength_ = length;
    CopyMatch(length, distance);
  }
  return WriteOut50();
}

}  // namespace DecRarEngine
