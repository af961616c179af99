#include "decomposer/engines/rar/rarunpack.h"

#include <cstring>


namespace DecRarEngine {

void HuffmanTable::Build(const uint8_t* lengths, uint32_t n) {
  count = n;
  uint32_t lengthCount[16] = {};
  for (uint32_t i = 0; i < n; ++i) ++lengthCount[lengths[i] & 0xF];
  lengthCount[0] = 0;
  memset(symbols, 0, sizeof symbols);
  limit[0] = 0;
  position[0] = 0;
  uint32_t upper = 0;
  for (uint32_t l = 1; l < 16; ++l) {
    upper += lengthCount[l];
    limit[l] = upper << (16 - l);
    upper *= 2;
    position[l] = position[l - 1] + lengthCount[l - 1];
  }
  uint32_t next[16];
  memcpy(next, position, sizeof next);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t l = lengths[i] & 0xF;
    if (l) symbols[next[l]++] = uint16_t(i);
  }
  quickBits = (n == 298 || n == 299 || n == 306) ? 10 : 7;
  uint32_t length = 1;
  for (uint32_t c = 0; c < (1u << quickBits); ++c) {
    uint32_t f = c << (16 - quickBits);
    while (length < 16 && f >= limit[length]) ++length;
    quickLength[c] = uint8_t(length);
    if (length > 15) {
      // Past the code space: never consulted, kept harmless.
      for (; c < (1u << quickBits); ++c) {
        quickLength[c] = 15;
        quickSymbol[c] = 0;
      }
      break;
    }
    uint32_t p = position[length] + ((f - limit[length - 1]) >> (16 - length));
    quickSymbol[c] = p < n ? symbols[p] : 0;
  }
}

namespace {
// Under AddressSanitizer every area is a block of its own, so that reads
// and writes past its end are caught.
constexpr bool kOwnAreas = DecPpmd7::kUnderAddressSanitizer;
// The decompressor's object at the start of its block, in whole cache lines.
constexpr size_t kObjectBytes = (sizeof(Decompressor) + 63) & ~size_t(63);
}  // namespace

bool WorkArea::Take(SpareRoom& spare, size_t bytes) {
  own_.Free();
  data_ = nullptr;
  bytes_ = 0;
  if (bytes == 0) bytes = 1;
  // Whole cache lines, so that the next area starts on one.
  const size_t rounded = (bytes + 63) & ~size_t(63);
  if (!kOwnAreas && rounded >= bytes && rounded <= spare.left) {
    data_ = spare.next;
    spare.next += rounded;
    spare.left -= rounded;
  } else {
    if (!own_.Allocate(bytes)) return false;
    data_ = own_.get();
  }
  bytes_ = bytes;
  return true;
}

Decompressor::Decompressor(UnpackIO* io, ExitState* exit, UnpackLimits limits, uint8_t* inputs, SpareRoom spare)
    : io_(io), exit_(exit), limits_(limits), in_(inputs), spare_(spare), filterReader_(inputs + BitReader::kBytes) {
  if (limits_.windowCap == 0) limits_.windowCap = kDefaultWindowCap;
}

Decompressor::~Decompressor() = default;

Decompressor* DecompressorBlock::Get(UnpackIO* io, ExitState* exit, UnpackLimits limits) {
  if (object_) return object_;
  // One huge page: the room past the object and its input buffers holds
  // the filter machine's memory and windows up to 1 MiB.
  constexpr size_t kFixed = kObjectBytes + 2 * BitReader::kBytes;
  constexpr size_t kBytes = DecPpmd7::ZeroedBlock::kHugePage;
  static_assert(kFixed < kBytes / 2, "the block keeps room for the working buffers");
  if (!block_.Allocate(kBytes)) throw std::bad_alloc();
  SpareRoom spare{block_.get() + ((kFixed + 63) & ~size_t(63)), kBytes - ((kFixed + 63) & ~size_t(63))};
  object_ = ::new (block_.get()) Decompressor(io, exit, limits, block_.get() + kObjectBytes, spare);
  return object_;
}

void DecompressorBlock::Reset() {
  if (object_) object_->~Decompressor();
  object_ = nullptr;
  block_.Free();
}

void Decompressor::PrepareWindow(uint64_t size, bool solid, int64_t unpackedSize) {
  if (size == 0) exit_->Raise(kExitMemory);
  // A non-solid entry never reaches back further than its own length.
  if (!solid && unpackedSize >= 0 && unpackedSize != 0x7FFFFFFF7FFFFFFFLL) {
    uint64_t fit = 0x40000;
    while (fit < uint64_t(unpackedSize) && fit < size) fit <<= 1;
    if (fit < size) size = fit;
  }
  if (size < 0x40000) size = 0x40000;
  if (size > limits_.windowCap) exit_->Raise(kExitMemory);
  uint64_t pow2 = 0x40000;
  while (pow2 < size) pow2 <<= 1;
  size = pow2;
  if (windowSize_ >= size) return;
  // Zeroed without a pass of our own, its pages touched only as the decoder
  // reaches them; a fresh area, never the old one's room, so the history
  // below is copied between two buffers.
  WorkArea fresh;
  if (!fresh.Take(spare_, size_t(size))) exit_->Raise(kExitMemory);
  if (solid && window_) {
    // Keep the history before the decode position: the old window's bytes
    // for positions decodePos_ - windowSize_ .. decodePos_ - 1 go to the
    // same positions of the new one, in runs contiguous in both.
    const size_t freshMask = size_t(size) - 1;
    size_t p = decodePos_ - windowSize_;
    for (size_t left = windowSize_; left > 0;) {
      size_t from = p & mask_, to = p & freshMask;
      size_t run = windowSize_ - from;
      if (run > size_t(size) - to) run = size_t(size) - to;
      if (run > left) run = left;
      memcpy(fresh.get() + to, window_.get() + from, run);
      p += run;
      left -= run;
    }
  }
  window_ = std::move(fresh);
  windowSize_ = size_t(size);
  mask_ = windowSize_ - 1;
}

bool Decompressor::Decompress(int version, bool solid) {
  if (!window_) return false;
  switch (version) {
    case 15:
      return Unpack15(solid);
    case 20:
    case 26:
      return Unpack20(solid);
    case 29:
      return Unpack29(solid);
    case 50:
      return Unpack50(solid);
    default:
      return false;
  }
}

bool Decompressor::StartUp(bool solid) {
  if (!solid) {
    memset(distances_, 0, sizeof distances_);
    lastLength_ = 0;
    decodePos_ = writtenPos_ = 0;
    writeBorder_ = (windowSize_ < 0x400000 ? windowSize_ : 0x400000) & mask_;
    tablesRead50_ = false;
    tablesRead29_ = false;
    memset(previousLengths29_, 0, sizeof previousLengths29_);
    tablesReady20_ = false;
    tablesReady15_ = false;
    distanceIndex_ = 0;
    lastDistance_ = 0;
    audio_ = false;
    channels_ = 1;
    channel_ = 0;
    channelDelta_ = 0;
    memset(audioState_, 0, sizeof audioState_);
    memset(previousLengths20_, 0, sizeof previousLengths20_);
    previousLowDistance_ = lowDistanceRepeats_ = 0;
    ppmMode_ = false;
    ppmEscape_ = 2;
  }
  ResetFilters29(solid);
  vmBudget_ = kVmInstructionBudget;
  filters_.clear();
  in_.Reset();
  written_ = 0;
  readTop_ = readBorder_ = 0;
  blockSize_ = -1;
  blockStart_ = 0;
  blockBits_ = 0;
  lastBlock_ = tablesPresent_ = false;
  failed_ = false;
  return true;
}

bool Decompressor::Refill() {
  if (int64_t(in_.pos) > readTop_) return false;
  if (in_.pos > 0xC000) {
    size_t keep = size_t(readTop_) - in_.pos;
    memmove(in_.buffer, in_.buffer + in_.pos, keep);
    blockStart_ -= int64_t(in_.pos);
    readTop_ = int64_t(keep);
    in_.pos = 0;
  }
  int got = 0;
  if (readTop_ < int64_t(BitReader::kSize)) {
    got = io_->ReadPacked(in_.buffer + readTop_, BitReader::kSize - size_t(readTop_));
    if (got > 0) readTop_ += got;
  }
  readBorder_ = readTop_ - 30;
  if (blockSize_ >= 0 && blockStart_ + blockSize_ - 1 < readBorder_) readBorder_ = blockStart_ + blockSize_ - 1;
  return got != -1;
}

uint32_t Decompressor::Decode(const HuffmanTable& t) {
  uint32_t f = in_.Peek16() & 0xFFFE;
  if (f < t.limit[t.quickBits]) {
    uint32_t c = f >> (16 - t.quickBits);
    in_.Skip(t.quickLength[c]);
    return t.quickSymbol[c];
  }
  uint32_t length = 15;
  for (uint32_t l = t.quickBits + 1; l < 15; ++l) {
    if (f < t.limit[l]) {
      length = l;
      break;
    }
  }
  in_.Skip(length);
  uint32_t p = t.position[length] + ((f - t.limit[length - 1]) >> (16 - length));
  if (p >= t.count) p = 0;
  return t.symbols[p];
}

void Decompressor::CopyMatch(uint32_t length, size_t distance) {
  size_t src = decodePos_ - distance;
  uint8_t* w = window_.get();
  if (src < windowSize_ && src + length < windowSize_ && decodePos_ + length < windowSize_) {
    uint8_t* d = w + decodePos_;
    const uint8_t* s = w + src;
    decodePos_ += length;
    if (distance >= 16) {
      // Sixteen (else eight) bytes a step: each step reads only bytes that
      // are final already, so an overlapping copy still repeats the pattern.
      while (length >= 16) {
        memcpy(d, s, 16);
        d += 16;
        s += 16;
        length -= 16;
      }
    }
    if (distance >= 8) {
      while (length >= 8) {
        memcpy(d, s, 8);
        d += 8;
        s += 8;
        length -= 8;
      }
    } else if (distance == 1) {
      memset(d, *s, length);
      return;
    }
    // Byte by byte: a shorter overlap repeats the pattern.
    while (length--) *d++ = *s++;
    return;
  }
  while (length--) {
    w[decodePos_] = w[src & mask_];
    ++src;
    decodePos_ = (decodePos_ + 1) & mask_;
  }
}

bool Decompressor::WriteData(const uint8_t* data, size_t size) {
  if (written_ >= destSize_) return true;
  size_t cut = uint64_t(size) > destSize_ - written_ ? size_t(destSize_ - written_) : size;
  if (!io_->WriteOutput(data, cut)) return false;
  written_ += size;
  return true;
}

bool Decompressor::WriteArea(size_t start, size_t end) {
  if (end < start) {
    if (!WriteData(window_.get() + start, windowSize_ - start)) return false;
    start = 0;
  }
  return end == start || WriteData(window_.get() + start, end - start);
}

}  // namespace DecRarEngine
