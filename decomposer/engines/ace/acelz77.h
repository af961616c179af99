// The ACE decoders: the LZ77 method of ACE 1.0 (Huffman codes sent as code
// lengths through a pre-code, 11-bit single-step lookup tables, a distance
// history of four, matches of up to 259 bytes into a window of up to
// 4 MiB) and the blocked method of ACE 2.0, whose LZ77 stream switches into
// a delta mode, an executable-code mode, a sound model and a picture model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace KorACE {

class AceLz77 {
 public:
  // Reads up to `count` bytes of the member's packed data; 0 at its end.
  using Source = std::function<size_t(uint8_t* buffer, size_t count)>;

  static constexpr uint32_t kMaxWindowBits = 22;
  static constexpr size_t kMaxMatch = 259;
  static constexpr size_t kSideSize = 65795;

  AceLz77();
  ~AceLz77();
  AceLz77(const AceLz77&) = delete;
  AceLz77& operator=(const AceLz77&) = delete;

  // A window of 2^bits bytes (10 to 22); false without memory.
  bool SetWindow(uint32_t bits);
  uint32_t WindowBits() const { return windowBits_; }
  // Picture line buffers come from this many bytes (0: none allowed).
  void SetBudget(uint64_t bytes) { budget_ = bytes; }
  // A new member of `size` bytes: codes, history, modes and bit input
  // reset; the window position kept when `keepWindow` (later members of a
  // solid archive).
  void StartMember(Source source, bool keepWindow, uint64_t size = UINT64_MAX);
  // Method 1: output into `out`, which has room for `capacity` bytes: up to
  // capacity - 259 bytes are asked for (at most `remaining`), and a last
  // match may run up to 258 bytes further. 0 when nothing more comes or a
  // fault was met (*status then 140 or 160).
  size_t Decode(uint8_t* out, size_t capacity, uint64_t remaining, int32_t* status);
  // Method 2: the same contract, the member's remaining size kept inside.
  size_t DecodeBlocked(uint8_t* out, size_t capacity, int32_t* status);

 private:
  struct Symbol {
    uint16_t kind;  // 0 literal, 1 match, 2 mode change
    uint16_t length;
    uint32_t value;  // literal byte, distance, or mode
    uint32_t a, b;   // mode parameters
  };
  struct SoundChannel;
  struct PictureContext {
    uint8_t count;
    uint8_t predictor;
    int16_t errorSum;
    uint8_t cost[4];
  };

  bool ReadCode(uint32_t maxSymbol, uint32_t bits, uint8_t* lengths, uint16_t* table);
  void Refill(size_t firstWord);
  uint32_t Peek(uint32_t n) const { return n ? look_ >> (32 - n) : 0; }
  void Advance(uint32_t n);
  uint32_t Take(uint32_t n) {
    uint32_t v = Peek(n);
    Advance(n);
    return v;
  }
  bool Overrun() const { return bitsTaken_ > bytesFed_ * 8 + 32; }
  bool Fail(int32_t* status, int32_t code);

  // Up to `want` bytes (a last match up to 258 more) into the window;
  // stops early at a mode change when `stopAtMode`.
  size_t RunLz(size_t want, bool stopAtMode, int32_t* status);
  bool DecodeBatch(int32_t* status);
  void ReadModeParameters(Symbol* symbol);
  void ApplyMode(const Symbol& symbol);
  size_t CopyOut(uint32_t start, size_t count, uint8_t* out) const;
  void ToWindow(const uint8_t* data, size_t count);
  size_t LzBound(size_t want) const;

  size_t LzPass(uint8_t* out, size_t room, int32_t* status);
  size_t DeltaPass(uint8_t* out, size_t room, int32_t* status);
  void PrepareSound();
  size_t SoundPass(uint8_t* out, size_t room, int32_t* status);
  int DecodeSoundDelta(uint32_t channel, int32_t* status);
  void UpdateSound(uint32_t channel, uint8_t value);
  bool PreparePicture(int32_t* status);
  size_t PicturePass(uint8_t* out, size_t room, int32_t* status);
  void DecodeRow();
  uint8_t DecodePixel(PictureContext& r, int n, int w, int nw);

  static constexpr size_t kWords = 8192;
  Source source_;
  std::unique_ptr<uint32_t[]> words_ = std::make_unique<uint32_t[]>(kWords);
  uint32_t index_ = 0, offset_ = 0, look_ = 0;
  uint64_t bitsTaken_ = 0, bytesFed_ = 0;

  std::unique_ptr<uint8_t[]> window_;
  uint32_t windowBits_ = 0, mask_ = 0, pos_ = 0;

  uint8_t mainLengths_[290] = {}, lengthLengths_[290] = {};
  uint16_t mainTable_[2048] = {}, lengthTable_[2048] = {};
  uint32_t blockLeft_ = 0;
  uint32_t history_[4] = {};
  Symbol batch_[1024];
  uint32_t batchCount_ = 0, batchPos_ = 0;
  bool bad_ = false;

  // Blocked method.
  uint64_t remaining_ = 0, outCount_ = 0;
  uint32_t mode_ = 0, passMode_ = 0, returnMode_ = 0;
  uint32_t deltaDistance_ = 0, deltaLength_ = 0, exeFlag_ = 0;
  bool modeChanged_ = false;
  uint8_t running_ = 0;
  std::vector<uint8_t> side_, sideOut_;
  size_t sideFill_ = 0, sideRead_ = 0;
  std::vector<uint8_t> held_;

  // Sound model.
  std::unique_ptr<SoundChannel[]> channels_;
  uint32_t soundConfig_ = 0, soundCodes_ = 0, soundLeft_ = 0;
  std::vector<uint8_t> soundLengths_;  // 9 codes of 290 lengths
  std::vector<uint16_t> soundTables_;  // 9 tables of 1024 entries

  // Picture model.
  uint64_t budget_ = 20971520;
  uint32_t width_ = 0, planes_ = 0;
  std::vector<uint8_t> lines_[2];
  uint32_t current_ = 0;
  size_t rowLeft_ = 0;
  std::vector<PictureContext> models_;  // two sets of 365
};

// Fills the lookup table of `bits` bits for the symbols 0..n from their
// lengths, in the order the format's sort gives equal lengths; false when
// the code does not fit. A single used symbol gets length 1.
bool AceBuildTable(uint8_t* lengths, uint32_t n, uint32_t bits, uint16_t* table);

}  // namespace KorACE
