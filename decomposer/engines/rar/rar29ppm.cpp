// RAR 2.9 PPM blocks: the block start (model parameters, escape byte and
// the range decoder), the byte loop with its escapes (block header, end of
// member, filter record, two match forms) and the fallback after corrupt
// data. The model itself is the shared PPMd H library.
#include <vector>

#include "decomposer/engines/rar/rarunpack.h"

namespace DecRarEngine {

namespace {
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBottom = 1u << 15;
constexpr uint32_t kFallbackPool = 1u << 20;
}  // namespace

uint32_t PpmRange29::NextByte() {
  int b = owner_->ReadPpmByte29();
  if (b < 0) {
    failed = true;
    return 0xFF;
  }
  return uint32_t(b);
}

bool PpmRange29::Init() {
  failed = false;
  low_ = code_ = 0;
  range_ = 0xFFFFFFFF;
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | NextByte();
  return !failed;
}

void PpmRange29::Normalize() {
  for (int guard = 0; guard < 8; ++guard) {
    if ((low_ ^ (low_ + range_)) >= kTop) {
      if (range_ >= kBottom) return;
      range_ = (0u - low_) & (kBottom - 1);
    }
    code_ = (code_ << 8) | NextByte();
    range_ <<= 8;
    low_ <<= 8;
  }
  // A range that collapsed to nothing only comes from corrupt data.
  if (range_ == 0) failed = true;
}

uint32_t PpmRange29::GetCount(uint32_t scale) {
  if (scale == 0 || failed) return 0xFFFFFFFF;
  range_ /= scale;
  if (range_ == 0) return 0xFFFFFFFF;
  return (code_ - low_) / range_;
}

void PpmRange29::Decode(uint32_t start, uint32_t size) {
  low_ += start * range_;
  range_ *= size;
  Normalize();
}

bool PpmRange29::DecodeBinary(uint32_t p) {
  range_ >>= 14;
  if (range_ == 0) {
    failed = true;
    return false;
  }
  uint32_t count = (code_ - low_) / range_;
  if (count < p) {
    Decode(0, p);
    return true;
  }
  Decode(p, 0x4000 - p);
  return false;
}

int Decompressor::ReadPpmByte29() {
  if (int64_t(in_.pos) > readTop_ - 30) {
    if (!Refill() && int64_t(in_.pos) >= readTop_) return -1;
  }
  if (int64_t(in_.pos) >= readTop_) return -1;
  return in_.buffer[in_.pos++];
}

bool Decompressor::InitPpm29() {
  int flags = ReadPpmByte29();
  if (flags < 0) return false;
  int memory = 0;
  if (flags & 0x20) {
    memory = ReadPpmByte29();
    if (memory < 0) return false;
  } else if (!ppmModel_.Allocated()) {
    return false;
  }
  if (flags & 0x40) {
    int escape = ReadPpmByte29();
    if (escape < 0) return false;
    ppmEscape_ = uint32_t(escape);
  }
  if (!ppmRange_.Init()) return false;
  if (flags & 0x20) {
    uint32_t order = (uint32_t(flags) & 0x1F) + 1;
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order == 1) {
      ppmModel_.Free();
      return false;
    }
    // The pool is what the stream asks for (1 to 256 MiB): another size
    // would change the decoded bytes. It draws on the process-wide model
    // budget; over it, the entry fails as out of memory.
    if (!ppmModel_.Allocate((uint32_t(memory) + 1) << 20)) exit_->Raise(kExitMemory);
    ppmModel_.Init(order);
  }
  return ppmModel_.Allocated();
}

void Decompressor::PpmFallback29() {
  ppmMode_ = false;
  if (ppmModel_.Allocate(kFallbackPool)) {
    ppmModel_.Init(2);
  } else {
    ppmModel_.Free();
  }
}

bool Decompressor::ReadFilterRecordPpm29() {
  auto next = [&]() {
    int b = ppmModel_.DecodeSymbol(ppmRange_);
    if (ppmRange_.failed) b = -1;
    if (b < 0) PpmFallback29();
    return b;
  };
  int flags = next();
  if (flags < 0) return false;
  uint32_t length = (uint32_t(flags) & 7) + 1;
  if (length == 7) {
    int b = next();
    if (b < 0) return false;
    length = uint32_t(b) + 7;
  } else if (length == 8) {
    int high = next();
    if (high < 0) return false;
    int low = next();
    if (low < 0) return false;
    length = uint32_t(high) << 8 | uint32_t(low);
  }
  if (length == 0) return false;
  std::vector<uint8_t> code(length);
  for (uint32_t i = 0; i < length; ++i) {
    int b = next();
    if (b < 0) return false;
    code[i] = uint8_t(b);
  }
  return AddFilter29(uint32_t(flags), code);
}

// One step of a PPM block: 0 to go on, -1 to end the member's loop.
int Decompressor::DecodePpm29() {
  auto next = [&]() {
    int b = ppmModel_.DecodeSymbol(ppmRange_);
    if (ppmRange_.failed) b = -1;
    return b;
  };
  int c = next();
  if (c < 0) {
    PpmFallback29();
    return -1;
  }
  if (uint32_t(c) != ppmEscape_) {
    window_[decodePos_++] = uint8_t(c);
    return 0;
  }
  int code = next();
  switch (code) {
    case -1:
      PpmFallback29();
      return -1;
    case 0:
      return ReadBlockHeader29() ? 0 : -1;
    case 2:
      return -1;
    case 3:
      return ReadFilterRecordPpm29() ? 0 : -1;
    case 4: {
      uint32_t distance = 0;
      for (int i = 0; i < 3; ++i) {
        int b = next();
        if (b < 0) {
          PpmFallback29();
          return -1;
        }
        distance = distance << 8 | uint32_t(b);
      }
      int length = next();
      if (length < 0) {
        PpmFallback29();
        return -1;
      }
      CopyMatch(uint32_t(length) + 32, size_t(distance) + 2);
      return 0;
    }
    case 5: {
      int length = next();
      if (length < 0) {
        PpmFallback29();
        return -1;
      }
      CopyMatch(uint32_t(length) + 4, 1);
      return 0;
    }
    default:
      window_[decodePos_++] = uint8_t(c);
      return 0;
  }
}

}  // namespace DecRarEngine
