// What the LHA decoders and encoders share: the CRC-16 of the format, the
// engine's process-wide limits, the bit reader over a member's packed
// data, the bit writer of the encoder and the stored copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "decomposer/engines/lha/lhaerrors.h"
#include "decomposer/io/fileops.h"

namespace KorLHA {

// CRC-16/ARC (reflected polynomial 0xA001, initial 0) of the data and of
// level-2 headers.
uint16_t Crc16(uint16_t crc, const void* data, size_t length);

// The limits every LHA decoder watches while it runs: one copy for the
// process, set by the engine from any thread.
struct LhaProcessLimits {
  std::atomic<uint32_t> sizeLimit{0};  // 0: none
  std::atomic<uint8_t> abort{0};
};
LhaProcessLimits& ProcessLimits();

// The ratio settings of one Decompose call, handed down to its decoders.
struct RatioSettings {
  uint32_t limit = 0;  // 0: no ratio test
  uint32_t threshold = 0;
};

// Reads a member's packed bytes most significant bit first. Zero bits fill
// the look-ahead past the data; a code that needs bits beyond the data and
// its 16-bit look-ahead records E_LHA_READ, so a few bytes declaring a huge
// size cannot keep a decoder running on nothing.
class CBitReader {
 public:
  explicit CBitReader(CErrorList* errors) : errors_(errors) {}
  // Starts on the stream's current position with this many packed bytes.
  void Start(DecFile in, uint32_t packed);
  uint32_t Peek(int n) {
    if (bits_ < n) Fill();
    return uint32_t(acc_ >> (64 - n));
  }
  void Skip(int n) {
    if (bits_ < n) Fill();
    acc_ <<= n;
    bits_ -= n;
    consumed_ += uint64_t(n);
    if (consumed_ > limitBits_ && !failed_) Overrun();
  }
  uint32_t Read(int n) {
    if (n == 0) return 0;
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  bool Failed() const { return failed_; }

  // The look-ahead as a value for a decoder's inner loop: a local copy stays
  // in registers, where the reader's own fields must be reloaded after every
  // byte the decoder stores. Take() hands it out, Put() takes it back (and
  // records an overrun); in between only the window is used.
  struct Window {
    uint64_t acc;
    int bits;
    int floor;  // fewer bits left than this: the stream is overrun
  };
  Window Take() const;
  void Put(const Window& w);
  // Put, then at least 57 bits in the look-ahead (zero bits past the data).
  Window Refill(Window w);
  // Put, recording the overrun, and Take again.
  Window Overran(Window w);
  uint32_t Peek(Window& w, int n) {
    if (w.bits < n) w = Refill(w);
    return uint32_t(w.acc >> (64 - n));
  }
  void Skip(Window& w, int n) {
    if (w.bits < n) w = Refill(w);
    w.acc <<= n;
    w.bits -= n;
    if (w.bits < w.floor) w = Overran(w);
  }
  uint32_t Read(Window& w, int n) {
    if (n == 0) return 0;
    uint32_t v = Peek(w, n);
    Skip(w, n);
    return v;
  }

 private:
  void Fill();
  int NextByte();
  void Overrun();

  CErrorList* errors_;
  DecFile in_ = nullptr;
  std::unique_ptr<uint8_t[]> block_;
  uint32_t blockFill_ = 0, blockPos_ = 0;
  uint32_t packedLeft_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
  uint64_t consumed_ = 0, limitBits_ = 0;
  bool failed_ = false;
};

// Writes codes most significant bit first. Once the packed output would
// reach the uncompressed size the no-gain flag is set and bytes are dropped:
// the writer stores such a member instead.
class CBitWriter {
 public:
  explicit CBitWriter(CErrorList* errors) : errors_(errors) {}
  void Start(DecFile out, uint64_t uncompressed);
  // The leftmost n (up to 16) bits of x.
  void WriteCode(int n, uint32_t x) { WriteBits(n, (x & 0xFFFF) >> (16 - n)); }
  // The rightmost n (up to 24) bits of x.
  void WriteBits(int n, uint32_t x);
  // Pads the last byte with zero bits and writes what is pending.
  void Finish();
  bool NoGain() const { return noGain_; }
  uint64_t Packed() const { return packed_; }

 private:
  void Emit(uint8_t byte);
  void Flush();
  CErrorList* errors_;
  DecFile out_ = nullptr;
  uint64_t limit_ = 0, packed_ = 0;
  uint32_t acc_ = 0;
  int bits_ = 0;
  bool noGain_ = false;
  uint8_t buffer_[4096];
  uint32_t fill_ = 0;
};

// Copies count bytes from in to out (out may be null), adding them to the
// CRC when crc is given. With limits, the size limit and the abort flag are
// checked as the bytes are produced. Returns the bytes handled.
enum class StoredStop { kNone, kSizeLimit, kAbort };
uint64_t CopyStored(CErrorList* errors, DecFile in, DecFile out, uint64_t count, uint16_t* crc,
                    const LhaProcessLimits* limits = nullptr, StoredStop* stop = nullptr);

}  // namespace KorLHA
