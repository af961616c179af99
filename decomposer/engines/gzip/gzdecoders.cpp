#include "decomposer/engines/gzip/gzdecoders.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/io/deccalls.h"

namespace decomposer {

int GzBlockWriter::Write(const uint8_t* data, size_t n) {
  if (WriteBytes(data, n) != n) return GZ_DECODE_FAILED;
  return Count(n);
}

size_t GzBlockWriter::WriteBytes(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t w = dec_fwrite(data + done, 1, n - done, target_);
    if (w == 0) break;
    done += w;
  }
  return done;
}

int GzBlockWriter::Count(size_t n) {
  total_ += n;
  if (limits_.abort && limits_.abort->load()) return GZ_DECODE_ABORT;
  if (limits_.sizeLimit != 0 && total_ > limits_.sizeLimit) return GZ_DECODE_SIZE_LIMIT;
  if (limits_.ratioLimit != 0 && total_ >= limits_.ratioThreshold) {
    const uint64_t size = ContainerSize();
    if (size > 0 && total_ / size > limits_.ratioLimit) return GZ_DECODE_RATIO;
  }
  return GZ_DECODE_OK;
}

uint64_t GzBlockWriter::ContainerSize() {
  // The container stays as it is while its member is decoded: one stat
  // serves every block past the threshold (a stat of the path for every
  // 16 KiB block was a system call for each of them).
  if (!containerSizeKnown_) {
    struct stat64 st {};
    containerSize_ = dec_stat64(limits_.containerPath.c_str(), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
    containerSizeKnown_ = true;
  }
  return containerSize_;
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

// The LZH bits, most significant first: the ones in hand and the next
// unread byte of the source's buffer. A plain value, so that the decoding
// loop keeps it in registers.
struct LzhBits {
  uint64_t acc = 0;    // the bits in hand, at the top
  uint32_t count = 0;  // how many
  const uint8_t* next = nullptr;

  // At least 56 bits in hand, with eight bytes unread at `next`. The
  // accumulator's bits below the ones in hand are the next bits of the data
  // (or 0), so a whole word is or-ed in and only the whole bytes that fit
  // are counted as taken.
  void Fill() {
    uint64_t word = 0;
    memcpy(&word, next, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    acc |= word >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  // The next n bits (n <= 32) without taking them; n of them must be in hand.
  uint32_t Top(uint32_t n) const { return uint32_t(acc >> (64 - n)); }
  // The n bits past the first `skip` ones (skip + n <= 64, n >= 1).
  uint32_t TopPast(uint32_t skip, uint32_t n) const { return uint32_t((acc << skip) >> (64 - n)); }
  void Drop(uint32_t n) {
    acc <<= n;
    count -= n;
  }
  // The next n bits (n <= 32, 0 gives 0), taken; n of them must be in hand.
  uint32_t Take(uint32_t n) {
    const uint32_t v = uint32_t((acc >> (63 - n)) >> 1);
    Drop(n);
    return v;
  }
};

// The buffer the bits come from, read in 64 KiB; past the end of the data
// (or a read error) every bit is 0, as many as are asked for.
class LzhSource {
 public:
  static constexpr size_t kRoom = 65536;

  explicit LzhSource(DecFile f) : f_(f), buffer_(new (std::nothrow) uint8_t[kRoom]) {}
  bool ok() const { return buffer_ != nullptr; }

  // Whether fewer than eight bytes are left unread from `next` on.
  bool Short(const uint8_t* next) const { return next > last_; }
  // Moves the unread bytes (from `next` on) to the front and reads on
  // behind them; at the end of the data the rest of the buffer is zeros.
  // Gives the new place of the first unread byte: a plain pointer, so the
  // caller's bits stay in registers.
  [[gnu::noinline]] const uint8_t* Load(const uint8_t* next) {
    uint8_t* const b = buffer_.get();
    size_t have = next ? size_t(last_ + 8 - next) : 0;  // null: the first load
    if (have) memmove(b, next, have);
    while (!ended_ && have < kRoom) {
      const size_t n = dec_fread(b + have, 1, kRoom - have, f_);
      if (n == 0) {
        ended_ = true;
        break;
      }
      have += n;
    }
    if (ended_) {
      memset(b + have, 0, kRoom - have);
      have = kRoom;
    }
    last_ = b + have - 8;
    return b;
  }

 private:
  DecFile f_;
  std::unique_ptr<uint8_t[]> buffer_;
  const uint8_t* last_ = nullptr;  // eight bytes before the end of those read
  bool ended_ = false;
};

constexpr uint32_t kNC = 510, kNP = 14, kNT = 19, kDicSize = 8192;

// A canonical Huffman code of up to 16 bits (shorter codes first, symbols
// in order within a length), or a single symbol that takes no bits. One
// look-up of the next kFirst bits finds a code that short; a longer code's
// entry there names its second table, indexed by the bits past them up to
// the longest code's length. Entries are symbol << 5 | length; length 31
// marks a second table (its number in place of the symbol).
template <uint32_t kSymbols, uint32_t kFirst>
class LzhCode {
 public:
  bool Build(const uint8_t* lengths, uint32_t count) {
    uint32_t counts[17] = {};
    for (uint32_t i = 0; i < count; ++i) {
      if (lengths[i] > 16) return false;
      ++counts[lengths[i]];
    }
    uint32_t sum = 0, longest = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
      sum += counts[len] << (16 - len);
      if (counts[len]) longest = len;
    }
    if (sum != 0x10000) return false;  // not a complete code
    // The first code of each length.
    uint32_t next[17] = {};
    for (uint32_t len = 1, code = 0; len <= 16; ++len) {
      next[len] = code;
      code = (code + counts[len]) << 1;
    }
    second_ = longest > kFirst ? longest - kFirst : 0;
    // A complete code covers every first entry once; 0 (no length) marks
    // the ones not yet given a second table.
    memset(table_, 0, sizeof(uint16_t) << kFirst);
    uint32_t tables = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t len = lengths[i];
      if (len == 0) continue;
      const uint32_t code = next[len]++;
      const uint16_t entry = uint16_t(i << 5 | len);
      if (len <= kFirst) {
        Spread(table_ + (code << (kFirst - len)), 1u << (kFirst - len), entry);
        continue;
      }
      uint16_t& first = table_[code >> (len - kFirst)];
      if (first == 0) first = uint16_t(tables++ << 5 | 31);
      const uint32_t low = code & ((1u << (len - kFirst)) - 1);
      Spread(table_ + (1u << kFirst) + ((first >> 5) << second_) + (low << (longest - len)), 1u << (longest - len),
             entry);
    }
    return true;
  }
  // n (a power of 2) copies of an entry, four a store where they fill one.
  static void Spread(uint16_t* to, uint32_t n, uint16_t entry) {
    if (n < 4) {
      for (uint32_t k = 0; k < n; ++k) to[k] = entry;
      return;
    }
    const uint64_t four = entry * 0x0001000100010001ull;
    for (uint32_t k = 0; k < n; k += 4) memcpy(to + k, &four, 8);
  }
  void BuildSingle(uint32_t symbol) {
    for (uint32_t i = 0; i < (1u << kFirst); ++i) table_[i] = uint16_t(symbol << 5);
  }
  // At least 16 bits must be in hand.
  uint32_t Decode(LzhBits& bits) const {
    uint32_t e = table_[bits.Top(kFirst)];
    if ((e & 31) == 31) e = table_[(1u << kFirst) + ((e >> 5) << second_) + bits.TopPast(kFirst, second_)];
    bits.Drop(e & 31);
    return e >> 5;
  }

 private:
  uint32_t second_ = 0;  // the bits a second table is indexed by
  // The first table, then the second ones: at most one per symbol, each
  // of at most 16 - kFirst bits.
  uint16_t table_[(1u << kFirst) + (kSymbols << (16 - kFirst))] = {};
};

class LzhDecoder {
 public:
  // The output is kept behind the last kDicSize bytes (zeros at the start:
  // a copy from before the data gives zeros) and slides back once it has
  // run kSpan bytes past them; kTail holds what the symbols decoded between
  // two checks add, and the copies' overrun.
  static constexpr size_t kSpan = size_t(1) << 18;
  static constexpr size_t kTail = kDicSize + 1024;
  // The output goes to the writer in blocks of kDicSize bytes: the limits
  // are checked at the same points whatever the matches' lengths.
  static constexpr size_t kBlock = kDicSize;

  LzhDecoder(DecFile in, GzBlockWriter& w)
      : source_(in), writer_(w), window_(new (std::nothrow) uint8_t[kDicSize + kSpan + kTail]()) {}
  bool ok() const { return source_.ok() && window_ != nullptr; }

  int Run() {
    uint8_t* out = window_.get() + kDicSize;
    flushed_ = out;
    bits_.next = source_.Load(nullptr);
    for (;;) {
      uint32_t left = Get(16);
      if (left == 0) break;
      if (!ReadPtLengths(kNT, 5, 3, &table_) || !ReadCLengths() || !ReadPtLengths(kNP, 4, -1, &position_)) {
        Write(flushed_, size_t(out - flushed_));
        return GZ_DECODE_FAILED;
      }
      // The loop keeps its state in locals; what it seldom does (loading
      // the input, delivering the output) is out of line.
      const uint8_t* flushAt = flushed_ + kBlock;
      LzhBits bits = bits_;
      while (left > 0) {
        --left;
        // 16 bits for the character, 16 for the position and 12 past it.
        Fill(bits);
        const uint32_t c = character_.Decode(bits);
        if (c < 256) {
          *out++ = uint8_t(c);
        } else {
          const uint32_t length = c - 253;
          const uint32_t j = position_.Decode(bits);
          const uint32_t back = (j == 0 ? 0 : (1u << (j - 1)) + bits.Take(j - 1)) + 1;
          Copy(out, out - back, length, back);
          out += length;
        }
        if (out >= flushAt) {
          out = Deliver(out);
          if (!out) return error_;
          flushAt = flushed_ + kBlock;
        }
      }
      bits_ = bits;
    }
    return Write(flushed_, size_t(out - flushed_));
  }

 private:
  int Write(const uint8_t* data, size_t n) { return n ? writer_.Write(data, n) : GZ_DECODE_OK; }

  // Hands each whole block before `out` to the writer, and slides the
  // window back once it has run kSpan bytes: the last kDicSize bytes (the
  // unwritten ones among them) go back to the front. The new place of
  // `out`, or null with error_ set when the writer stops the output.
  [[gnu::noinline]] uint8_t* Deliver(uint8_t* out) {
    while (size_t(out - flushed_) >= kBlock) {
      const int r = Write(flushed_, kBlock);
      flushed_ += kBlock;
      if (r) {
        error_ = r;
        return nullptr;
      }
    }
    uint8_t* const start = window_.get() + kDicSize;
    if (out > start + kSpan) {
      const size_t pending = size_t(out - flushed_);
      memmove(window_.get(), out - kDicSize, kDicSize);
      out = start;
      flushed_ = out - pending;
    }
    return out;
  }

  void Fill(LzhBits& bits) {
    if (source_.Short(bits.next)) bits.next = source_.Load(bits.next);
    bits.Fill();
  }
  // The next n bits (n <= 16) of the tables.
  uint32_t Get(uint32_t n) {
    if (bits_.count < n) Fill(bits_);
    return bits_.Take(n);
  }

  // length bytes from `back` bytes behind `to`: a byte a time where the
  // source overlaps what is being written within a piece, else 16 or 8 at
  // a time, up to 15 bytes past the end.
  static void Copy(uint8_t* to, const uint8_t* from, uint32_t length, uint32_t back) {
    uint8_t* const end = to + length;
    if (back >= 16) {
      do {
        memcpy(to, from, 16);
        to += 16;
        from += 16;
      } while (to < end);
    } else if (back >= 8) {
      do {
        memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (to < end);
    } else {
      for (uint32_t k = 0; k < length; ++k) to[k] = from[k];
    }
  }

  // The lengths of the table code or the position code.
  template <uint32_t kSymbols, uint32_t kFirst>
  bool ReadPtLengths(uint32_t entries, uint32_t countBits, int special, LzhCode<kSymbols, kFirst>* code) {
    uint8_t lengths[kNT] = {};
    const uint32_t n = Get(countBits);
    if (n == 0) {
      const uint32_t c = Get(countBits);
      if (c >= entries) return false;
      code->BuildSingle(c);
      return true;
    }
    if (n > entries) return false;
    uint32_t i = 0;
    while (i < n) {
      uint32_t c = Get(3);
      if (c == 7) {
        while (Get(1) == 1) {
          if (++c > 16) return false;
        }
      }
      lengths[i++] = uint8_t(c);
      if (int(i) == special) {
        uint32_t zeros = Get(2);
        while (zeros-- > 0 && i < entries) lengths[i++] = 0;
      }
    }
    return code->Build(lengths, entries);
  }

  bool ReadCLengths() {
    uint8_t lengths[kNC] = {};
    const uint32_t n = Get(9);
    if (n == 0) {
      const uint32_t c = Get(9);
      if (c >= kNC) return false;
      character_.BuildSingle(c);
      return true;
    }
    if (n > kNC) return false;
    uint32_t i = 0;
    while (i < n) {
      if (bits_.count < 16) Fill(bits_);
      const uint32_t c = table_.Decode(bits_);
      if (c <= 2) {
        uint32_t run = c == 0 ? 1 : c == 1 ? Get(4) + 3 : Get(9) + 20;
        if (i + run > kNC) return false;
        while (run-- > 0) lengths[i++] = 0;
      } else {
        lengths[i++] = uint8_t(c - 2);
      }
    }
    return character_.Build(lengths, kNC);
  }

  LzhSource source_;
  LzhBits bits_;  // between blocks; the loop over a block's symbols has its own copy
  GzBlockWriter& writer_;
  std::unique_ptr<uint8_t[]> window_;
  uint8_t* flushed_ = nullptr;  // the first byte not handed to the writer
  int error_ = GZ_DECODE_OK;    // the writer's answer that stopped the output
  LzhCode<kNT, 8> table_;
  LzhCode<kNC, 12> character_;
  LzhCode<kNP, 8> position_;
};

}  // namespace

int DecodeLzh(DecFile source, GzBlockWriter& writer) {
  auto decoder = std::unique_ptr<LzhDecoder>(new (std::nothrow) LzhDecoder(source, writer));
  if (!decoder || !decoder->ok()) return GZ_DECODE_FAILED;
  return decoder->Run();
}

}  // namespace decomposer
