#include "decomposer/engines/zip/explode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace al {

namespace {

constexpr size_t kWindow = 32768;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Bits least significant first from at most `due` input bytes, taken
// straight from the input storage's buffer.
class BitReader {
 public:
  BitReader(ALStorage* input, uint32_t due) : input_(input), due_(due) {}
  ~BitReader() { input_->Consume(used_); }
  // Loads bytes until n bits are held or the input ends. Where bits are
  // wanted, the bytes left in the piece at hand are loaded up to 56 bits at
  // once; a new piece is asked for only where no bit is left to load, as a
  // byte at a time would.
  __attribute__((always_inline)) void Fill(uint32_t n) {
    if (count_ < n) FillMore(n);
  }
  __attribute__((noinline)) void FillMore(uint32_t n) {
    for (;;) {
      while (count_ <= 56 && pos_ < avail_) {
        bits_ |= uint64_t(next_[pos_++]) << count_;
        count_ += 8;
        --due_;
      }
      if (count_ >= n || !Load()) return;
    }
  }
  // The next n bits, zeros past the end.
  __attribute__((always_inline)) uint32_t Peek(uint32_t n) {
    Fill(n);
    return uint32_t(bits_ & ((uint64_t(1) << n) - 1));
  }
  // False when fewer than n bits are left.
  bool Drop(uint32_t n) {
    if (count_ < n) return false;
    bits_ >>= n;
    count_ -= n;
    return true;
  }
  bool Take(uint32_t n, uint32_t* v) {
    *v = Peek(n);
    return Drop(n);
  }

 private:
  bool Load() {
    input_->Consume(used_);
    used_ = 0;
    pos_ = avail_ = 0;
    if (due_ == 0) return false;
    size_t n = 0;
    next_ = input_->InputBytes(&n);
    if (n == 0) {
      if (input_->Refill() <= 0) return false;
      next_ = input_->InputBytes(&n);
      if (n == 0) return false;
    }
    avail_ = std::min<size_t>(n, due_);
    used_ = avail_;  // consumed from the storage when the next load comes
    return true;
  }

  ALStorage* input_;
  uint32_t due_;
  const uint8_t* next_ = nullptr;
  size_t pos_ = 0, avail_ = 0, used_ = 0;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

// One Shannon-Fano tree as a direct lookup table over its longest code:
// each entry holds the symbol and the code's length (0: no code).
class Tree {
 public:
  // Reads the run-length description of `size` bit lengths and builds the
  // table; 0 or a decoder code.
  int32_t Read(BitReader* bits, uint32_t size) {
    uint32_t bytes;
    if (!bits->Take(8, &bytes)) return kExplodeReadWrite;
    uint8_t lengths[256];
    uint32_t n = 0;
    for (uint32_t i = 0; i <= bytes; ++i) {
      uint32_t b;
      if (!bits->Take(8, &b)) return kExplodeReadWrite;
      uint32_t length = (b & 15) + 1, run = (b >> 4) + 1;
      if (n + run > size) return kExplodeTreeSize;
      memset(lengths + n, int(length), run);
      n += run;
    }
    if (n != size) return kExplodeTreeSize;
    return Build(lengths, size);
  }
  // The symbol at the reader, or -1 for a hole or the end of the input.
  __attribute__((always_inline)) int32_t Decode(BitReader* bits) const {
    uint32_t e = table_.get()[bits->Peek(maxLength_)];
    uint32_t length = e >> 16;
    if (length == 0 || !bits->Drop(length)) return -1;
    return int32_t(e & 0xFFFF);
  }

 private:
  int32_t Build(const uint8_t* lengths, uint32_t size) {
    uint32_t count[17] = {};
    for (uint32_t i = 0; i < size; ++i) ++count[lengths[i]];
    maxLength_ = 1;
    for (uint32_t l = 1; l <= 16; ++l) {
      if (count[l]) maxLength_ = l;
    }
    // Over-subscribed lengths leave no room for their codes.
    int64_t left = 1;
    for (uint32_t l = 1; l <= 16; ++l) {
      left = left * 2 - count[l];
      if (left < 0) return kExplodeBadLengths;
    }
    size_t entries = size_t(1) << maxLength_;
    table_.reset(static_cast<uint32_t*>(calloc(entries, sizeof(uint32_t))));
    if (!table_) return kExplodeTableMemory;
    // Canonical codes (shortest first, equal lengths by symbol); the
    // stream carries each code's bits inverted, most significant first,
    // read least significant first.
    uint32_t next[17] = {};
    uint32_t code = 0;
    for (uint32_t l = 1; l <= 16; ++l) {
      code = (code + count[l - 1]) << 1;
      next[l] = code;
    }
    for (uint32_t s = 0; s < size; ++s) {
      uint32_t l = lengths[s];
      uint32_t c = ~next[l]++ & ((1u << l) - 1);
      uint32_t reversed = 0;
      for (uint32_t i = 0; i < l; ++i) reversed |= ((c >> i) & 1) << (l - 1 - i);
      for (size_t k = reversed; k < entries; k += size_t(1) << l) table_.get()[k] = (l << 16) | s;
    }
    return 0;
  }

  std::unique_ptr<uint32_t, FreeDeleter> table_;
  uint32_t maxLength_ = 1;
};

// The 32 KiB output window, written out whole whenever it fills.
class Window {
 public:
  explicit Window(ALStorage* output)
      : output_(output), data_(static_cast<uint8_t*>(calloc(kWindow, 1))) {}
  bool Ok() const { return data_ != nullptr; }
  bool Put(uint8_t b) {
    data_.get()[pos_++] = b;
    ++total_;
    return pos_ < kWindow || Flush();
  }
  // A match; bytes before the member's first byte are zeros.
  bool Copy(uint32_t distance, uint32_t length) {
    // Within the window and short of its end (where it is written out),
    // byte after byte without the checks.
    if (distance <= total_ && distance <= pos_ && pos_ + length < kWindow) {
      uint8_t* to = data_.get() + pos_;
      const uint8_t* from = to - distance;
      for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
      pos_ += length;
      total_ += length;
      return true;
    }
    for (uint32_t i = 0; i < length; ++i) {
      uint8_t b = distance > total_ ? 0 : data_.get()[(pos_ - distance) & (kWindow - 1)];
      if (!Put(b)) return false;
    }
    return true;
  }
  bool Flush() {
    size_t n = pos_;
    pos_ = 0;
    return output_->WriteBuffer(data_.get(), n) == n && output_->Status() >= 0;
  }

 private:
  ALStorage* output_;
  std::unique_ptr<uint8_t, FreeDeleter> data_;
  size_t pos_ = 0;
  uint64_t total_ = 0;
};

int32_t ExplodeInto(Window& window, ALStorage* input, uint8_t flags, uint32_t compressedSize,
                    int32_t uncompressedSize) {
  const bool literalTree = (flags & 4) != 0;
  const bool bigDictionary = (flags & 2) != 0;
  const uint32_t lowBits = bigDictionary ? 7 : 6;
  const uint32_t minimum = literalTree ? 3 : 2;
  const int32_t badCode = literalTree ? (bigDictionary ? -14 : -13) : (bigDictionary ? -16 : -15);

  BitReader bits(input, compressedSize);
  Tree literals, lengths, distances;
  int32_t r = 0;
  if (literalTree && (r = literals.Read(&bits, 256)) != 0) return r;
  if ((r = lengths.Read(&bits, 64)) != 0) return r;
  if ((r = distances.Read(&bits, 64)) != 0) return r;

  // The announced size ends the member; a last match is cut there so the
  // member never grows past it.
  int64_t left = uncompressedSize < 0 ? 0 : uncompressedSize;
  while (left > 0) {
    uint32_t flag;
    if (!bits.Take(1, &flag)) return kExplodeReadWrite;
    if (flag) {
      uint32_t literal;
      if (literalTree) {
        int32_t s = literals.Decode(&bits);
        if (s < 0) return badCode;
        literal = uint32_t(s);
      } else if (!bits.Take(8, &literal)) {
        return kExplodeReadWrite;
      }
      if (!window.Put(uint8_t(literal))) return kExplodeReadWrite;
      --left;
      continue;
    }
    uint32_t low;
    if (!bits.Take(lowBits, &low)) return kExplodeReadWrite;
    int32_t high = distances.Decode(&bits);
    if (high < 0) return badCode;
    int32_t code = lengths.Decode(&bits);
    if (code < 0) return badCode;
    uint32_t length = uint32_t(code) + minimum;
    if (code == 63) {
      uint32_t extra;
      if (!bits.Take(8, &extra)) return kExplodeReadWrite;
      length += extra;
    }
    uint32_t distance = (uint32_t(high) << lowBits | low) + 1;
    uint32_t n = uint32_t(std::min<int64_t>(length, left));
    if (!window.Copy(distance, n)) return kExplodeReadWrite;
    left -= n;
  }
  return 0;
}

}  // namespace

int32_t Explode(ALStorage* input, ALStorage* output, uint8_t flags, uint32_t compressedSize,
                int32_t uncompressedSize) {
  Window window(output);
  if (!window.Ok()) return kExplodeWindowMemory;
  int32_t r = ExplodeInto(window, input, flags, compressedSize, uncompressedSize);
  // What a damaged member gave before its fault is written too, so it can
  // still be scanned.
  bool written = window.Flush();
  if (r == 0 && !written) r = kExplodeReadWrite;
  return r;
}

}  // namespace al
