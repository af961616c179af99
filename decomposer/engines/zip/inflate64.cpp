#include "decomposer/engines/zip/inflate64.h"

#include <cstring>
#include <memory>
#include <new>

namespace zipcodec {

namespace {

constexpr uint32_t kWindow = 65536;
constexpr int kMaxBits = 15;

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

// A full 15-bit lookup table of one canonical code: entry = symbol << 4 |
// length, 0 for a bit pattern that is no code.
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
    memset(entries_, 0, sizeof entries_);
    int next[kMaxBits + 2] = {};
    int code = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    for (int sym = 0; sym < n; ++sym) {
      int len = lengths[sym];
      if (!len) continue;
      uint32_t c = uint32_t(next[len]++);
      uint32_t reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1) << (len - 1 - b);
      for (uint32_t fill = reversed; fill < (1u << kMaxBits); fill += 1u << len) {
        entries_[fill] = uint16_t((sym << 4) | len);
      }
    }
    return true;
  }
  uint16_t Lookup(uint32_t bits) const { return entries_[bits & ((1u << kMaxBits) - 1)]; }

 private:
  uint16_t entries_[1u << kMaxBits];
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

  bool Ok() const { return window_ != nullptr && lit_ && dist_; }

 private:
  void Need(int n) {
    while (count_ < n) {
      if (avail_ == 0) {
        avail_ = in_(&next_);
        if (avail_ == 0) {
          inputEnded_ = true;
          throw Fail{kInflate64BufError};
        }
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
  // Up to 15 bits for a lookup without failing near the end of the input:
  // missing bits read as zeros, and a code that uses them fails.
  uint32_t Decode(const Table& table) {
    while (count_ < kMaxBits) {
      if (avail_ == 0) avail_ = in_(&next_);
      if (avail_ == 0) break;
      bitBuffer_ |= uint64_t(*next_++) << count_;
      --avail_;
      count_ += 8;
    }
    uint16_t e = table.Lookup(uint32_t(bitBuffer_));
    int len = e & 15;
    if (len == 0) throw Fail{kInflate64DataError};
    if (len > count_) {
      inputEnded_ = true;
      throw Fail{kInflate64BufError};
    }
    bitBuffer_ >>= len;
    count_ -= len;
    return e >> 4;
  }

  void Put(uint8_t b) {
    window_[pos_++] = b;
    ++total_;
    if (pos_ == kWindow) {
      if (!Flush()) throw Fail{kInflate64BufError};
      pos_ = 0;
      flushed_ = 0;
    }
  }
  bool Flush() {
    bool ok = pos_ == flushed_ || out_(window_.get() + flushed_, pos_ - flushed_);
    flushed_ = pos_;
    return ok;
  }

  void Stored() {
    bitBuffer_ >>= count_ & 7;
    count_ -= count_ & 7;
    uint32_t len = Bits(16);
    uint32_t nlen = Bits(16);
    if ((len ^ 0xffff) != nlen) throw Fail{kInflate64DataError};
    while (len--) Put(uint8_t(Bits(8)));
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
      uint32_t from = (pos_ + kWindow - dist) % kWindow;
      while (len--) {
        uint8_t b = window_[from];
        from = (from + 1) % kWindow;
        Put(b);
      }
    }
  }

  const std::function<size_t(const uint8_t**)>& in_;
  const std::function<bool(const uint8_t*, size_t)>& out_;
  const uint8_t* next_ = nullptr;
  size_t avail_ = 0;
  uint64_t bitBuffer_ = 0;
  int count_ = 0;
  bool inputEnded_ = false;
  std::unique_ptr<uint8_t[]> window_{new (std::nothrow) uint8_t[kWindow]};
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
