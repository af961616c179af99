// The decoders' input and output in memory, and helpers to run the
// reference programs on files.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "patch/delta/vcdiff/vcdiffdecoder.h"
#include "testkit/process.h"

namespace deltatest {

// Serves a delta and a source from strings and collects the target; every write succeeds. With
// `keep` false the target is counted but not stored, so ReadTarget has nothing to give back and
// deltas with target segments need `keep` true.
class MemIo : public KorDelta::VcdiffIo {
 public:
  MemIo(std::string source, std::string delta, bool keep = true)
      : source_(std::move(source)), delta_(std::move(delta)), keep_(keep) {}
  int64_t ReadDelta(uint8_t* buffer, size_t max) override {
    // at_ stops at the end of the delta, so the difference cannot wrap; from there on n is 0,
    // which the decoder takes as the end.
    size_t n = std::min(max, delta_.size() - at_);
    std::memcpy(buffer, delta_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  uint64_t DeltaLeft() override { return delta_.size() - at_; }
  uint64_t SourceSize() override { return source_.size(); }
  bool ReadSource(uint64_t offset, uint8_t* buffer, size_t count) override {
    // Testing offset first keeps the subtraction from wrapping, and offset + count is never
    // formed. With 36 source bytes, offset 30 allows a count of 6 and refuses 7.
    if (offset > source_.size() || count > source_.size() - offset) return false;
    std::memcpy(buffer, source_.data() + offset, count);
    return true;
  }
  bool WriteTarget(const uint8_t* data, size_t count) override {
    if (keep_) target.append(reinterpret_cast<const char*>(data), count);
    written += count;
    return true;
  }
  bool ReadTarget(uint64_t offset, uint8_t* buffer, size_t count) override {
    if (offset > target.size() || count > target.size() - offset) return false;
    std::memcpy(buffer, target.data() + offset, count);
    return true;
  }

  std::string target;
  uint64_t written = 0;

 private:
  std::string source_, delta_;
  size_t at_ = 0;
  bool keep_;
};

struct Decoded {
  int32_t code;
  std::string target;
  std::string error;
};

inline Decoded DecodeVcdiff(const std::string& source, const std::string& delta) {
  MemIo io(source, delta);
  KorDelta::VcdiffDecoder decoder(io);
  int32_t code = decoder.Run();
  // After a failure the target still holds the windows written before the bad one.
  return {code, io.target, decoder.Error()};
}

// Text-like bytes (so that secondary compression has something to do),
// with a seed.
inline std::string Words(size_t size, unsigned seed) {
  static const char* const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf\n",
                                       "hotel ", "india ", "juliet ", "kilo ", "lima\n", "0x1F ", "42 "};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) out += kWords[rng() % 14];
  out.resize(size);
  return out;
}

inline std::string Random(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A copy of `in` with about one byte in `every` changed and a few runs
// inserted and removed.
inline std::string Mutate(const std::string& in, unsigned seed, size_t every = 20) {
  std::mt19937 rng(seed);
  std::string out = in;
  // Steps run from 1 to 2 * every, 20.5 on average for the default of 20. Byte 0 is the first to
  // be overwritten, and `every` must not be 0.
  for (size_t i = 0; i < out.size(); i += 1 + rng() % (2 * every)) out[i] = static_cast<char>(rng());
  if (out.size() > 1000) {
    out.insert(out.size() / 3, Random(777, seed + 1));
    // The net growth is 277 bytes; inputs of 1000 bytes or fewer keep their length.
    out.erase(out.size() / 2, 500);
  }
  return out;
}

}  // namespace deltatest
