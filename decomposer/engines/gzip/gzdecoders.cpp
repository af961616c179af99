#include "decomposer/engines/gzip/gzdecoders.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/io/deccalls.h"

namespace decomposer {

int GzBlockWriter::Write(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t w = dec_fwrite(data + done, 1, n - done, target_);
    if (w == 0) return GZ_DECODE_FAILED;
    done += w;
  }
  total_ += n;
  if (limits_.abort && limits_.abort->load()) return GZ_DECODE_ABORT;
  if (limits_.sizeLimit != 0 && total_ > limits_.sizeLimit) return GZ_DECODE_SIZE_LIMIT;
  if (limits_.ratioLimit != 0) {
    struct stat64 st {};
    if (dec_stat64(limits_.containerPath.c_str(), &st) == 0 && st.st_size > 0 && total_ >= limits_.ratioThreshold &&
        total_ / uint64_t(st.st_size) > limits_.ratioLimit)
      return GZ_DECODE_RATIO;
  }
  return GZ_DECODE_OK;
}

namespace {

constexpr size_t kInRoom = 32768;
constexpr size_t kOutRoom = 16384;

// Bytes of the source, in reads of up to 32 KiB.
class ByteSource {
 public:
  explicit ByteSource(DecFile f) : f_(f), buffer_(kInRoom + 64) {}
  // The next byte, or -1 at the end of the data (or a read error).
  int Next() {
    if (pos_ >= count_ && !Refill()) return -1;
    return buffer_[pos_++];
  }
  // The bytes read and not yet taken, for readers that take several at
  // once; the source reads on only through Next().
  size_t Available() const { return count_ - pos_; }
  const uint8_t* Here() const { return buffer_.data() + pos_; }
  void Take(size_t n) { pos_ += n; }
  bool failed() const { return failed_; }

 private:
  bool Refill() {
    if (ended_) return false;
    count_ = 0;
    pos_ = 0;
    while (count_ < kInRoom) {
      const size_t n = dec_fread(buffer_.data() + count_, 1, kInRoom - count_, f_);
      if (n == 0) {
        ended_ = true;
        failed_ = dec_ferror(f_) != 0;
        break;
      }
      count_ += n;
    }
    return count_ != 0;
  }

  DecFile f_;
  std::vector<uint8_t> buffer_;
  size_t count_ = 0, pos_ = 0;
  bool ended_ = false, failed_ = false;
};

// The longest LZW string: every code from 257 up extends the one before it
// by a byte (65281), and the copies below may run up to 16 bytes past it.
constexpr size_t kLzwLongest = 65536;
constexpr size_t kLzwSlack = 16;

// The decoded bytes of a .Z file, kept as the window its strings are
// copied from: each code's string was written before, so it is copied
// from there instead of gathered byte by byte down its prefix chain. The
// last kKeep bytes always stay; a string last written before them is
// gathered from the chain. The output goes to the block writer in blocks of
// kOutRoom bytes, so the limits are checked at the same points whatever
// the strings' lengths.
class LzwWindow {
 public:
  static constexpr size_t kKeep = size_t(1) << 18;
  static constexpr size_t kRoom = kKeep + (size_t(1) << 18);

  explicit LzwWindow(GzBlockWriter& w) : w_(w), buffer_(new (std::nothrow) uint8_t[kRoom]) {}
  bool ok() const { return buffer_ != nullptr; }
  // Where the next string goes, with room for the longest one and the
  // copies' overrun; the window slides first when that room is missing.
  uint8_t* Reserve() {
    if (end_ + kLzwLongest + kLzwSlack > kRoom) {
      // Nothing unwritten leaves: at most a block is pending, far less
      // than what is kept.
      const size_t drop = end_ - kKeep;
      memmove(buffer_.get(), buffer_.get() + drop, kKeep);
      base_ += drop;
      end_ -= drop;
      flushed_ -= drop;
    }
    return buffer_.get() + end_;
  }
  // The place of the next byte in the whole output.
  uint64_t Position() const { return base_ + end_; }
  // The bytes written at `place` (a Position() before), or null when the
  // window has slid past them.
  const uint8_t* At(uint64_t place) const { return place >= base_ ? buffer_.get() + (place - base_) : nullptr; }
  // Takes n bytes written at Reserve() and hands each block they fill on.
  int Advance(size_t n) {
    end_ += n;
    while (end_ - flushed_ >= kOutRoom) {
      const int r = w_.Write(buffer_.get() + flushed_, kOutRoom);
      flushed_ += kOutRoom;
      if (r) return r;
    }
    return GZ_DECODE_OK;
  }
  int Flush() {
    if (end_ == flushed_) return GZ_DECODE_OK;
    const int r = w_.Write(buffer_.get() + flushed_, end_ - flushed_);
    flushed_ = end_;
    return r;
  }

 private:
  GzBlockWriter& w_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t base_ = 0;  // the output's place of buffer_[0]
  size_t end_ = 0, flushed_ = 0;
};

// n bytes from `from` to `to`, sixteen at a time: up to 15 bytes past both
// ends are read and written. The source ends at or before `to`, so every
// byte it gives lies before the ones being written; the bytes read past
// its end may be the ones being written (a string shorter than 16 right
// behind), so each piece is moved, not copied: a 16-byte move is one load
// and one store all the same.
inline void CopyString(uint8_t* to, const uint8_t* from, size_t n) {
  for (size_t i = 0; i < n; i += 16) memmove(to + i, from + i, 16);
}

// LZW codes, least significant bit first, in groups of 8 codes (n bytes)
// per code width: a change of width or a clear skips to the next group.
class CodeReader {
 public:
  explicit CodeReader(ByteSource& in) : in_(in) {}
  bool Get(uint32_t n, uint32_t* code) {
    if (bits_ < n && !Fill(n)) return false;
    *code = uint32_t(acc_ & ((1u << n) - 1));
    acc_ >>= n;
    bits_ -= n;
    used_ += n;
    return true;
  }
  // Skips to the end of the group of width n; false at the end of the data.
  bool EndGroup(uint32_t n) {
    const uint64_t group = uint64_t(n) * 8;
    uint64_t skip = (group - used_ % group) % group;
    used_ = 0;
    while (skip > 0) {
      if (bits_ == 0) {
        const int b = in_.Next();
        if (b < 0) return false;
        acc_ = uint64_t(b);
        bits_ = 8;
      }
      const uint32_t take = skip < bits_ ? uint32_t(skip) : bits_;
      acc_ >>= take;
      bits_ -= take;
      skip -= take;
    }
    return true;
  }

 private:
  // At least n bits (n <= 16): as many whole bytes as the accumulator
  // holds, read as one word while the source's buffer has eight, else byte
  // by byte (the source reads on only when a code needs it, as before).
  bool Fill(uint32_t n) {
    if (in_.Available() >= 8) {
      uint64_t word = 0;
      memcpy(&word, in_.Here(), 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      const uint32_t take = (63 - bits_) >> 3;
      acc_ |= (word & ((uint64_t(1) << (8 * take)) - 1)) << bits_;
      bits_ += 8 * take;
      in_.Take(take);
      return true;
    }
    while (bits_ < n) {
      const int b = in_.Next();
      if (b < 0) return false;
      acc_ |= uint64_t(b) << bits_;
      bits_ += 8;
    }
    return true;
  }

  ByteSource& in_;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
  uint64_t used_ = 0;
};

}  // namespace

int DecodeCompress(DecFile source, GzBlockWriter& writer) {
  ByteSource in(source);
  const int header = in.Next();
  if (header < 0) return GZ_DECODE_FAILED;
  const uint32_t maxBits = uint32_t(header) & 0x1F;
  const bool blockMode = (header & 0x80) != 0;
  if (maxBits < 9 || maxBits > 16) return GZ_DECODE_FAILED;
  const uint32_t maxMaxCode = 1u << maxBits;

  // Per code: its prefix code and last byte (the chain, for a string the
  // window no longer holds), and where its string was last written with
  // its length (place << 16 | length). A code is looked up only once it is
  // defined, so the tables are not cleared: their pages are touched as the
  // codes come.
  std::unique_ptr<uint16_t[]> prefix(new (std::nothrow) uint16_t[65536]);
  std::unique_ptr<uint8_t[]> suffix(new (std::nothrow) uint8_t[65536]);
  std::unique_ptr<uint64_t[]> written(new (std::nothrow) uint64_t[65536]);
  LzwWindow out(writer);
  if (!prefix || !suffix || !written || !out.ok()) return GZ_DECODE_FAILED;
  for (uint32_t i = 0; i < 256; ++i) suffix[i] = uint8_t(i);

  CodeReader codes(in);
  // The largest code of a width; at the maximum width every code up to
  // 2^width is in range, so a 9-bit file never widens past 9 bits.
  auto largest = [&](uint32_t width) { return width >= maxBits ? maxMaxCode : (1u << width) - 1; };
  uint32_t bits = 9, maxCode = largest(bits);
  uint32_t freeEnt = blockMode ? 257 : 256;
  int32_t oldCode = -1;
  // The previous code's string: where it was written and its length. A new
  // code is that string and the first byte of the next, which follows it.
  uint64_t oldPlace = 0;
  uint32_t oldLength = 0;
  for (;;) {
    if (freeEnt > maxCode) {
      if (!codes.EndGroup(bits)) break;
      ++bits;
      maxCode = largest(bits);
    }
    uint32_t code = 0;
    if (!codes.Get(bits, &code)) break;
    if (oldCode == -1) {
      if (code >= 256) return GZ_DECODE_FAILED;
      oldCode = int32_t(code);
      oldPlace = out.Position();
      oldLength = 1;
      *out.Reserve() = uint8_t(code);
      if (int r = out.Advance(1)) return r;
      continue;
    }
    if (code == 256 && blockMode) {
      // The codes from 257 on are defined anew before any is used: their
      // old entries are left as they are.
      freeEnt = 256;
      if (!codes.EndGroup(bits)) break;
      bits = 9;
      maxCode = largest(bits);
      continue;
    }
    uint8_t* const to = out.Reserve();
    const uint64_t place = out.Position();
    uint32_t length = 1;
    if (code < 256) {
      *to = uint8_t(code);
    } else if (code < freeEnt) {
      const uint64_t entry = written[code];
      length = uint32_t(entry & 0xFFFF);
      if (const uint8_t* from = out.At(entry >> 16)) {
        CopyString(to, from, length);
      } else {
        // Gathered from its end down (a code's prefix is always an earlier
        // code, so the chain is as long as the string).
        uint8_t* p = to + length;
        uint32_t c = code;
        while (c >= 256) {
          if (p == to) return GZ_DECODE_FAILED;
          *--p = suffix[c];
          c = prefix[c];
        }
        if (p != to + 1) return GZ_DECODE_FAILED;
        *--p = uint8_t(c);
      }
      written[code] = place << 16 | length;  // its newest copy, the nearest
    } else if (code == freeEnt) {
      // The code being defined: the previous string and its first byte.
      const uint8_t* from = out.At(oldPlace);
      CopyString(to, from, oldLength);
      to[oldLength] = from[0];
      length = oldLength + 1;
    } else {
      const int r = out.Flush();
      return r ? r : GZ_DECODE_FAILED;
    }
    if (freeEnt < maxMaxCode) {
      prefix[freeEnt] = uint16_t(oldCode);
      suffix[freeEnt] = to[0];
      written[freeEnt] = oldPlace << 16 | (oldLength + 1);
      ++freeEnt;
    }
    oldCode = int32_t(code);
    oldPlace = place;
    oldLength = length;
    if (int r = out.Advance(length)) return r;
  }
  if (in.failed()) return GZ_DECODE_FAILED;
  return out.Flush();
}

namespace {

// The LZH bit reader: most significant bit first; 0 bits past the end.
class BitReader {
 public:
  explicit BitReader(ByteSource& in) : in_(in) {}
  uint32_t Peek(uint32_t n) {
    if (bits_ < n) Fill();
    return uint32_t(acc_ >> (bits_ - n)) & ((1u << n) - 1);
  }
  uint32_t Get(uint32_t n) {
    if (n == 0) return 0;
    const uint32_t v = Peek(n);
    bits_ -= n;
    return v;
  }
  void Skip(uint32_t n) { bits_ -= n; }

 private:
  // Takes whole bytes while at least one fits: Peek never asks for more
  // than 16 bits.
  void Fill() {
    while (bits_ <= 56) {
      const int b = in_.Next();
      acc_ = (acc_ << 8) | uint32_t(b < 0 ? 0 : b);
      bits_ += 8;
    }
  }
  ByteSource& in_;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
};

constexpr uint32_t kNC = 510, kNP = 14, kNT = 19, kDicSize = 8192;

// A canonical Huffman code of up to 16 bits (shorter codes first, symbols
// in order within a length), or a single symbol that takes no bits. Codes
// of up to kLookBits bits are found by one look-up of the next bits; longer
// ones are decoded bit by bit past them.
class Huffman {
 public:
  static constexpr uint32_t kLookBits = 10;

  bool Build(const uint8_t* lengths, uint32_t count) {
    single_ = -1;
    uint32_t sum = 0;
    for (uint32_t& c : counts_) c = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (lengths[i] > 16) return false;
      ++counts_[lengths[i]];
    }
    for (uint32_t len = 1; len <= 16; ++len) sum += counts_[len] << (16 - len);
    if (sum != 0x10000) return false;  // not a complete code
    symbols_.clear();
    for (uint32_t len = 1; len <= 16; ++len)
      for (uint32_t i = 0; i < count; ++i)
        if (lengths[i] == len) symbols_.push_back(uint16_t(i));
    // The look-up table: each short code fills the entries it prefixes.
    uint32_t code = 0, index = 0;
    for (uint32_t& e : look_) e = 0;
    for (uint32_t len = 1; len <= kLookBits; ++len) {
      for (uint32_t k = 0; k < counts_[len]; ++k, ++code, ++index) {
        const uint32_t first = code << (kLookBits - len), n = 1u << (kLookBits - len);
        for (uint32_t j = 0; j < n; ++j) look_[first + j] = (uint32_t(symbols_[index]) << 8) | len;
      }
      code <<= 1;
    }
    return true;
  }
  void BuildSingle(uint32_t symbol) { single_ = int32_t(symbol); }
  uint32_t Decode(BitReader& bits) const {
    if (single_ >= 0) return uint32_t(single_);
    const uint32_t e = look_[bits.Peek(kLookBits)];
    if (e != 0) {
      bits.Skip(e & 0xff);
      return e >> 8;
    }
    uint32_t code = 0, first = 0, index = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
      code |= bits.Get(1);
      const uint32_t c = counts_[len];
      if (code - first < c) return symbols_[index + code - first];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return UINT32_MAX;
  }

 private:
  int32_t single_ = -1;
  uint32_t counts_[17] = {};
  std::vector<uint16_t> symbols_;
  uint32_t look_[1u << kLookBits] = {};  // symbol << 8 | length; 0: longer
};

class LzhDecoder {
 public:
  LzhDecoder(ByteSource& in, GzBlockWriter& w) : bits_(in), writer_(w), window_(kDicSize) {}

  int Run() {
    uint32_t pos = 0;
    for (;;) {
      if (blockSize_ == 0) {
        blockSize_ = bits_.Get(16);
        if (blockSize_ == 0) break;
        if (!ReadPtLengths(kNT, 5, 3) || !ReadCLengths() || !ReadPtLengths(kNP, 4, -1, &position_)) {
          Flush(pos);
          return GZ_DECODE_FAILED;
        }
      }
      --blockSize_;
      const uint32_t c = character_.Decode(bits_);
      if (c >= kNC) return GZ_DECODE_FAILED;
      if (c < 256) {
        window_[pos++] = uint8_t(c);
        if (pos == kDicSize) {
          if (int r = Flush(pos)) return r;
          pos = 0;
        }
        continue;
      }
      uint32_t length = c - 253;
      const uint32_t j = position_.Decode(bits_);
      if (j >= kNP) return GZ_DECODE_FAILED;
      const uint32_t distance = j == 0 ? 0 : (1u << (j - 1)) + bits_.Get(j - 1);
      uint32_t from = (pos + kDicSize - distance - 1) % kDicSize;
      uint8_t* const w = window_.data();
      while (length > 0) {
        // A run that wraps neither its source nor the window's end, byte by
        // byte: the source may overlap the bytes being written.
        uint32_t run = length;
        if (run > kDicSize - pos) run = kDicSize - pos;
        if (run > kDicSize - from) run = kDicSize - from;
        for (uint32_t k = 0; k < run; ++k) w[pos + k] = w[from + k];
        pos += run;
        from = (from + run) % kDicSize;
        length -= run;
        if (pos == kDicSize) {
          if (int r = Flush(pos)) return r;
          pos = 0;
        }
      }
    }
    return Flush(pos);
  }

 private:
  int Flush(uint32_t n) { return n ? writer_.Write(window_.data(), n) : GZ_DECODE_OK; }

  // The lengths of the table code (or the position code, into `into`).
  bool ReadPtLengths(uint32_t entries, uint32_t countBits, int special, Huffman* into = nullptr) {
    Huffman& code = into ? *into : table_;
    uint8_t lengths[kNT] = {};
    const uint32_t n = bits_.Get(countBits);
    if (n == 0) {
      const uint32_t c = bits_.Get(countBits);
      if (c >= entries) return false;
      code.BuildSingle(c);
      return true;
    }
    if (n > entries) return false;
    uint32_t i = 0;
    while (i < n) {
      uint32_t c = bits_.Get(3);
      if (c == 7) {
        while (bits_.Get(1) == 1) {
          if (++c > 16) return false;
        }
      }
      lengths[i++] = uint8_t(c);
      if (int(i) == special) {
        uint32_t zeros = bits_.Get(2);
        while (zeros-- > 0 && i < entries) lengths[i++] = 0;
      }
    }
    return code.Build(lengths, entries);
  }

  bool ReadCLengths() {
    uint8_t lengths[kNC] = {};
    const uint32_t n = bits_.Get(9);
    if (n == 0) {
      const uint32_t c = bits_.Get(9);
      if (c >= kNC) return false;
      character_.BuildSingle(c);
      return true;
    }
    if (n > kNC) return false;
    uint32_t i = 0;
    while (i < n) {
      const uint32_t c = table_.Decode(bits_);
      if (c >= kNT) return false;
      if (c <= 2) {
        uint32_t run = c == 0 ? 1 : c == 1 ? bits_.Get(4) + 3 : bits_.Get(9) + 20;
        if (i + run > kNC) return false;
        while (run-- > 0) lengths[i++] = 0;
      } else {
        lengths[i++] = uint8_t(c - 2);
      }
    }
    return character_.Build(lengths, kNC);
  }

  BitReader bits_;
  GzBlockWriter& writer_;
  std::vector<uint8_t> window_;
  uint32_t blockSize_ = 0;
  Huffman table_, character_, position_;
};

}  // namespace

int DecodeLzh(DecFile source, GzBlockWriter& writer) {
  ByteSource in(source);
  auto decoder = std::make_unique<LzhDecoder>(in, writer);
  return decoder->Run();
}

}  // namespace decomposer
