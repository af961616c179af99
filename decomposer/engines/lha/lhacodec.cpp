/*
 * Supplies the checksum and the byte and bit transport beneath the LHA decoders and encoder.
 * CBitReader loads packed data in blocks, keeps up to 64 bits of look-ahead and lends them out as
 * a Window for inner loops. CBitWriter gathers codes into bytes and gives up once packing no
 * longer pays. CopyStored moves uncompressed members and obeys the process-wide limits. Failures
 * go to the shared CErrorList, and the reader goes on supplying zero bits after one, so its
 * callers have to check.
 */
#include "decomposer/engines/lha/lhacodec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "decomposer/io/deccalls.h"

namespace KorLHA {

namespace {

// CRC-16/ARC (reflected polynomial 0xA001) eight bytes a step: table k
// gives a byte's effect k bytes further on.
struct LhaCrc16Tables {
  uint16_t t[8][256] = {};
  constexpr LhaCrc16Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
      t[0][i] = uint16_t(c);
    }
    // Each table carries the entry of the one before over one more zero byte, which lets Crc16
    // look up eight bytes independently and XOR the results.
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = uint16_t((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  }
};
constexpr LhaCrc16Tables kLhaCrc16{};

}  // namespace

// Passing the result of one call into the next gives the CRC of the joined data, as the level 2
// header check needs.
uint16_t Crc16(uint16_t crc, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const auto& t = kLhaCrc16.t;
  uint32_t c = crc;
  for (; length >= 8; length -= 8, p += 8) {
    // The 16-bit CRC only overlaps the first two bytes. The first byte uses t[7] because seven
    // more follow it in the step.
    const uint32_t x = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8);
    c = t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; length > 0; --length, ++p) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
  return uint16_t(c);
}

LhaProcessLimits& ProcessLimits() {
  static LhaProcessLimits limits;
  return limits;
}

namespace {
constexpr uint32_t kBlockSize = 65535;
// Zero bits past the packed data a decoder may consume before the stream
// counts as overrun: its 16-bit look-ahead.
constexpr uint64_t kLookAheadBits = 16;
}  // namespace

void CBitReader::Start(DecFile in, uint32_t packed) {
  in_ = in;
  packedLeft_ = packed;
  blockFill_ = blockPos_ = 0;
  acc_ = 0;
  bits_ = 0;
  consumed_ = 0;
  // 10 packed bytes allow 80 + 16 = 96 bits.
  limitBits_ = uint64_t(packed) * 8 + kLookAheadBits;
  failed_ = false;
}

int CBitReader::NextByte() {
  if (blockPos_ < blockFill_) return block_[blockPos_++];
  if (packedLeft_ == 0 || failed_) return -1;
  if (!block_) {
    block_.reset(new (std::nothrow) uint8_t[kBlockSize]);
    if (!block_) {
      errors_->Add(E_LHA_NO_MEMORY);
      failed_ = true;
      return -1;
    }
  }
  // Never asks for more than the member has left, so the stream is not read into the next header.
  uint32_t want = std::min(packedLeft_, kBlockSize);
  size_t got = in_ ? dec_fread(block_.get(), 1, want, in_) : 0;
  if (got == 0 || (in_ && dec_ferror(in_))) {
    // The archive ends inside the member's data (or cannot be read): the
    // data ends here.
    if (in_ && dec_ferror(in_)) {
      errors_->Add(E_LHA_READ);
      failed_ = true;
    }
    // Moves the limit back to the bits that really arrived. If 40 of 100 declared bytes came, the
    // decoder may use 320 + 16 bits instead of 816.
    limitBits_ = std::min(limitBits_, (consumed_ + uint64_t(bits_)) + kLookAheadBits);
    packedLeft_ = 0;
    return -1;
  }
  packedLeft_ -= uint32_t(got);
  blockFill_ = uint32_t(got);
  blockPos_ = 1;
  return block_[0];
}

void CBitReader::Fill() {
  // Whole bytes straight from the block while it holds enough of them.
  if (blockFill_ - blockPos_ >= 8 && bits_ <= 56) {
    uint64_t next;
    memcpy(&next, block_.get() + blockPos_, 8);
    next = __builtin_bswap64(next);
    // With 10 bits held, 6 whole bytes fit, which makes 58.
    const int bytes = (64 - bits_) >> 3;
    const int kept = bits_ + 8 * bytes;  // 57..64
    // Bits below the kept ones are cleared, because the next Fill ORs its bytes into that place.
    acc_ |= (next >> bits_) & ~((uint64_t(1) << (64 - kept)) - 1);
    bits_ = kept;
    blockPos_ += uint32_t(bytes);
    return;
  }
  while (bits_ <= 56) {
    int byte = NextByte();
    if (byte < 0) {
      // Zero bits past the end; Skip watches how many are used.
      bits_ = 64;
      return;
    }
    acc_ |= uint64_t(byte) << (56 - bits_);
    bits_ += 8;
  }
}

CBitReader::Window CBitReader::Take() const {
  // Overrun once more than limitBits_ - consumed_ further bits are used
  // (never again once failed); a window never holds fewer than 0 bits.
  const int64_t left = failed_ ? INT64_MAX : int64_t(limitBits_) - int64_t(consumed_);
  // With 64 bits held and 20 still allowed the floor is 44: using 20 bits is fine, the 21st goes
  // below it. When the limit lies beyond the window the floor is 0 or less and cannot trigger.
  const int64_t floor = int64_t(bits_) - left;
  return Window{acc_, bits_, int(std::max<int64_t>(floor, -1))};
}

void CBitReader::Put(const Window& w) {
  // The bits used are the difference to what Take handed out, so using the reader directly in
  // between would spoil the count.
  consumed_ += uint64_t(bits_ - w.bits);
  acc_ = w.acc;
  bits_ = w.bits;
  if (consumed_ > limitBits_ && !failed_) Overrun();
}

CBitReader::Window CBitReader::Refill(Window w) {
  Put(w);
  Fill();
  return Take();
}

// After the failure is recorded, Take returns a floor of -1, so the same overrun is not reported
// again.
CBitReader::Window CBitReader::Overran(Window w) {
  Put(w);
  return Take();
}

void CBitReader::Overrun() {
  failed_ = true;
  errors_->Add(E_LHA_READ);
}

void CBitWriter::Start(DecFile out, uint64_t uncompressed) {
  out_ = out;
  limit_ = uncompressed;
  packed_ = 0;
  acc_ = 0;
  bits_ = 0;
  noGain_ = false;
  fill_ = 0;
}

void CBitWriter::Emit(uint8_t byte) {
  if (noGain_) return;
  // With a limit of 100 the hundredth byte still passes and the next one sets noGain_. Bytes
  // flushed before that stay in the output.
  if (packed_ >= limit_) {
    noGain_ = true;
    return;
  }
  buffer_[fill_++] = byte;
  ++packed_;
  if (fill_ == sizeof buffer_) Flush();
}

void CBitWriter::Flush() {
  if (fill_ && out_ && dec_fwrite(buffer_, 1, fill_, out_) != fill_) errors_->Add(E_LHA_WRITE);
  fill_ = 0;
}

void CBitWriter::WriteBits(int n, uint32_t x) {
  if (n <= 0) return;
  x &= (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
  while (n > 0) {
    // At most 8 bits a turn keep acc_ below 16 bits. With 5 bits pending, 12 more go out as 8 and
    // 4, giving two bytes and 1 bit left over.
    int take = std::min(n, 8);
    uint32_t part = (x >> (n - take)) & ((1u << take) - 1);
    acc_ = (acc_ << take) | part;
    bits_ += take;
    n -= take;
    if (bits_ >= 8) {
      bits_ -= 8;
      Emit(uint8_t(acc_ >> bits_));
      acc_ &= (1u << bits_) - 1;
    }
  }
}

void CBitWriter::Finish() {
  if (bits_ > 0) {
    // Three pending bits 101 become 0xA0.
    Emit(uint8_t(acc_ << (8 - bits_)));
    bits_ = 0;
    acc_ = 0;
  }
  Flush();
}

uint64_t CopyStored(CErrorList* errors, DecFile in, DecFile out, uint64_t count, uint16_t* crc,
                    const LhaProcessLimits* limits, StoredStop* stop) {
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(65536);
  } catch (const std::bad_alloc&) {
    errors->Add(E_LHA_NO_MEMORY);
    return 0;
  }
  uint64_t done = 0;
  while (done < count) {
    if (limits) {
      uint32_t sizeLimit = limits->sizeLimit.load(std::memory_order_relaxed);
      if (sizeLimit != 0 && done >= sizeLimit) {
        if (stop) *stop = StoredStop::kSizeLimit;
        return done;
      }
      if (limits->abort.load(std::memory_order_relaxed)) {
        if (stop) *stop = StoredStop::kAbort;
        return done;
      }
    }
    size_t want = size_t(std::min<uint64_t>(count - done, buffer.size()));
    if (limits) {
      uint32_t sizeLimit = limits->sizeLimit.load(std::memory_order_relaxed);
      // Asks for one byte more than the limit so that a member of exactly that size completes.
      // With a limit of 1000, a longer member reaches 1001 and is stopped on the next pass.
      if (sizeLimit != 0) want = size_t(std::min<uint64_t>(want, uint64_t(sizeLimit) - done + 1));
    }
    size_t got = dec_fread(buffer.data(), 1, want, in);
    if (got != want) {
      errors->Add(E_LHA_READ);
      return done + got;  // nothing more can come from this stream
    }
    if (out && dec_fwrite(buffer.data(), 1, got, out) != got) {
      errors->Add(E_LHA_WRITE);
      return done + got;
    }
    if (crc && errors->Last() == E_LHA_OK) *crc = Crc16(*crc, buffer.data(), got);
    done += got;
  }
  return done;
}

}  // namespace KorLHA
