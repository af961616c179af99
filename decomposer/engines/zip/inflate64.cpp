#include "decomposer/engines/zip/inflate64.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zipcodec {

namespace {

constexpr uint32_t kWindow = 65536;
constexpr int kMaxBits = 15;
// Codes up to this long are found by one look-up; longer ones (rare: the
// symbols they stand for are rare) by walking the canonical code.
constexpr int kPrimaryBits = 10;
constexpr uint16_t kLongCode = 15;  // a primary entry whose code is longer
// The output is decoded into a flat buffer that keeps the window's 64 KiB
// of history in front of the bytes decoded since: no match wraps, and the
// history moves down once per three windows of output.
constexpr uint32_t kBufferSize = 4 * kWindow;
// Room past the buffer's end: a match is copied eight bytes at a time and
// may write up to seven bytes past its last one.
constexpr uint32_t kSlack = 16;

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
const uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

struct Fail {
  int code;
};

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;  // little-endian machines only, as the bit order needs
}

// The low 15 bits of v in reverse order.
inline uint32_t Reverse15(uint32_t v) {
  static constexpr struct Bytes {
    uint8_t reversed[256] = {};
    constexpr Bytes() {
      for (uint32_t i = 0; i < 256; ++i) {
        for (uint32_t b = 0; b < 8; ++b) reversed[i] |= uint8_t(((i >> b) & 1) << (7 - b));
      }
    }
  } kBytes{};
  return (uint32_t(kBytes.reversed[v & 0xff]) << 8 | kBytes.reversed[(v >> 8) & 0xff]) >> 1;
}

// One canonical code: a look-up table of its first 10 bits (entry = symbol
// << 4 | length, 0 for bits that begin no code, kLongCode for the first
// bits of a longer code) and the counts and symbol order that decode the
// longer codes.
class Table {
 public:
  // False for an over-subscribed set of lengths or an incomplete one
  // (a single code of length 1 is allowed, as deflate's distance tree may
  // hold one code).
  bool Build(const uint8_t* lengths, int n) {
    int count[kMaxBits + 1] = {};
    for (int i = 0; i < n; ++i) count[lengths[i]]++;
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count[len];
      if (left < 0) return false;
    }
    int used = 0;
    for (int len = 1; len <= kMaxBits; ++len) used += count[len];
    if (left > 0 && used > 1) return false;
    memset(primary_, 0, sizeof primary_);
    int next[kMaxBits + 2] = {};
    int offset[kMaxBits + 2] = {};
    int code = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
      offset[len + 1] = offset[len] + count[len];
      count_[len] = uint16_t(count[len]);
    }
    for (int sym = 0; sym < n; ++sym) {
      int len = lengths[sym];
      if (!len) continue;
      sorted_[offset[len]++] = uint16_t(sym);
      uint32_t reversed = Reverse15(uint32_t(next[len]++)) >> (kMaxBits - len);
      if (len > kPrimaryBits) {
        primary_[reversed & ((1u << kPrimaryBits) - 1)] = kLongCode;
        continue;
      }
      for (uint32_t fill = reversed; fill < (1u << kPrimaryBits); fill += 1u << len) {
        primary_[fill] = uint16_t((sym << 4) | len);
      }
    }
    return true;
  }
  uint32_t Primary(uint64_t bits) const { return primary_[bits & ((1u << kPrimaryBits) - 1)]; }
  // The entry of the code that begins the low 15 bits (least significant
  // first), 0 when none does: the canonical code walked a bit at a time.
  uint32_t Long(uint32_t bits) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= int(bits & 1);
      bits >>= 1;
      int n = count_[len];
      if (code - first < n) return uint32_t(sorted_[index + code - first]) << 4 | uint32_t(len);
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return 0;
  }

 private:
  uint16_t primary_[1u << kPrimaryBits];
  uint16_t count_[kMaxBits + 1] = {};
  uint16_t sorted_[320];
};

class Decoder {
 public:
  Decoder(const std::function<size_t(const uint8_t**)>& in, const std::function<bool(const uint8_t*, size_t)>& out)
      : in_(in), out_(out) {}

  int Run(bool* inputEnded) {
    try {
      bool last = false;
      while (!last) {
        last = Bits(1);
        uint32_t type = Bits(2);
        if (type == 0) {
          Stored();
        } else if (type == 1) {
          Fixed();
          Codes();
        } else if (type == 2) {
          Dynamic();
          Codes();
        } else {
          throw Fail{kInflate64DataError};
        }
      }
      if (!Flush()) throw Fail{kInflate64BufError};
      return kInflate64End;
    } catch (const Fail& f) {
      *inputEnded = inputEnded_;
      return f.code;
    }
  }

  bool Ok() const { return buffer_ != nullptr && lit_ && dist_; }

 private:
  // The input is read only where bits are wanted and none are held: a new
  // piece is asked for exactly when a byte at a time would ask for it.
  // Within a piece, eight bytes are loaded at once where eight are left;
  // the bits loaded past count_ are those of the bytes next_ still points
  // at, loaded again (the same bits) later.
  void Refill() {
    if (avail_ >= 8) {
      bitBuffer_ |= Load64(next_) << count_;
      size_t bytes = size_t(63 - count_) >> 3;
      next_ += bytes;
      avail_ -= bytes;
      count_ |= 56;
    }
  }
  void Need(int n) {
    if (count_ >= n) return;
    Refill();
    while (count_ < n) {
      if (avail_ == 0) {
        avail_ = in_(&next_);
        if (avail_ == 0) {
          inputEnded_ = true;
          throw Fail{kInflate64BufError};
        }
        Refill();
        continue;
      }
      bitBuffer_ |= uint64_t(*next_++) << count_;
      --avail_;
      count_ += 8;
    }
  }
  uint32_t Bits(int n) {
    if (n == 0) return 0;
    Need(n);
    uint32_t v = uint32_t(bitBuffer_ & ((uint64_t(1) << n) - 1));
    bitBuffer_ >>= n;
    count_ -= n;
    return v;
  }
  // Up to 15 bits for a look-up without failing near the end of the input:
  // missing bits read as zeros (nothing is held past count_ once the input
  // has ended), and a code that uses them fails. The common case, a code
  // of at most 10 bits with the bits held, stays inline.
  __attribute__((always_inline)) uint32_t Decode(const Table& table) {
    if (count_ < kMaxBits) FillForDecode();
    uint32_t e = table.Primary(bitBuffer_);
    uint32_t len = e & 15;
    if (__builtin_expect(len - 1 >= uint32_t(kPrimaryBits) || int(len) > count_, 0)) return DecodeRare(table, e);
    bitBuffer_ >>= len;
    count_ -= int(len);
    return e >> 4;
  }
  __attribute__((noinline)) void FillForDecode() {
    Refill();
    while (count_ < kMaxBits) {
      if (avail_ == 0) avail_ = in_(&next_);
      if (avail_ == 0) break;
      bitBuffer_ |= uint64_t(*next_++) << count_;
      --avail_;
      count_ += 8;
    }
  }
  // A longer code, bits that begin no code, or a code past the input's end.
  __attribute__((noinline)) uint32_t DecodeRare(const Table& table, uint32_t e) {
    int len = e & 15;
    if (len == kLongCode) {
      e = table.Long(uint32_t(bitBuffer_ & ((1u << kMaxBits) - 1)));
      len = e & 15;
    }
    if (len == 0) throw Fail{kInflate64DataError};
    if (len > count_) {
      inputEnded_ = true;
      throw Fail{kInflate64BufError};
    }
    bitBuffer_ >>= len;
    count_ -= len;
    return e >> 4;
  }

  // Every 64 KiB of output is handed on as soon as its last byte is
  // written, before anything more is decoded (so a refusal stops the
  // decoder at the same byte whatever the buffering); a full buffer then
  // keeps its last 64 KiB as the history in front.
  void Written() {
    if ((pos_ & (kWindow - 1)) != 0) return;
    if (!Flush()) throw Fail{kInflate64BufError};
    if (pos_ == kBufferSize) {
      memmove(buffer_.get(), buffer_.get() + pos_ - kWindow, kWindow);
      pos_ = flushed_ = kWindow;
    }
  }
  // Room before the next 64 KiB boundary of the output.
  uint32_t Room() const { return kWindow - (pos_ & (kWindow - 1)); }
  void Put(uint8_t b) {
    buffer_[pos_++] = b;
    ++total_;
    Written();
  }
  bool Flush() {
    bool ok = pos_ == flushed_ || out_(buffer_.get() + flushed_, pos_ - flushed_);
    flushed_ = pos_;
    return ok;
  }
  void Copy(uint32_t dist, uint32_t len) {
    while (len) {
      uint32_t n = std::min(len, Room());
      uint8_t* to = buffer_.get() + pos_;
      const uint8_t* from = to - dist;
      if (dist >= 8) {
        // Each eight bytes read were written before (or were there).
        for (uint32_t i = 0; i < n; i += 8) memcpy(to + i, from + i, 8);
      } else if (dist == 1) {
        memset(to, *from, n);
      } else {
        for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
      }
      pos_ += n;
      total_ += n;
      len -= n;
      Written();
    }
  }

  void Stored() {
    bitBuffer_ >>= count_ & 7;
    count_ -= count_ & 7;
    uint32_t len = Bits(16);
    uint32_t nlen = Bits(16);
    if ((len ^ 0xffff) != nlen) throw Fail{kInflate64DataError};
    // Whole bytes still held come first; then the bytes straight from the
    // input (the bits held past count_ are dropped: they are those bytes).
    while (len && count_ >= 8) {
      Put(uint8_t(bitBuffer_));
      bitBuffer_ >>= 8;
      count_ -= 8;
      --len;
    }
    if (count_ == 0) bitBuffer_ = 0;
    while (len) {
      if (avail_ == 0) {
        avail_ = in_(&next_);
        if (avail_ == 0) {
          inputEnded_ = true;
          throw Fail{kInflate64BufError};
        }
      }
      uint32_t n = uint32_t(std::min<size_t>({len, avail_, size_t(Room())}));
      memcpy(buffer_.get() + pos_, next_, n);
      pos_ += n;
      total_ += n;
      next_ += n;
      avail_ -= n;
      len -= n;
      Written();
    }
  }

  void Fixed() {
    uint8_t lengths[320];
    int i = 0;
    for (; i < 144; ++i) lengths[i] = 8;
    for (; i < 256; ++i) lengths[i] = 9;
    for (; i < 280; ++i) lengths[i] = 7;
    for (; i < 288; ++i) lengths[i] = 8;
    lit_->Build(lengths, 288);
    for (i = 0; i < 32; ++i) lengths[i] = 5;
    dist_->Build(lengths, 32);
  }

  void Dynamic() {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t nlen = Bits(5) + 257;
    uint32_t ndist = Bits(5) + 1;
    uint32_t ncode = Bits(4) + 4;
    if (nlen > 286 || ndist > 32) throw Fail{kInflate64DataError};
    uint8_t lengths[320] = {};
    for (uint32_t i = 0; i < ncode; ++i) lengths[kOrder[i]] = uint8_t(Bits(3));
    if (!lit_->Build(lengths, 19)) throw Fail{kInflate64DataError};
    uint32_t index = 0;
    while (index < nlen + ndist) {
      uint32_t sym = Decode(*lit_);
      if (sym < 16) {
        lengths[index++] = uint8_t(sym);
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat;
      if (sym == 16) {
        if (index == 0) throw Fail{kInflate64DataError};
        value = lengths[index - 1];
        repeat = 3 + Bits(2);
      } else if (sym == 17) {
        repeat = 3 + Bits(3);
      } else {
        repeat = 11 + Bits(7);
      }
      if (index + repeat > nlen + ndist) throw Fail{kInflate64DataError};
      while (repeat--) lengths[index++] = value;
    }
    if (lengths[256] == 0) throw Fail{kInflate64DataError};
    if (!lit_->Build(lengths, int(nlen)) || !dist_->Build(lengths + nlen, int(ndist))) {
      throw Fail{kInflate64DataError};
    }
  }

  void Codes() {
    for (;;) {
      uint32_t sym = Decode(*lit_);
      if (sym < 256) {
        Put(uint8_t(sym));
        continue;
      }
      if (sym == 256) return;
      sym -= 257;
      if (sym >= 29) throw Fail{kInflate64DataError};
      uint32_t len = kLengthBase[sym] + Bits(kLengthExtra[sym]);
      uint32_t dsym = Decode(*dist_);
      if (dsym >= 32) throw Fail{kInflate64DataError};
      uint32_t dist = kDistBase[dsym] + Bits(kDistExtra[dsym]);
      if (dist > total_ || dist > kWindow) throw Fail{kInflate64DataError};
      Copy(dist, len);
    }
  }

  const std::function<size_t(const uint8_t**)>& in_;
  const std::function<bool(const uint8_t*, size_t)>& out_;
  const uint8_t* next_ = nullptr;
  size_t avail_ = 0;
  uint64_t bitBuffer_ = 0;
  int count_ = 0;
  bool inputEnded_ = false;
  std::unique_ptr<uint8_t[]> buffer_{new (std::nothrow) uint8_t[kBufferSize + kSlack]};
  std::unique_ptr<Table> lit_{new (std::nothrow) Table};
  std::unique_ptr<Table> dist_{new (std::nothrow) Table};
  uint32_t pos_ = 0;
  uint32_t flushed_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

int Inflate64(const std::function<size_t(const uint8_t**)>& in,
              const std::function<bool(const uint8_t*, size_t)>& out, bool* inputEnded) {
  *inputEnded = false;
  std::unique_ptr<Decoder> decoder(new (std::nothrow) Decoder(in, out));
  if (!decoder || !decoder->Ok()) return kInflate64MemError;
  return decoder->Run(inputEnded);
}

}  // namespace zipcodec
