// The RAR 1.5 decoder: no transmitted tables; fixed prefix codes chosen by
// running averages, adaptive symbol mappings, and flag bits choosing
// between byte items, long matches and short matches.
#include <cstring>

#include "decomposer/engines/rar/rarunpack.h"

namespace DecRarEngine {

// Describes one fixed prefix code over a 16-bit look-ahead. `start` is the shortest code length,
// `limits[i]` is the first left-aligned value too large for length `start + i`, and
// `positions[length]` is the number of the first symbol with that length. Two equal limits in a
// row mean that no code has the length between them.
struct FixedTable15 {
  uint32_t start;
  uint32_t limits[12];
  uint32_t count;
  uint32_t positions[13];
};

namespace {

const FixedTable15 kLA{2, {0x8000, 0xA000, 0xC000, 0xD000, 0xE000, 0xEA00, 0xEE00, 0xF000, 0xF200, 0xF200, 0xFFFF}, 11,
                          {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32}};
const FixedTable15 kLB{3, {0xA000, 0xC000, 0xD000, 0xE000, 0xEA00, 0xEE00, 0xF000, 0xF200, 0xF240, 0xFFFF}, 10,
                          {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36}};
const FixedTable15 kP0{4, {0x8000, 0xC000, 0xE000, 0xF200, 0xF200, 0xF200, 0xF200, 0xF200, 0xFFFF}, 9,
                          {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33}};
const FixedTable15 kP1{5, {0x2000, 0xC000, 0xE000, 0xF000, 0xF200, 0xF200, 0xF7E0, 0xFFFF}, 8,
                          {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127}};
const FixedTable15 kP2{5, {0x1000, 0x2400, 0x8000, 0xC000, 0xFA00, 0xFFFF, 0xFFFF, 0xFFFF}, 8,
                          {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0}};
const FixedTable15 kP3{6, {0x0800, 0x2400, 0xEE00, 0xFE80, 0xFFFF, 0xFFFF, 0xFFFF}, 7,
                          {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0}};
const FixedTable15 kP4{8, {0xFF00, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 6,
                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}};

// Each short-match code is a length and a left-aligned bit pattern. ShortMatch15 replaces the
// length of entry 1 in the first set and entry 3 in the second with `shortToggle_ + 3`.
const uint8_t kShortLength1[15] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4};
const uint8_t kShortPattern1[15] = {0x00, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};
const uint8_t kShortLength2[15] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4};
const uint8_t kShortPattern2[15] = {0x00, 0x40, 0x60, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8, 0xFC, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};

}  // namespace

uint32_t Decompressor::DecodeFixed15(const FixedTable15& t) {
  // Dropping the low four bits keeps `n` at 0xFFF0 or less, so a limit of 0xFFFF always stops the
  // search. With kLA, 0x9000 passes one limit, giving length 3 and ((0x9000 - 0x8000) >> 13) + 2 =
  // symbol 2.
  uint32_t n = in_.Peek16() & 0xFFF0;
  uint32_t passed = 0;
  while (passed < t.count && t.limits[passed] <= n) ++passed;
  uint32_t length = t.start + passed;
  if (length > 12) length = 12;
  in_.Skip(length);
  uint32_t previous = passed ? t.limits[passed - 1] : 0;
  return ((n - previous) >> (16 - length)) + t.positions[length];
}

void Decompressor::Correct15(uint16_t* map, uint8_t* next) {
  // The high byte of an entry is its value and stays as it is; the low byte is its use count.
  // Places 0 to 31 get count 7, the next 32 get 6, down to 0 for the last 32, and `next[c]`
  // becomes the first place of group c.
  for (uint32_t i = 0; i < 256; ++i) map[i] = uint16_t((map[i] & 0xFF00) | (7 - i / 32));
  memset(next, 0, 256);
  for (uint32_t j = 0; j < 7; ++j) next[j] = uint8_t((7 - j) * 32);
}

void Decompressor::InitMaps15() {
  for (uint32_t i = 0; i < 256; ++i) {
    // The byte map starts with all counts at zero, so its first use moves an entry to place 0. The
    // short map holds bare values without counts, because ShortMatch15 reorders it by swapping
    // neighbours.
    byteMap15_[i] = uint16_t(i << 8);
    longMap15_[i] = uint16_t(i << 8);
    shortMap15_[i] = uint16_t(i);
    flagMap15_[i] = uint16_t(((256 - i) & 0xFF) << 8);
  }
  memset(byteNext15_, 0, sizeof byteNext15_);
  memset(longNext15_, 0, sizeof longNext15_);
  memset(flagNext15_, 0, sizeof flagNext15_);
  Correct15(longMap15_, longNext15_);
}

// Returns the entry's value after its use count grew (old entry + 1).
uint32_t Decompressor::Adapt15(uint16_t* map, uint8_t* next, uint32_t place, bool bytes) {
  for (;;) {
    uint32_t v = map[place];
    // The entry swaps with the first one of its count group and gains one use, so often used
    // values drift to low places, which have the shorter codes. If the count would pass its limit,
    // Correct15 regroups the map and the loop starts again with a small count. Without that,
    // 0x41FF would become 0x4200 and change the value itself.
    uint32_t newPlace = next[v & 0xFF]++;
    ++v;
    bool limit = bytes ? (v & 0xFF) > 0xA1 : (v & 0xFF) == 0;
    if (limit) {
      Correct15(map, next);
      continue;
    }
    map[place] = map[newPlace];
    map[newPlace] = uint16_t(v);
    return v;
  }
}

void Decompressor::CopyMasked15(size_t distance, uint32_t length) {
  remaining_ -= length;
  uint8_t* w = window_.get();
  while (length--) {
    // Copying byte by byte lets source and target overlap, so distance 1 repeats the last byte.
    // The mask wraps both positions at the window's end.
    w[decodePos_] = w[(decodePos_ - distance) & mask_];
    decodePos_ = (decodePos_ + 1) & mask_;
  }
}

void Decompressor::ReadFlags15() {
  uint32_t place = DecodeFixed15(kP2);
  // The longest kP2 codes reach symbol 256 (233 + 23), which has no place in the map, so the old
  // flag byte stays.
  if (place >= 256) return;
  flagByte_ = uint8_t(Adapt15(flagMap15_, flagNext15_, place, false) >> 8);
}

void Decompressor::ByteItem15() {
  uint32_t p = in_.Peek16();
  const FixedTable15& t = byteAverage_ > 0x75FF ? kP4 : byteAverage_ > 0x5DFF ? kP3 : byteAverage_ > 0x35FF ? kP2
                          : byteAverage_ > 0x0DFF ? kP1 : kP0;
  uint32_t place = DecodeFixed15(t) & 0xFF;
  if (byteMode_) {
    // In byte mode place 0 is an escape, and the other places shift down by one. Symbol 256 also
    // folds to 0, but its look-ahead is far above 0xFFF, so it falls through and becomes place
    // 255.
    if (place == 0 && p <= 0xFFF) {
      uint32_t q = in_.Peek16();
      in_.Skip(1);
      if (q & 0x8000) {
        byteMode_ = false;
        byteRun_ = 0;
        return;
      }
      uint32_t length = (q & 0x4000) ? 4 : 3;
      in_.Skip(1);
      size_t distance = size_t(DecodeFixed15(kP2)) << 5 | (in_.Peek16() >> 11);
      in_.Skip(5);
      CopyMasked15(distance, length);
      return;
    }
    place = (place - 1) & 0xFF;
  } else if (byteRun_++ >= 16 && flagCount_ == 0) {
    // From the seventeenth byte item in a row, once the flag byte is used up, items are read
    // without flag bits until the escape ends this mode.
    byteMode_ = true;
  }
  // A running mean scaled by 256: from 0x3500 (13568), place 0 takes off 53 and leaves 13515. It
  // selects the table for the next byte item.
  byteAverage_ = byteAverage_ + place - ((byteAverage_ + place) >> 8);
  byteWeight_ += 16;
  // Halving the other weight on overflow makes recent items count more when Unpack15 compares the
  // two.
  if (byteWeight_ > 0xFF) {
    byteWeight_ = 0x90;
    matchWeight_ >>= 1;
  }
  // The byte must be read before Adapt15 moves its entry.
  window_[decodePos_] = uint8_t(byteMap15_[place] >> 8);
  decodePos_ = (decodePos_ + 1) & mask_;
  --remaining_;
  Adapt15(byteMap15_, byteNext15_, place, true);
}

void Decompressor::LongMatch15() {
  byteRun_ = 0;
  matchWeight_ += 16;
  if (matchWeight_ > 0xFF) {
    matchWeight_ = 0x90;
    byteWeight_ >>= 1;
  }
  const uint32_t oldAverage2 = average2_;
  uint32_t p = in_.Peek16();
  uint32_t length;
  if (average2_ >= 122) {
    length = DecodeFixed15(kLB);
  } else if (average2_ >= 64) {
    length = DecodeFixed15(kLA);
  } else if (p < 0x100) {
    length = p;
    in_.Skip(16);
  } else {
    // Counts leading zero bits, so 0x2000 gives length 2 and uses three bits. The branch above
    // guarantees a set bit in the upper byte, so the loop ends.
    length = 0;
    while (!((p << length) & 0x8000)) ++length;
    in_.Skip(length + 1);
  }
  average2_ = average2_ + length - ((average2_ + length) >> 5);
  const FixedTable15& t = distanceAverage_ > 0x28FF ? kP2 : distanceAverage_ > 0x06FF ? kP1 : kP0;
  uint32_t place = DecodeFixed15(t);
  distanceAverage_ = distanceAverage_ + place - ((distanceAverage_ + place) >> 8);
  uint32_t v = Adapt15(longMap15_, longNext15_, place & 0xFF, false);
  // Eight bits come from the map and seven from the stream. The shift drops the eighth bit peeked,
  // which stays unread.
  size_t distance = ((v & 0xFF00) | (in_.Peek16() >> 8)) >> 1;
  in_.Skip(7);
  const uint32_t oldAverage3 = average3_;
  if (length != 1 && length != 4) {
    if (length == 0 && distance <= threshold15_) {
      average3_ = (average3_ + 1) - ((average3_ + 1) >> 8);
    } else if (average3_ > 0) {
      --average3_;
    }
  }
  length += 3;
  if (distance >= threshold15_) ++length;
  if (distance <= 256) length += 8;
  // Set after the length was adjusted with the old threshold, so the new one applies from the next
  // match on.
  threshold15_ = (oldAverage3 > 0xB0 || (byteAverage_ >= 0x2A00 && oldAverage2 < 0x40)) ? 0x7F00 : 0x2001;
  distances_[distanceIndex_++ & 3] = distance;
  lastLength_ = length;
  lastDistance_ = distance;
  CopyMasked15(distance, length);
}

void Decompressor::ShortMatch15() {
  byteRun_ = 0;
  uint32_t p = in_.Peek16();
  if (repeats15_ == 2) {
    in_.Skip(1);
    if (p >= 0x8000) {
      CopyMasked15(lastDistance_, lastLength_);
      return;
    }
    // Lines the look-ahead up again after the bit just skipped; the mask below removes the bit
    // that moves out at the top.
    p <<= 1;
    repeats15_ = 0;
  }
  uint32_t f = (p >> 8) & 0xFF;
  const bool second = average1_ >= 37;
  const uint8_t* lengths = second ? kShortLength2 : kShortLength1;
  const uint8_t* patterns = second ? kShortPattern2 : kShortPattern1;
  uint32_t i = 0;
  for (; i < 15; ++i) {
    uint32_t length = lengths[i];
    // With look-ahead 0xB5 in the first set, length 3 matches entry 1, while length 4 fails there
    // and matches entry 14.
    if (i == (second ? 3u : 1u)) length = shortToggle_ + 3;
    uint32_t mask = (0xFF << (8 - length)) & 0xFF;
    if (((f ^ patterns[i]) & mask) == 0) {
      in_.Skip(length);
      break;
    }
  }
  if (i == 15) i = 14;  // every byte matches some code of a complete set
  if (i == 9) {
    ++repeats15_;
    CopyMasked15(lastDistance_, lastLength_);
    return;
  }
  if (i == 14) {
    repeats15_ = 0;
    uint32_t length = DecodeFixed15(kLB) + 5;
    size_t distance = (in_.Peek16() >> 1) | 0x8000;
    in_.Skip(15);
    lastLength_ = length;
    lastDistance_ = distance;
    CopyMasked15(distance, length);
    return;
  }
  repeats15_ = 0;
  if (i >= 10) {
    size_t distance = distances_[(distanceIndex_ - (i - 9)) & 3];
    uint32_t length = DecodeFixed15(kLA) + 2;
    // The largest kLA symbol, 255, plus 2 gives 0x101. On the newest distance it is a switch for
    // the toggled code length, and nothing is copied.
    if (length == 0x101 && i == 10) {
      shortToggle_ ^= 1;
      return;
    }
    if (distance > 256) ++length;
    if (distance >= threshold15_) ++length;
    distances_[distanceIndex_++ & 3] = distance;
    lastLength_ = length;
    lastDistance_ = distance;
    CopyMasked15(distance, length);
    return;
  }
  average1_ = average1_ + i - ((average1_ + i) >> 4);
  uint32_t place = DecodeFixed15(kP2) & 0xFF;
  uint32_t entry = shortMap15_[place];
  if (place > 0) {
    shortMap15_[place] = shortMap15_[place - 1];
    shortMap15_[place - 1] = uint16_t(entry);
  }
  size_t distance = entry + 1;
  uint32_t length = i + 2;
  distances_[distanceIndex_++ & 3] = distance;
  lastLength_ = length;
  lastDistance_ = distance;
  CopyMasked15(distance, length);
}

bool Decompressor::Unpack15(bool solid) {
  if (!StartUp(solid)) return false;
  flagCount_ = 0;
  flagByte_ = 0;
  byteMode_ = false;
  repeats15_ = 0;
  if (!solid) {
    byteAverage_ = 0x3500;
    distanceAverage_ = average1_ = average2_ = average3_ = 0;
    byteRun_ = shortToggle_ = 0;
    threshold15_ = 0x2001;
    byteWeight_ = matchWeight_ = 0x80;
  }
  Refill();
  if (!(solid && tablesReady15_)) {
    InitMaps15();
    decodePos_ = writtenPos_ = 0;
    tablesReady15_ = true;
  } else {
    decodePos_ = writtenPos_;
  }
  // One less than the bytes still wanted, so the loop runs while it is not negative, and size 0
  // decodes nothing.
  remaining_ = int64_t(destSize_ > uint64_t(INT64_MAX) ? INT64_MAX : destSize_) - 1;
  if (remaining_ >= 0) {
    ReadFlags15();
    flagCount_ = 8;
  }
  while (remaining_ >= 0) {
    decodePos_ &= mask_;
    if (int64_t(in_.pos) > readTop_ - 30 && !Refill()) break;
    // Writes out before decoding can overrun unwritten data; a long match can take 266 bytes (255
    // + 3 + 8).
    if (writtenPos_ != decodePos_ && ((writtenPos_ - decodePos_) & mask_) < 270 && !Flush15()) return false;
    if (byteMode_) {
      ByteItem15();
      continue;
    }
    if (--flagCount_ < 0) {
      ReadFlags15();
      flagCount_ = 7;
    }
    if (flagByte_ & 0x80) {
      flagByte_ = uint8_t(flagByte_ << 1);
      // One set bit picks the kind with the larger weight, 01 the other kind and 00 a short match.
      // The second bit may need a fresh flag byte.
      if (matchWeight_ > byteWeight_) LongMatch15();
      else ByteItem15();
    } else {
      flagByte_ = uint8_t(flagByte_ << 1);
      if (--flagCount_ < 0) {
        ReadFlags15();
        flagCount_ = 7;
      }
      if (flagByte_ & 0x80) {
        flagByte_ = uint8_t(flagByte_ << 1);
        if (matchWeight_ > byteWeight_) ByteItem15();
        else LongMatch15();
      } else {
        flagByte_ = uint8_t(flagByte_ << 1);
        ShortMatch15();
      }
    }
  }
  return Flush15();
}

}  // namespace DecRarEngine
