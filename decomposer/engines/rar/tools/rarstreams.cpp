#include "decomposer/engines/rar/tools/rarstreams.h"

#include <zlib.h>

#include <vector>

namespace rarwrite {

namespace {

// Bits most significant first, as the RAR decoders read them.
class BitsOut {
 public:
  void Put(uint32_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
      acc_ = uint8_t(acc_ << 1 | ((value >> i) & 1));
      if (++n_ == 8) {
        out_ += char(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  size_t BitCount() const { return out_.size() * 8 + n_; }
  std::string Bytes() const { return n_ ? out_ + char(acc_ << (8 - n_)) : out_; }

 private:
  std::string out_;
  uint8_t acc_ = 0;
  uint32_t n_ = 0;
};

// The code lengths' own table: symbols 0 to 15 in four bits each, so every
// table length is written as itself.
void PutTables(BitsOut& w, const std::vector<uint8_t>& lengths) {
  for (int i = 0; i < 16; ++i) w.Put(4, 4);
  for (int i = 16; i < 20; ++i) w.Put(0, 4);
  for (uint8_t l : lengths) w.Put(l, 4);
}

// The filter machine's number form in 16 bits (or 4 for small values).
void PutNumber(BitsOut& w, uint32_t v) {
  if (v < 16) {
    w.Put(0, 2);
    w.Put(v, 4);
  } else {
    w.Put(2, 2);
    w.Put(v, 16);
  }
}

// A filter record (main symbol 257) of the given flags and record bits.
void PutRecord29(BitsOut& w, uint32_t flags, const BitsOut& record) {
  const std::string code = record.Bytes();
  w.Put(3, 2);  // symbol 257: "11"
  const uint32_t n = uint32_t(code.size());
  if (n <= 6) {
    w.Put(flags | (n - 1), 8);
  } else if (n <= 262) {
    w.Put(flags | 6, 8);
    w.Put(n - 7, 8);
  } else {
    w.Put(flags | 7, 8);
    w.Put(n, 16);
  }
  for (char c : code) w.Put(uint8_t(c), 8);
}

BitsOut Start29() {
  BitsOut w;
  w.Put(0, 2);  // LZ block, fresh tables
  // Main table: 'A' (one bit "0"), 256 ("10") and 257 ("11"); no
  // distances or lengths.
  std::vector<uint8_t> lengths(404, 0);
  lengths['A'] = 1;
  lengths[256] = 2;
  lengths[257] = 2;
  PutTables(w, lengths);
  return w;
}

void End29(BitsOut& w) {
  w.Put(2, 2);  // symbol 256
  w.Put(0, 2);  // end of the member, tables kept
}

// A new filter at offset 0 over 16 bytes with the given program.
BitsOut Definition29(const std::vector<uint8_t>& program) {
  BitsOut r;
  PutNumber(r, 0);   // block start
  PutNumber(r, 16);  // block length (flag 0x20)
  PutNumber(r, uint32_t(program.size()));
  for (uint8_t b : program) r.Put(b, 8);
  return r;
}

// A new filter at offset 0 over 16 bytes whose register R0 is set to
// `r0` (32-bit number form), with the given program.
BitsOut DefinitionWithR0(const std::vector<uint8_t>& program, uint32_t r0) {
  BitsOut r;
  PutNumber(r, 0);
  PutNumber(r, 16);
  r.Put(0x01, 7);  // register mask: R0 only
  r.Put(3, 2);     // 32-bit number
  r.Put(r0 >> 16, 16);
  r.Put(r0 & 0xFFFF, 16);
  PutNumber(r, uint32_t(program.size()));
  for (uint8_t b : program) r.Put(b, 8);
  return r;
}

// 29 bytes of our own, forged so that their length, check byte and CRC-32
// are those by which the decoder knows the standard delta filter.
const std::vector<uint8_t> kDeltaProgram = {
    0x36, 0x4D, 0xCA, 0x18, 0x25, 0x30, 0xBB, 0x1D, 0x6D, 0x13, 0x2C, 0xDE, 0xD6, 0x23, 0x7B,
    0x2E, 0xD9, 0x1E, 0x3F, 0x72, 0x1F, 0xCB, 0x19, 0x71, 0x17, 0x8A, 0x9A, 0x46, 0x41};

// Programs: the check byte (XOR of the others) first, then the static-data
// bit (0) and the commands.
const std::vector<uint8_t> kLoopProgram = {0x40, 0x40, 0x00};  // jmp to itself: 0 100000 00 000000
const std::vector<uint8_t> kRetProgram = {0x5C, 0x5C};         // ret: 0 101110

}  // namespace

bool MakeHostileStream(const std::string& kind, HostileStream* out) {
  const std::string output(64, 'A');
  out->crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(output.data()), uInt(output.size())));
  if (kind == "vm-loop" || kind == "vm-ret") {
    BitsOut w = Start29();
    PutRecord29(w, 0x20, Definition29(kind == "vm-ret" ? kRetProgram : kLoopProgram));
    for (int i = 0; i < 64; ++i) w.Put(0, 1);  // 'A' x 64: the filtered block is written
    End29(w);
    out->data = w.Bytes() + std::string(8, '\0');
    out->unpackedSize = 64;
    out->format = 15;
    return true;
  }
  if (kind == "delta-r0") {
    // The delta filter asked for 2^32-1 channels over a 16-byte block: at
    // most one channel per byte, so each byte is 0 - 'A'.
    BitsOut w = Start29();
    PutRecord29(w, 0x20 | 0x10, DefinitionWithR0(kDeltaProgram, 0xFFFFFFFF));
    for (int i = 0; i < 64; ++i) w.Put(0, 1);
    End29(w);
    out->data = w.Bytes() + std::string(8, '\0');
    const std::string filtered = std::string(16, char(0xBF)) + std::string(48, 'A');
    out->crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(filtered.data()), uInt(filtered.size())));
    out->unpackedSize = 64;
    out->format = 15;
    return true;
  }
  if (kind == "filters-8193") {
    BitsOut w = Start29();
    PutRecord29(w, 0x20, Definition29(kRetProgram));
    // 8,192 more records of filter 0, each waiting at offset 0.
    for (int i = 0; i < 8192; ++i) {
      BitsOut r;
      PutNumber(r, 0);
      PutRecord29(w, 0x00, r);
    }
    for (int i = 0; i < 64; ++i) w.Put(0, 1);
    End29(w);
    out->data = w.Bytes() + std::string(8, '\0');
    out->unpackedSize = 64;
    out->format = 15;
    return true;
  }
  if (kind == "filter50-4g") {
    BitsOut body;
    // Main table: 'A' ("0") and the filter symbol 256 ("1").
    std::vector<uint8_t> lengths(430, 0);
    lengths['A'] = 1;
    lengths[256] = 1;
    PutTables(body, lengths);
    body.Put(1, 1);  // symbol 256
    body.Put(0, 2);  // block start: one byte
    body.Put(0, 8);
    body.Put(3, 2);  // block length: four bytes, 2^32-1
    body.Put(0xFFFFFFFFu, 32);
    body.Put(1, 3);  // x86 calls
    for (int i = 0; i < 16; ++i) body.Put(0, 1);
    const std::string bytes = body.Bytes();
    const uint32_t lastBits = uint32_t(body.BitCount() % 8 ? body.BitCount() % 8 : 8);
    const uint32_t size = uint32_t(bytes.size());
    std::string block;
    const uint8_t flags = uint8_t(0x80 | 0x40 | (size > 0xFF ? 1u << 3 : 0u) | (lastBits - 1));
    block += char(flags);
    block += char((0x5A ^ flags ^ size ^ (size >> 8) ^ (size >> 16)) & 0xFF);
    block += char(size & 0xFF);
    if (size > 0xFF) block += char(size >> 8);
    out->data = block + bytes + std::string(8, '\0');
    out->unpackedSize = 16;
    out->format = 50;
    return true;
  }
  return false;
}

}  // namespace rarwrite
