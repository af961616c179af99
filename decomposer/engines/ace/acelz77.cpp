/*
 * Decodes Huffman-coded LZ77 data into a circular window and copies the result out of it.
 * SetWindow comes first, then StartMember for each member, then Decode until it returns 0. Decode
 * runs RunLz, which carries out symbols from batch_; DecodeBatch fills that from the bit reader
 * and reads new code tables whenever a block is used up. Advance moves through words_ and refills
 * them from source_. A failure sets bad_, which keeps Decode from producing anything until the
 * next StartMember.
 */
#include "decomposer/engines/ace/acelz77.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "decomposer/engines/ace/aceformat.h"
#include "decomposer/engines/ace/acemodels.h"

namespace KorACE {

namespace {

constexpr uint32_t kTableBits = 11;
// The lengths of this code are 3-bit numbers, so none exceeds 7 and one lookup resolves any of
// them.
constexpr uint32_t kPreBits = 7;

// The quick-sort of the format, longest length first; the order it leaves
// equal lengths in decides the code, so it is followed step by step.
void SortByLength(uint8_t* len, uint16_t* sym, int left, int right) {
  // The left part is sorted by recursion, the right part by another turn of this loop. The scans
  // need no bounds test, since the pivot and the elements already swapped stop them.
  for (;;) {
    const uint8_t pivot = len[right];
    int i = left, j = right;
    for (;;) {
      while (len[i] > pivot) ++i;
      while (len[j] < pivot) --j;
      if (i > j) break;
      std::swap(len[i], len[j]);
      std::swap(sym[i], sym[j]);
      ++i;
      --j;
      if (i >= j) break;
    }
    if (left < j) {
      if (j - 1 > left) {
        SortByLength(len, sym, left, j);
      } else if (len[j] > len[left]) {
        std::swap(len[j], len[left]);
        std::swap(sym[j], sym[left]);
      }
    }
    if (i < right) {
      if (right - 1 > i) {
        left = i;
        continue;
      }
      if (len[right] > len[i]) {
        std::swap(len[right], len[i]);
        std::swap(sym[right], sym[i]);
      }
    }
    return;
  }
}

}  // namespace

// `n` is the highest symbol, not the count. Each table entry maps the next `bits` bits to a
// symbol, and a shorter code fills more entries. Lengths {1, 2, 2} with bits = 2 give the table
// {0, 0, 1, 2}, that is the codes 0, 10 and 11.
bool AceBuildTable(uint8_t* lengths, uint32_t n, uint32_t bits, uint16_t* table) {
  uint8_t len[290];
  uint16_t sym[290];
  const uint32_t size = 1u << bits;
  memset(table, 0, size * sizeof table[0]);
  for (uint32_t s = 0; s <= n; ++s) {
    len[s] = lengths[s];
    sym[s] = uint16_t(s);
  }
  if (n > 0) SortByLength(len, sym, 0, int(n));
  uint32_t count = 0;
  while (count <= n && len[count] != 0) ++count;
  if (count == 1) {
    // A lone symbol takes one bit when read: the caller advances by `lengths`, so the change has
    // to go there and not into the local copy.
    lengths[sym[0]] = 1;
  } else if (count == 0) {
    len[0] = 1;
    count = 1;
  }
  uint32_t pos = 0;
  // The list is sorted longest first, so walking it backwards gives the shortest codes the lowest
  // prefixes.
  for (uint32_t k = count; k-- > 0;) {
    if (len[k] > bits) return false;
    const uint32_t entries = 1u << (bits - len[k]);
    if (pos + entries > size) return false;
    std::fill(table + pos, table + pos + entries, sym[k]);
    pos += entries;
    if (pos == size) break;
  }
  return true;
}

AceLz77::AceLz77() = default;
AceLz77::~AceLz77() = default;

// Asking for the present size keeps the window and its contents. After a failed allocation
// windowBits_ is 0, and the caller may try again with fewer bits.
bool AceLz77::SetWindow(uint32_t bits) {
  if (bits < 10) bits = 10;
  if (bits > kMaxWindowBits) return false;
  if (bits == windowBits_ && window_) return true;
  window_.reset(new (std::nothrow) uint8_t[size_t(1) << bits]());
  if (!window_) {
    windowBits_ = 0;
    return false;
  }
  windowBits_ = bits;
  mask_ = (1u << bits) - 1;
  pos_ = 0;
  return true;
}

void AceLz77::Refill(size_t firstWord) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(words_.get() + firstWord);
  const size_t want = (kWords - firstWord) * 4;
  size_t have = 0;
  while (have < want) {
    size_t got = source_ ? source_(bytes + have, want - have) : 0;
    if (got == 0) break;
    have += got;
  }
  // Only bytes the source delivered are counted, not the zeros that fill up the buffer behind
  // them.
  bytesFed_ += have;
  memset(bytes + have, 0, want - have);
  for (size_t w = firstWord; w < kWords; ++w) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&words_[w]);
    words_[w] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
}

// look_ holds the next 32 bits, the first one at the top. With offset_ 30, taking 5 bits gives 35:
// one word on, offset_ 3.
void AceLz77::Advance(uint32_t n) {
  bitsTaken_ += n;
  offset_ += n;
  index_ += offset_ >> 5;
  offset_ &= 31;
  if (index_ >= kWords - 2) {
    // The last two words move to the front before the refill overwrites the rest, so index_ + 1
    // stays inside the buffer.
    words_[0] = words_[kWords - 2];
    words_[1] = words_[kWords - 1];
    Refill(2);
    index_ -= kWords - 2;
  }
  look_ = words_[index_] << offset_;
  // At offset 0 the shift would be by 32, which is undefined for a 32-bit value.
  if (offset_) look_ |= words_[index_ + 1] >> (32 - offset_);
}

void AceLz77::StartMember(Source source, bool keepWindow, uint64_t size) {
  source_ = std::move(source);
  bitsTaken_ = bytesFed_ = 0;
  index_ = offset_ = 0;
  // This already draws packed data, so the source must be ready, with any decryption key set,
  // before StartMember is called.
  Refill(0);
  look_ = words_[0];
  blockLeft_ = 0;
  batchCount_ = batchPos_ = 0;
  memset(history_, 0, sizeof history_);
  bad_ = false;
  if (!keepWindow) pos_ = 0;
  remaining_ = size;
  outCount_ = 0;
  mode_ = passMode_ = returnMode_ = 0;
  deltaDistance_ = deltaLength_ = exeFlag_ = 0;
  modeChanged_ = false;
  running_ = 0;
  sideFill_ = sideRead_ = 0;
  held_.clear();
  soundLeft_ = 0;
  rowLeft_ = 0;
}

bool AceLz77::Fail(int32_t* status, int32_t code) {
  bad_ = true;
  *status = code;
  return false;
}

bool AceLz77::ReadCode(uint32_t maxSymbol, uint32_t bits, uint8_t* lengths, uint16_t* table) {
  memset(lengths, 0, maxSymbol + 1);
  uint32_t n = Take(9);
  if (n > maxSymbol) n = maxSymbol;
  const uint32_t lengthOffset = Take(4);
  const uint32_t p = Take(4);
  uint8_t preLengths[16] = {};
  uint16_t preTable[1u << kPreBits];
  for (uint32_t s = 0; s <= p; ++s) preLengths[s] = uint8_t(Take(3));
  if (!AceBuildTable(preLengths, p, kPreBits, preTable)) return false;
  for (uint32_t i = 0; i <= n;) {
    if (Overrun()) return false;
    const uint32_t s = preTable[Peek(kPreBits)];
    Advance(preLengths[s]);
    if (s < p) {
      lengths[i++] = uint8_t(s);
    } else {
      // Symbol p stands for a run of 4 to 19 zero lengths.
      for (uint32_t r = Take(4) + 4; r > 0 && i <= n; --r) lengths[i++] = 0;
    }
  }
  if (p >= 1) {
    // Lengths are stored as differences modulo p, undone before the offset is added. With p = 5
    // and lengthOffset = 1, the values 3, 4, 0 become 3, 2, 2 and then 4, 3, 3.
    for (uint32_t i = 1; i <= n; ++i) lengths[i] = uint8_t((lengths[i] + lengths[i - 1]) % p);
  }
  for (uint32_t i = 0; i <= n; ++i) {
    if (lengths[i]) lengths[i] = uint8_t(lengths[i] + lengthOffset);
  }
  return AceBuildTable(lengths, n, bits, table);
}

void AceLz77::ReadModeParameters(Symbol* symbol) {
  symbol->value = Take(8);
  symbol->a = symbol->b = 0;
  if (symbol->value == 1) {
    symbol->a = Take(8);
    symbol->b = Take(17);
  } else if (symbol->value == 2) {
    symbol->a = Take(8);
  }
}

// Runs when the symbol's turn comes, not when it is read, so output before it still belongs to the
// old mode.
void AceLz77::ApplyMode(const Symbol& symbol) {
  mode_ = symbol.value;
  if (mode_ == 1) {
    deltaDistance_ = symbol.a;
    deltaLength_ = symbol.b;
  } else if (mode_ == 2) {
    exeFlag_ = symbol.a;
  }
}

// The symbols of a batch are all read (with their distance bits, length
// symbols and mode bytes) before any is carried out: a mode change in the
// middle leaves the rest of the batch's bits already taken.
bool AceLz77::DecodeBatch(int32_t* status) {
  if (blockLeft_ == 0) {
    if (!ReadCode(284, kTableBits, mainLengths_, mainTable_) ||
        !ReadCode(255, kTableBits, lengthLengths_, lengthTable_)) {
      return Fail(status, Overrun() ? kAceDecoderFault : kAceMalformed);
    }
    blockLeft_ = Take(15);
  }
  // A block of 2500 symbols is handed out as 1024, 1024 and 452.
  const uint32_t n = std::min<uint32_t>(blockLeft_, 1024);
  blockLeft_ -= n;
  for (uint32_t k = 0; k < n; ++k) {
    Symbol& out = batch_[k];
    const uint32_t s = mainTable_[Peek(kTableBits)];
    Advance(mainLengths_[s]);
    if (s < 256) {
      out.kind = 0;
      out.value = s;
      continue;
    }
    if (s == 283) {
      out.kind = 2;
      ReadModeParameters(&out);
      continue;
    }
    uint32_t distance, base;
    if (s < 260) {
      const uint32_t r = s - 256;
      distance = history_[r];
      // The reused distance moves to the front: with history {5, 9, 20, 7}, symbol 258 picks 20
      // and leaves {20, 5, 9, 7}.
      for (uint32_t m = r; m > 0; --m) history_[m] = history_[m - 1];
      history_[0] = distance;
      base = r < 2 ? 2 : 3;
    } else {
      const uint32_t c = s - 260;
      // The value is the distance less one. Symbol 264 gives c = 4, so 8 plus three more bits: 8
      // to 15.
      distance = c < 2 ? c : (1u << (c - 1)) + Take(c - 1);
      memmove(history_ + 1, history_, 3 * sizeof history_[0]);
      history_[0] = distance;
      base = distance < 256 ? 2 : distance <= 8191 ? 3 : 4;
    }
    const uint32_t ls = lengthTable_[Peek(kTableBits)];
    Advance(lengthLengths_[ls]);
    out.kind = 1;
    out.value = distance;
    out.length = uint16_t(base + ls);
  }
  batchCount_ = n;
  batchPos_ = 0;
  return true;
}

// Matches are carried out whole, so the result can exceed `want`; callers leave kMaxMatch spare
// for that.
size_t AceLz77::RunLz(size_t want, bool stopAtMode, int32_t* status) {
  size_t produced = 0;
  modeChanged_ = false;
  while (produced < want) {
    // Past the packed data only the look-ahead may be read: a stream that
    // asks for more declares output it does not hold.
    if (Overrun()) {
      Fail(status, kAceDecoderFault);
      return produced;
    }
    if (batchPos_ >= batchCount_) {
      if (!DecodeBatch(status)) return produced;
      continue;
    }
    const Symbol& s = batch_[batchPos_++];
    if (s.kind == 0) {
      window_[pos_] = uint8_t(s.value);
      pos_ = (pos_ + 1) & mask_;
      ++produced;
    } else if (s.kind == 2) {
      // Method 1 passes over mode changes.
      if (stopAtMode) {
        ApplyMode(s);
        modeChanged_ = true;
        return produced;
      }
    } else {
      uint32_t from = (pos_ - s.value - 1) & mask_;
      // Copied byte by byte because source and target may overlap: a stored distance of 0 repeats
      // the last byte.
      for (uint32_t m = 0; m < s.length; ++m) {
        window_[pos_] = window_[from];
        pos_ = (pos_ + 1) & mask_;
        from = (from + 1) & mask_;
      }
      produced += s.length;
    }
  }
  return produced;
}

size_t AceLz77::CopyOut(uint32_t start, size_t count, uint8_t* out) const {
  // In a 1024-byte window, 100 bytes from position 1000 are copied as 24 and then 76 from the
  // start.
  const size_t first = std::min<size_t>(count, (size_t(mask_) + 1) - start);
  memcpy(out, window_.get() + start, first);
  memcpy(out + first, window_.get(), count - first);
  return count;
}

void AceLz77::ToWindow(const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    window_[pos_] = data[i];
    pos_ = (pos_ + 1) & mask_;
  }
}

size_t AceLz77::LzBound(size_t want) const {
  if (want > remaining_) want = size_t(remaining_);
  const size_t windowRoom = (size_t(1) << windowBits_) - kMaxMatch;
  return std::min(want, windowRoom);
}

size_t AceLz77::Decode(uint8_t* out, size_t capacity, uint64_t remaining, int32_t* status) {
  if (!window_ || bad_ || capacity < kMaxMatch) return 0;
  size_t want = capacity - kMaxMatch;
  if (want > remaining) want = size_t(remaining);
  // Keeps a call, its overshooting last match included, from overwriting window bytes not yet
  // copied out.
  if (want > (size_t(1) << windowBits_) - kMaxMatch) want = (size_t(1) << windowBits_) - kMaxMatch;
  const uint32_t start = pos_;
  const size_t produced = RunLz(want, false, status);
  if (bad_) return 0;
  return CopyOut(start, produced, out);
}

}  // namespace KorACE
