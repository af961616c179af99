// The blocked method of ACE 2.0: a dispatcher over the LZ77 stream and the
// modes it switches into (plain, delta, executable code, sound, picture).
#include <algorithm>
#include <cstring>

#include "decomposer/engines/ace/aceformat.h"
#include "decomposer/engines/ace/acelz77.h"
#include "decomposer/engines/ace/acemodels.h"

namespace KorACE {

size_t AceLz77::DecodeBlocked(uint8_t* out, size_t capacity, int32_t* status) {
  if (!window_ || bad_ || capacity < kMaxMatch) return 0;
  size_t done = 0;
  while (capacity - done > kMaxMatch) {
    if (mode_ != passMode_) {
      if (mode_ >= 3 && mode_ <= 6) PrepareSound();
      if (mode_ == 7 && !PreparePicture(status)) return 0;
      passMode_ = mode_;
    }
    const uint32_t before = mode_;
    size_t n = 0;
    switch (mode_) {
      case 0:
      case 2:
        n = LzPass(out + done, capacity - done, status);
        break;
      case 1:
        n = DeltaPass(out + done, capacity - done - kMaxMatch, status);
        break;
      case 3:
      case 4:
      case 5:
      case 6:
        n = SoundPass(out + done, capacity - done - kMaxMatch, status);
        ToWindow(out + done, n);
        break;
      case 7:
        n = PicturePass(out + done, capacity - done - kMaxMatch, status);
        ToWindow(out + done, n);
        break;
      default:
        break;
    }
    if (bad_ || *status != kAceOk) {
      // Whatever went wrong inside the method, the member is not whole.
      bad_ = true;
      if (*status != kAceMalformed) *status = kAceDecoderFault;
      return 0;
    }
    outCount_ += n;
    done += n;
    if (n == 0 && mode_ == before && !(mode_ == 1 && deltaLength_ != 0)) break;
  }
  return done;
}

size_t AceLz77::LzPass(uint8_t* out, size_t room, int32_t* status) {
  const size_t held = held_.size();
  if (held) memcpy(out, held_.data(), held);
  held_.clear();
  size_t total = held;
  if (room > held + kMaxMatch) {
    const uint32_t start = pos_;
    size_t produced = RunLz(LzBound(room - held - kMaxMatch), true, status);
    if (bad_) return 0;
    produced = size_t(std::min<uint64_t>(produced, remaining_));
    remaining_ -= produced;
    CopyOut(start, produced, out + held);
    total += produced;
  }
  if (passMode_ != 2) return total;
  // Call and jump targets were stored relative to their own position.
  size_t i = 0;
  while (i + 4 < total) {
    const uint8_t b = out[i];
    const uint32_t at = uint32_t(outCount_ + i);
    if (b == 0xE8 && exeFlag_ != 0) {
      uint32_t v = uint32_t(out[i + 1]) | uint32_t(out[i + 2]) << 8 | uint32_t(out[i + 3]) << 16 |
                   uint32_t(out[i + 4]) << 24;
      v -= at;
      for (int k = 0; k < 4; ++k) out[i + 1 + k] = uint8_t(v >> (8 * k));
      i += 5;
    } else if (b == 0xE8 || b == 0xE9) {
      uint16_t v = uint16_t(out[i + 1] | out[i + 2] << 8);
      v = uint16_t(v - uint16_t(at));
      out[i + 1] = uint8_t(v);
      out[i + 2] = uint8_t(v >> 8);
      i += 3;
    } else {
      ++i;
    }
  }
  // A call in the last bytes waits for its operand. At the member's end,
  // or where the stream leaves this mode, no operand follows: holding the
  // bytes back would lose them or put them behind the next mode's output.
  if (remaining_ == 0 || modeChanged_) return total;
  for (size_t j = i; j < total; ++j) {
    if (out[j] == 0xE8 || out[j] == 0xE9) {
      held_.assign(out + j, out + total);
      return j;
    }
  }
  return total;
}

size_t AceLz77::DeltaPass(uint8_t* out, size_t room, int32_t* status) {
  if (sideRead_ >= sideFill_) {
    if (side_.empty()) {
      try {
        side_.resize(kSideSize);
        sideOut_.resize(kSideSize);
      } catch (const std::bad_alloc&) {
        Fail(status, kAceNoMemory);
        return 0;
      }
    }
    const size_t length = deltaLength_;
    const uint32_t distance = deltaDistance_;
    deltaLength_ = 0;
    size_t fill = 0;
    while (fill < length && kSideSize - fill > 2 * kMaxMatch) {
      // The delta data ends where a mode change follows it in the stream.
      const size_t want = LzBound(kSideSize - fill - kMaxMatch);
      if (want == 0) break;
      const uint32_t start = pos_;
      size_t produced = RunLz(want, true, status);
      if (bad_) return 0;
      produced = size_t(std::min<uint64_t>(produced, remaining_));
      remaining_ -= produced;
      CopyOut(start, produced, side_.data() + fill);
      fill += produced;
      if (produced == 0 || modeChanged_) break;
    }
    if (distance < 1) {
      Fail(status, kAceDecoderFault);
      return 0;
    }
    returnMode_ = mode_;
    mode_ = passMode_ = 1;
    // Rows of `distance` bytes were stored column by column, as running
    // differences.
    const size_t rows = fill / distance ? fill / distance : fill;
    uint8_t r = running_;
    for (size_t k = 0; k < fill; ++k) {
      r = uint8_t(r + side_[k]);
      side_[k] = r;
    }
    running_ = r;
    size_t o = 0;
    for (size_t t = 0; t < rows; ++t) {
      for (size_t k = t; k < fill; k += rows) sideOut_[o++] = side_[k];
    }
    sideFill_ = fill;
    sideRead_ = 0;
  }
  const size_t n = std::min(room, sideFill_ - sideRead_);
  memcpy(out, sideOut_.data() + sideRead_, n);
  sideRead_ += n;
  if (sideRead_ >= sideFill_) mode_ = returnMode_;
  return n;
}

}  // namespace KorACE
