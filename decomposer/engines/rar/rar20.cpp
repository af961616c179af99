// The RAR 2.0 decoder (versions 20 and 26): table sets followed by LZ
// symbols with three Huffman tables, or in audio mode one delta symbol per
// byte for up to four interleaved channels under an adaptive predictor.
#include <cstdlib>
#include <cstring>

#include "decomposer/engines/rar/rarunpack.h"

namespace DecRarEngine {

namespace {

constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};
// The main alphabet is 256 literals, 14 special symbols (256 to 269) and 28 match lengths.
constexpr uint32_t kMainSize = 298, kDistSize = 48, kRepSize = 28, kAudioSize = 257;

// Each slot begins where the one before it ends. Slot 6 has base 8 and two extra bits, so with the
// added 1 it covers distances 9 to 12.
struct Slots20 {
  uint32_t base[48];
  uint8_t bits[48];
  Slots20() {
    uint32_t value = 0;
    for (uint32_t s = 0; s < 48; ++s) {
      bits[s] = uint8_t(s < 4 ? 0 : s < 34 ? (s - 2) / 2 : 16);
      base[s] = value;
      value += 1u << bits[s];
    }
  }
};
const Slots20 kSlots20;

}  // namespace

bool Decompressor::Flush15() {
  // When the decode position has wrapped, the tail of the window goes out first, then the part
  // from 0. Equal positions mean nothing is waiting, so callers must flush before the window fills
  // up.
  if (decodePos_ < writtenPos_) {
    if (!io_->WriteOutput(window_.get() + writtenPos_, windowSize_ - writtenPos_)) return false;
    written_ += windowSize_ - writtenPos_;
    writtenPos_ = 0;
  }
  if (decodePos_ > writtenPos_) {
    if (!io_->WriteOutput(window_.get() + writtenPos_, decodePos_ - writtenPos_)) return false;
    written_ += decodePos_ - writtenPos_;
  }
  writtenPos_ = decodePos_;
  return true;
}

// Repeats of an old match also pass through here, so they take a new slot in the ring of four
// distances and count against `remaining_`.
void Decompressor::CopyWithHistory20(uint32_t length, size_t distance) {
  lastDistance_ = distance;
  distances_[distanceIndex_++ & 3] = distance;
  lastLength_ = length;
  remaining_ -= length;
  CopyMatch(length, distance);
}

uint8_t Decompressor::DecodeAudio20(uint32_t delta) {
  Audio20& a = audioState_[channel_];
  ++a.count;
  // The shift runs from the oldest term down, because `d[1]` needs `d[0]` before it is
  // overwritten. `channelDelta_` is shared, so the previous channel's last change feeds this
  // channel's prediction.
  a.d[3] = a.d[2];
  a.d[2] = a.d[1];
  a.d[1] = a.lastDelta - a.d[0];
  a.d[0] = a.lastDelta;
  int32_t prediction = (8 * int32_t(a.lastByte) + a.k[0] * a.d[0] + a.k[1] * a.d[1] + a.k[2] * a.d[2] +
                        a.k[3] * a.d[3] + a.k[4] * channelDelta_) >> 3;
  uint8_t byte = uint8_t((uint32_t(prediction) & 0xFF) - delta);
  int32_t e = int32_t(int8_t(uint8_t(delta))) * 8;
  // `dif[0]` sums the error with the weights as they are; each following pair sums it with one
  // weight a step lower or higher.
  a.dif[0] += uint32_t(abs(e));
  a.dif[1] += uint32_t(abs(e - a.d[0]));
  a.dif[2] += uint32_t(abs(e + a.d[0]));
  a.dif[3] += uint32_t(abs(e - a.d[1]));
  a.dif[4] += uint32_t(abs(e + a.d[1]));
  a.dif[5] += uint32_t(abs(e - a.d[2]));
  a.dif[6] += uint32_t(abs(e + a.d[2]));
  a.dif[7] += uint32_t(abs(e - a.d[3]));
  a.dif[8] += uint32_t(abs(e + a.d[3]));
  a.dif[9] += uint32_t(abs(e - channelDelta_));
  a.dif[10] += uint32_t(abs(e + channelDelta_));
  channelDelta_ = a.lastDelta = int8_t(uint8_t(byte - a.lastByte));
  a.lastByte = byte;
  // After every 32 samples of the channel the smallest sum decides: 0 changes nothing, an odd
  // index lowers its weight and an even one raises it. Index 5, for example, lowers `k[2]`.
  if ((a.count & 0x1F) == 0) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < 11; ++i) {
      if (a.dif[i] < a.dif[best]) best = i;
    }
    memset(a.dif, 0, sizeof a.dif);
    if (best > 0) {
      int32_t& k = a.k[(best - 1) / 2];
      if (best & 1) {
        if (k >= -16) --k;
      } else if (k < 16) {
        ++k;
      }
    }
  }
  return byte;
}

bool Decompressor::ReadTables20() {
  if (int64_t(in_.pos) > readTop_ - 25 && !Refill()) return false;
  uint32_t p = in_.Peek16();
  audio_ = p & 0x8000;
  // Code lengths are sent as differences modulo 16 from the previous set; without this bit that
  // set counts as zeros.
  if (!(p & 0x4000)) memset(previousLengths20_, 0, sizeof previousLengths20_);
  in_.Skip(2);
  uint32_t count = 0;
  if (audio_) {
    channels_ = ((p >> 12) & 3) + 1;
    // The new set may have fewer channels, and `channel_` indexes both tables and predictors.
    if (channel_ >= channels_) channel_ = 0;
    in_.Skip(2);
    count = kAudioSize * channels_;
  } else {
    count = kMainSize + kDistSize + kRepSize;
  }
  uint8_t bitLengths[19];
  for (uint32_t i = 0; i < 19; ++i) bitLengths[i] = uint8_t(in_.Bits(4));
  bitLength_.Build(bitLengths, 19);
  uint8_t table[1028] = {};
  for (uint32_t i = 0; i < count;) {
    if (int64_t(in_.pos) > readTop_ - 5 && !Refill()) return false;
    uint32_t n = Decode(bitLength_);
    if (n < 16) {
      table[i] = uint8_t((n + previousLengths20_[i]) & 0xF);
      ++i;
    } else if (n == 16) {
      uint32_t run = in_.Bits(2) + 3;
      // At the start there is no length to repeat, so the run is dropped, though its bits have
      // been read.
      if (i == 0) continue;
      for (; run > 0 && i < count; --run, ++i) table[i] = table[i - 1];
    } else {
      uint32_t run = n == 17 ? in_.Bits(3) + 3 : in_.Bits(7) + 11;
      for (; run > 0 && i < count; --run) table[i++] = 0;
    }
  }
  tablesReady20_ = true;
  // Once reading has passed the end of the input, the earlier tables and lengths stay in force.
  if (int64_t(in_.pos) > readTop_) return true;
  if (audio_) {
    for (uint32_t c = 0; c < channels_; ++c) audio20_[c].Build(table + c * kAudioSize, kAudioSize);
  } else {
    main20_.Build(table, kMainSize);
    dist20_.Build(table + kMainSize, kDistSize);
    repLen20_.Build(table + kMainSize + kDistSize, kRepSize);
  }
  memcpy(previousLengths20_, table, sizeof table);
  return true;
}

bool Decompressor::Unpack20(bool solid) {
  if (!StartUp(solid)) return false;
  if (!Refill()) return false;
  // A solid member goes on with the tables of the one before it, if there were any.
  if ((!solid || !tablesReady20_) && !ReadTables20()) return false;
  remaining_ = int64_t(destSize_ > uint64_t(INT64_MAX) ? INT64_MAX : destSize_) - 1;
  while (remaining_ >= 0) {
    decodePos_ &= mask_;
    if (int64_t(in_.pos) > readTop_ - 30 && !Refill()) break;
    if (writtenPos_ != decodePos_ && ((writtenPos_ - decodePos_) & mask_) < 270 && !Flush15()) return false;
    if (audio_) {
      uint32_t s = Decode(audio20_[channel_]);
      if (s == 256) {
        if (!ReadTables20()) break;
        continue;
      }
      window_[decodePos_++] = DecodeAudio20(s);
      if (++channel_ == channels_) channel_ = 0;
      --remaining_;
      continue;
    }
    uint32_t s = Decode(main20_);
    if (s < 256) {
      window_[decodePos_++] = uint8_t(s);
      --remaining_;
    } else if (s > 269) {
      s -= 270;
      uint32_t length = kLengthBase[s] + 3;
      if (kLengthBits[s]) length += in_.Bits(kLengthBits[s]);
      uint32_t slot = Decode(dist20_);
      if (slot >= 48) slot = 0;
      size_t distance = kSlots20.base[slot] + 1;
      if (kSlots20.bits[slot]) distance += in_.Bits(kSlots20.bits[slot]);
      // Far matches are worth coding only when longer, so the length grows by one at 0x2000 and
      // again at 0x40000.
      if (distance >= 0x2000) {
        ++length;
        if (distance >= 0x40000) ++length;
      }
      CopyWithHistory20(length, distance);
    } else if (s == 269) {
      if (!ReadTables20()) break;
    } else if (s == 256) {
      CopyWithHistory20(lastLength_, lastDistance_);
    } else if (s < 261) {
      // Symbols 257 to 260 take the distance from one to four matches back.
      size_t distance = distances_[(distanceIndex_ - (s - 256)) & 3];
      uint32_t r = Decode(repLen20_);
      if (r >= 28) r = 0;
      uint32_t length = kLengthBase[r] + 2;
      if (kLengthBits[r]) length += in_.Bits(kLengthBits[r]);
      // The steps add up: repeat length symbol 0 at distance 0x2000 gives 2 + 2 = 4 bytes.
      if (distance >= 0x101) {
        ++length;
        if (distance >= 0x2000) {
          ++length;
          if (distance >= 0x40000) ++length;
        }
      }
      CopyWithHistory20(length, distance);
    } else {
      s -= 261;
      // Two-byte matches reach distances 1 to 256 (192 + 63 + 1).
      size_t distance = kShortBase[s] + 1;
      if (kShortBits[s]) distance += in_.Bits(kShortBits[s]);
      CopyWithHistory20(2, distance);
    }
  }
  // The size can be reached just before a table set. Reading it here leaves the next solid member
  // with the right tables.
  if (int64_t(in_.pos) + 5 <= readTop_) {
    uint32_t s = audio_ ? Decode(audio20_[channel_]) : Decode(main20_);
    if (s == (audio_ ? 256u : 269u)) ReadTables20();
  }
  return Flush15();
}

}  // namespace DecRarEngine
