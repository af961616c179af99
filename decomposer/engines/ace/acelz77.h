// The ACE 1.0 LZ77 decoder: Huffman codes sent as code lengths through a
// pre-code, 11-bit single-step lookup tables, a distance history of four,
// matches of up to 259 bytes into a window of up to 4 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace KorACE {

class AceLz77 {
 public:
  // Reads up to `count` bytes of the member's packed data; 0 at its end.
  using Source = std::function<size_t(uint8_t* buffer, size_t count)>;

  static constexpr uint32_t kMaxWindowBits = 22;
  static constexpr size_t kMaxMatch = 259;

  // A window of 2^bits bytes (10 to 22); false without memory.
  bool SetWindow(uint32_t bits);
  uint32_t WindowBits() const { return windowBits_; }
  // A new member: codes, history and bit input reset; the window position
  // kept when `keepWindow` (later members of a solid archive).
  void StartMember(Source source, bool keepWindow);
  // Output into `out`, which has room for `capacity` bytes: up to
  // capacity - 259 bytes are asked for (at most `remaining`), and a last
  // match may run up to 258 bytes further. 0 when nothing more comes or a
  // fault was met (*status then 140 or 160).
  size_t Decode(uint8_t* out, size_t capacity, uint64_t remaining, int32_t* status);

 private:
  bool ReadCode(uint32_t maxSymbol, uint8_t* lengths, uint16_t* table);
  void Refill(size_t firstWord);
  uint32_t Peek(uint32_t n) const { return n ? look_ >> (32 - n) : 0; }
  void Advance(uint32_t n);
  uint32_t Take(uint32_t n) {
    uint32_t v = Peek(n);
    Advance(n);
    return v;
  }
  bool Overrun() const { return bitsTaken_ > bytesFed_ * 8 + 32; }

  static constexpr size_t kWords = 8192;
  Source source_;
  std::unique_ptr<uint32_t[]> words_ = std::make_unique<uint32_t[]>(kWords);
  uint32_t index_ = 0, offset_ = 0, look_ = 0;
  uint64_t bitsTaken_ = 0, bytesFed_ = 0;

  std::unique_ptr<uint8_t[]> window_;
  uint32_t windowBits_ = 0, mask_ = 0, pos_ = 0;

  uint8_t mainLengths_[285] = {}, lengthLengths_[256] = {};
  uint16_t mainTable_[2048] = {}, lengthTable_[2048] = {};
  uint32_t blockLeft_ = 0;
  uint32_t history_[4] = {};
  bool bad_ = false;
};

// Fills the lookup table of `bits` bits for the symbols 0..n from their
// lengths, in the order the format's sort gives equal lengths; false when
// the code does not fit. A single used symbol gets length 1.
bool AceBuildTable(uint8_t* lengths, uint32_t n, uint32_t bits, uint16_t* table);

}  // namespace KorACE
