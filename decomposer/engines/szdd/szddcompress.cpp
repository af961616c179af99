// The SZDD compressor: LZSS over the 4096-byte window that the expander
// fills with spaces and writes from position 4080, matches of 3 to 18
// bytes found through hash chains, flag bytes least significant bit first.
#include <cstring>
#include <vector>

#include "decomposer/engines/szdd/szddengine.h"
#include "decomposer/io/deccalls.h"

namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 18;
// A match may not reach back so far that the copy overwrites its own
// source in the expander's window.
constexpr int64_t kMaxDistance = 4096 - kMaxMatch;
constexpr size_t kRead = 65536;
constexpr int kTries = 64;

// Works on absolute input offsets: start_ is the offset of data_[0] and pos_ the next byte to
// encode, so hash chain entries stay valid when old bytes are dropped. head_ holds the newest
// position for a hash, prev_ the one before it, indexed by position modulo 4096; -1 ends a chain.
class Encoder {
 public:
  Encoder(DecFile in, DecFile out) : in_(in), out_(out), head_(65536, -1), prev_(4096, -1) {}

  bool Run() {
    for (;;) {
      if (!Fill()) return false;
      const int64_t avail = End() - pos_;
      if (avail <= 0) break;
      int bestLength = 0;
      int64_t bestAt = -1;
      if (avail >= kMinMatch) {
        const int limit = avail < kMaxMatch ? int(avail) : kMaxMatch;
        int64_t candidate = head_[Hash(pos_)];
        // The distance test also keeps the candidate inside the buffered bytes and its prev_ slot
        // unreused. The try limit bounds the time on repetitive input, at the price of sometimes
        // missing a longer match.
        for (int tries = 0; candidate >= 0 && pos_ - candidate <= kMaxDistance && tries < kTries; ++tries) {
          int length = 0;
          while (length < limit && At(candidate + length) == At(pos_ + length)) ++length;
          if (length > bestLength) {
            bestLength = length;
            bestAt = candidate;
            if (length == limit) break;
          }
          const int64_t next = prev_[candidate & 4095];
          if (next >= candidate) break;
          candidate = next;
        }
      }
      if (bestLength >= kMinMatch) {
        // Input offset 0 lies at window position 4080. With bestAt 0 and length 5, window is 0xFF0
        // and the pair is 0xF0, 0xF2: low eight bits, then the high four bits above length minus
        // 3.
        const uint32_t window = uint32_t((4080 + bestAt) & 4095);
        if (!Put(false, uint8_t(window & 0xFF), uint8_t(((window >> 4) & 0xF0) | uint32_t(bestLength - 3))))
          return false;
        // Each position inside the match is entered too, so later matches can start there.
        for (int i = 0; i < bestLength; ++i) Insert(pos_ + i);
        pos_ += bestLength;
      } else {
        if (!Put(true, At(pos_), 0)) return false;
        Insert(pos_);
        ++pos_;
      }
    }
    return Flush();
  }

 private:
  int64_t End() const { return start_ + int64_t(data_.size()); }
  uint8_t At(int64_t i) const { return data_[size_t(i - start_)]; }
  // Reads three bytes, so i + 2 must lie before End().
  uint32_t Hash(int64_t i) const { return (uint32_t(At(i)) << 8 ^ uint32_t(At(i + 1)) << 4 ^ At(i + 2)) & 0xFFFF; }
  void Insert(int64_t i) {
    if (i + 2 >= End()) return;
    const uint32_t h = Hash(i);
    prev_[i & 4095] = head_[h];
    head_[h] = i;
  }
  // Keeps at least a full match ahead and the window behind.
  bool Fill() {
    while (!eof_ && End() < pos_ + kMaxMatch + 2) {
      const size_t have = data_.size();
      data_.resize(have + kRead);
      const size_t n = dec_fread(data_.data() + have, 1, kRead, in_);
      data_.resize(have + n);
      // A short read is not taken for the end; only a read of nothing is, once an error is ruled
      // out.
      if (n == 0) {
        if (dec_ferror(in_)) return false;
        eof_ = true;
      }
    }
    // Waits for more than 256 KiB behind pos_, then keeps 4096, so the costly move of the
    // remaining bytes is rare.
    if (pos_ - start_ > int64_t(4 * kRead)) {
      const int64_t drop = pos_ - start_ - 4096;
      data_.erase(data_.begin(), data_.begin() + drop);
      start_ += drop;
    }
    return true;
  }
  bool Put(bool literal, uint8_t first, uint8_t second) {
    if (literal) {
      // A set bit marks a literal, a clear one a pair.
      flags_ |= uint8_t(1u << count_);
      group_[groupLength_++] = first;
    } else {
      group_[groupLength_++] = first;
      group_[groupLength_++] = second;
    }
    return ++count_ < 8 || Flush();
  }
  bool Flush() {
    // Without this, input that is empty or ends on a full group would get a stray flag byte.
    if (count_ == 0) return true;
    const bool ok = dec_fwrite(&flags_, 1, 1, out_) == 1 &&
                    dec_fwrite(group_, 1, size_t(groupLength_), out_) == size_t(groupLength_);
    flags_ = 0;
    count_ = 0;
    groupLength_ = 0;
    return ok;
  }

  DecFile in_;
  DecFile out_;
  std::vector<uint8_t> data_;
  int64_t start_ = 0;
  int64_t pos_ = 0;
  bool eof_ = false;
  std::vector<int64_t> head_;
  std::vector<int64_t> prev_;
  uint8_t flags_ = 0;
  int count_ = 0;
  // Room for eight pairs of two bytes.
  uint8_t group_[16] = {};
  int groupLength_ = 0;
};

}  // namespace

int SzddCompress(const char* source, const char* target) {
  DecStream in(dec_fopen(source, "rb"));
  DecStream out(dec_fopen(target, "w+b"));
  if (!in || !out) return -1;
  if (dec_fseek64(in.get(), 0, SEEK_END) != 0) return -1;
  const int64_t size = dec_ftell64(in.get());
  if (size < 0 || dec_fseek64(in.get(), 0, SEEK_SET) != 0) return -1;
  uint8_t header[14] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 0x41, 0};
  const uint32_t length = uint32_t(size);
  // Least significant byte first: 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) header[10 + i] = uint8_t(length >> (8 * i));
  if (dec_fwrite(header, 1, sizeof header, out.get()) != sizeof header) return -1;
  bool ok = false;
  try {
    Encoder encoder(in.get(), out.get());
    ok = encoder.Run();
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // Both closes run before the results are combined, since && would skip them after a failure.
  const bool closedIn = DecCloseStream(in);
  const bool closedOut = DecCloseStream(out);
  return ok && closedIn && closedOut ? 0 : -1;
}
