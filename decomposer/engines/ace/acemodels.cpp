// The sound model (adaptive linear prediction over up to three channels of
// 8-bit samples) and the picture model (context-chosen predictors with
// adaptive Rice codes) of the blocked method.
#include "decomposer/engines/ace/acemodels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decomposer/engines/ace/aceformat.h"

namespace KorACE {

namespace {

constexpr uint32_t kSoundBits = 10;
constexpr uint32_t kSoundSymbols = 290;
constexpr uint32_t kSoundModeChange = 288;
constexpr uint32_t kContexts = 365;

uint32_t BitLength(uint32_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Bits a signed byte costs as a zig-zag value.
uint32_t SignedCost(uint8_t v) {
  const int s = int8_t(v);
  return BitLength(s >= 0 ? uint32_t(2 * s) : uint32_t(-2 * s - 1));
}

uint32_t MagnitudeCost(uint8_t v) { return BitLength(v <= 128 ? v : 256u - v); }

int Quantise(int d) {
  if (d < -20) return -4;
  if (d <= -7) return -3;
  if (d <= -3) return -2;
  if (d <= -1) return -1;
  if (d == 0) return 0;
  if (d <= 2) return 1;
  if (d <= 6) return 2;
  if (d <= 20) return 3;
  return 4;
}

// Channel of each byte by its position in the request modulo 4.
constexpr uint8_t kChannels[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
constexpr uint32_t kCodeCount[4] = {3, 6, 9, 9};

}  // namespace

// Modes 3 to 6 become layouts 0 to 3, so mode_ must be set first. Each channel starts afresh, and
// the zero soundLeft_ makes the first symbol read new codes.
void AceLz77::PrepareSound() {
  if (!channels_) channels_.reset(new SoundChannel[3]);
  for (int c = 0; c < 3; ++c) channels_[c] = SoundChannel();
  if (soundLengths_.empty()) {
    soundLengths_.assign(9 * kSoundSymbols, 0);
    soundTables_.assign(9 * (1u << kSoundBits), 0);
  }
  soundConfig_ = mode_ - 3;
  soundCodes_ = kCodeCount[soundConfig_];
  soundLeft_ = 0;
}

// Gives the next correction as 0 to 255, or -1 when no sample comes: after a fault, reported
// through Fail, or after a mode change. ch.run is 0 for normal symbols, 2 inside a run of zeros
// and 1 for the symbol right after a run, which has a code of its own and no offset of 32.
int AceLz77::DecodeSoundDelta(uint32_t c, int32_t* status) {
  SoundChannel& ch = channels_[c];
  if (ch.run != 2) {
    if (soundLeft_ == 0) {
      // A code that cannot be built leaves its table as far as it got; the
      // member CRC tells whether the output is right.
      for (uint32_t k = 0; k < soundCodes_; ++k) {
        ReadCode(kSoundSymbols - 1, kSoundBits, &soundLengths_[k * kSoundSymbols],
                 &soundTables_[k << kSoundBits]);
      }
      soundLeft_ = Take(15);
    }
    if (Overrun()) {
      Fail(status, kAceDecoderFault);
      return -1;
    }
    const uint32_t table = 3 * c + (ch.run == 1 ? 2 : ch.selector);
    const uint32_t s = soundTables_[(table << kSoundBits) + Peek(kSoundBits)];
    Advance(soundLengths_[table * kSoundSymbols + s]);
    // The count just read can be 0; without this test it would wrap, and the next symbol would not
    // read new codes.
    if (soundLeft_) --soundLeft_;
    if (s == kSoundModeChange) {
      Symbol m;
      ReadModeParameters(&m);
      ApplyMode(m);
      return -1;
    }
    uint32_t value = 0;
    if (ch.run == 0 && s < 32) {
      // A run of s + 1 zero deltas, this one the first.
      ch.run = 2;
      ch.symbol = s;
    } else if (ch.run == 1) {
      value = s;
      ch.run = 0;
    } else {
      value = s - 32;
      // Decaying sum of about eight values: a steady 5 rests at 40 or below and keeps the first
      // code, a steady 6 climbs past 40 and picks the second.
      ch.average = ((ch.average * 7) >> 3) + int32_t(value);
      ch.selector = ch.average > 40 ? 1 : 0;
    }
    if (ch.run != 2) return (value & 1) ? int(255 - (value - 1) / 2) & 0xFF : int(value / 2) & 0xFF;
  }
  // Inside a run of zero deltas.
  if (ch.symbol == 0) {
    ch.run = 1;
  } else {
    --ch.symbol;
  }
  return 0;
}

// Learns from the finished sample. It works out the prediction again from the state SoundPass
// used, so it must run once per output byte, before the next byte of that channel is predicted.
void AceLz77::UpdateSound(uint32_t c, uint8_t value) {
  SoundChannel& ch = channels_[c];
  const uint32_t n = ch.samples++;
  const int32_t b = int8_t(value);
  const int32_t predicted = (ch.w[0] * ch.h[0] + ch.w[1] * ch.h[1] + ch.w[2] * ch.h[2] + ch.w[3] * ch.h[3] +
                             8 * ch.last) >> 3;
  const int32_t e = int8_t(uint8_t(predicted - b));
  const int32_t m = 8 * e;
  // Eight times the error had one weight been a step lower (even index) or higher (odd index), or
  // with no change (8). With h = 8 and e = -1, raising gives 0, lowering -16 and no change -8.
  const int32_t terms[9] = {m - ch.h[0], ch.h[0] + m, m - ch.h[1], ch.h[1] + m, m - ch.h[2],
                            ch.h[2] + m, m - ch.h[3], ch.h[3] + m, m};
  for (int k = 0; k < 9; ++k) ch.e[k] += std::abs(terms[k]);
  ch.a0 += int32_t(MagnitudeCost(uint8_t(e)));
  ch.a1 += int32_t(MagnitudeCost(uint8_t(ch.last - b)));
  ch.lastDelta = int8_t(uint8_t(b - ch.last));
  ch.last = int8_t(b);
  if (n % 32 == 31) {
    // The smallest sum over 32 samples wins, the lowest index on a tie, and one weight moves by a
    // single step; the tests below hold each weight within -17 to 17.
    int best = 0;
    for (int k = 1; k < 9; ++k) {
      if (ch.e[k] < ch.e[best]) best = k;
    }
    memset(ch.e, 0, sizeof ch.e);
    if (best != 8) {
      if (best & 1) {
        if (ch.w[best / 2] <= 16) ++ch.w[best / 2];
      } else {
        if (ch.w[best / 2] >= -16) --ch.w[best / 2];
      }
    }
    if ((ch.samples & 0xFF) == 0) {
      // saved0 is the total left by the last trim, so a0 now holds the cost of the latest 256
      // samples alone: costs of 300 and then 200 leave 300, then 500 - 300 = 200.
      ch.a0 -= ch.saved0;
      ch.saved0 = ch.a0;
      ch.a1 -= ch.saved1;
      ch.saved1 = ch.a1;
    }
  }
  ch.h[3] = ch.h[2];
  ch.h[2] = ch.h[1];
  ch.h[1] = ch.lastDelta - ch.h[0];
  ch.h[0] = ch.lastDelta;
}

size_t AceLz77::SoundPass(uint8_t* out, size_t room, int32_t* status) {
  // Whole groups of four keep the channel pattern in step, as it starts again at i = 0 in each
  // pass; only the end of the member or a break leaves a part group.
  size_t length = room & ~size_t(3);
  if (length > remaining_) length = size_t(remaining_);
  size_t i = 0;
  for (; i < length; ++i) {
    const uint32_t c = kChannels[soundConfig_][i & 3];
    const int delta = DecodeSoundDelta(c, status);
    if (delta < 0) break;
    const SoundChannel& ch = channels_[c];
    const int32_t predicted =
        ch.a0 <= ch.a1
            ? int32_t(uint8_t((ch.w[0] * ch.h[0] + ch.w[1] * ch.h[1] + ch.w[2] * ch.h[2] + ch.w[3] * ch.h[3] +
                               8 * ch.last) >> 3))
            : int32_t(uint8_t(ch.last));
    out[i] = uint8_t(predicted + delta);
    UpdateSound(c, out[i]);
  }
  remaining_ -= i;
  return i;
}

bool AceLz77::PreparePicture(int32_t* status) {
  lines_[0].clear();
  lines_[1].clear();
  uint64_t width = Take(12);
  while (Peek(1) == 1 && !Overrun()) {
    Advance(1);
    width += 4096;
  }
  Advance(1);
  uint64_t planes = Take(2);
  while (Peek(1) == 1 && !Overrun()) {
    Advance(1);
    planes += 4;
  }
  Advance(1);
  if (Overrun()) return Fail(status, kAceDecoderFault);
  // The line buffers come from the archive's memory budget.
  const uint64_t line = width + 2 * planes;
  // A line has `planes` spare bytes at each end, because DecodeRow reads prev[k - 1] and prev[p +
  // P]. With the default budget a width of 16777216 is refused: two lines of one plane need
  // 33554436 bytes.
  if (planes == 0 || 2 * line > budget_) return Fail(status, kAceMalformed);
  try {
    lines_[0].assign(size_t(line), 0);
    lines_[1].assign(size_t(line), 0);
    models_.assign(2 * kContexts, PictureContext{0, 0, 4, {0, 0, 0, 0}});
  } catch (const std::bad_alloc&) {
    return Fail(status, kAceMalformed);
  }
  width_ = uint32_t(width);
  planes_ = uint32_t(planes);
  current_ = 0;
  rowLeft_ = 0;
  return true;
}

uint8_t AceLz77::DecodePixel(PictureContext& r, int n, int w, int nw) {
  ++r.count;
  // Rice parameter from the mean error of this context: a fresh one has errorSum 4 and count 1, so
  // three low bits come first and each 1 bit after them adds 8.
  const uint32_t k = BitLength(uint32_t(std::abs(int(r.errorSum) / int(r.count))));
  uint32_t d = Take(k);
  while (Peek(1) == 1 && !Overrun()) {
    Advance(1);
    d += 1u << k;
  }
  Advance(1);
  const int sd = int8_t(uint8_t(d));
  const int error = (sd & 1) ? -(sd + 1) / 2 : sd / 2;
  const int p2 = (int(int8_t(uint8_t(n))) + int(int8_t(uint8_t(w)))) >> 1;
  const int p3 = w + n - nw;
  const int predictions[4] = {n, w, p2, p3};
  const uint8_t x = uint8_t(predictions[r.predictor & 3] + error);
  const uint8_t diffs[4] = {uint8_t(x - n), uint8_t(x - w), uint8_t(x - p2), uint8_t(x - p3)};
  bool halve = false;
  for (int i = 0; i < 4; ++i) {
    r.cost[i] = uint8_t(r.cost[i] + SignedCost(diffs[i]));
    if (r.cost[i] >= 128) halve = true;
  }
  uint8_t best = 0;
  for (uint8_t i = 1; i < 4; ++i) {
    if (r.cost[i] < r.cost[best]) best = i;
  }
  r.predictor = best;
  if (halve) {
    // Costs enter below 128 and grow by 8 at most, so 135 still fits the byte; halving all four
    // together lets newer pixels count more.
    for (uint8_t& c : r.cost) c = uint8_t(c >> 1);
  }
  r.errorSum = int16_t(r.errorSum + std::abs(error));
  if (r.count >= 128) {
    r.count = 64;
    r.errorSum = int16_t(r.errorSum >> 1);
  }
  return x;
}

// Goes plane by plane, since modes 1 and 2 build on the byte of the plane before, at cur[p - 1].
// Neighbours are first turned into the same differences, centred on 128, as the coded pixel: in
// mode 1, with 100 before it, x = 130 gives 102.
void AceLz77::DecodeRow() {
  const int P = int(planes_);
  uint8_t* prev = lines_[current_ ^ 1].data() + P;
  uint8_t* cur = lines_[current_].data() + P;
  auto adjust = [&](int mode, uint8_t value, uint8_t before) {
    if (mode == 1) return uint8_t(value - uint8_t(before + 128));
    if (mode == 2) return uint8_t(value - uint8_t(((int(int8_t(before)) * 11) >> 4) + 128));
    return value;
  };
  for (int k = 0; k < P; ++k) {
    PictureContext* set = models_.data() + (k == 0 ? 0 : kContexts);
    const int mode = k == 0 ? 0 : int(Take(2));
    uint8_t ne = adjust(mode, prev[k], prev[k - 1]);
    uint8_t start = (mode == 1 || mode == 2) ? 128 : 0;
    uint8_t x = start, nw = start, w = start, n = start;
    for (int p = k; p < int(width_); p += P) {
      nw = n;
      n = ne;
      w = x;
      ne = adjust(mode, prev[p + P], prev[p + P - 1]);
      // Each class lies in -4 to 4, so the sum reaches 4 * 91 = 364 at most and its absolute value
      // stays inside the 365 contexts; a slope and its mirror image share one.
      const int ctx = std::abs(9 * Quantise(int(int8_t(n)) - int(int8_t(nw))) +
                               81 * Quantise(int(int8_t(ne)) - int(int8_t(n))) +
                               Quantise(int(int8_t(nw)) - int(int8_t(w))));
      x = DecodePixel(set[ctx], n, w, nw);
      if (mode == 1) {
        cur[p] = uint8_t(cur[p - 1] + x - 128);
      } else if (mode == 2) {
        cur[p] = uint8_t(x + ((int(int8_t(cur[p - 1])) * 11) >> 4) - 128);
      } else {
        cur[p] = x;
      }
    }
  }
  current_ ^= 1;
  rowLeft_ = width_;
}

// Hands out rows in pieces: rowLeft_ carries the rest of a row over to the next call. A new row is
// read only when it is 0, after a flag bit whose 0 means a mode change.
size_t AceLz77::PicturePass(uint8_t* out, size_t room, int32_t* status) {
  size_t done = 0;
  while (done < room) {
    if (rowLeft_ == 0) {
      if (remaining_ == 0) break;
      if (Overrun()) {
        Fail(status, kAceDecoderFault);
        return 0;
      }
      if (Take(1) == 0) {
        Symbol m;
        ReadModeParameters(&m);
        ApplyMode(m);
        break;
      }
      DecodeRow();
      if (rowLeft_ == 0) continue;
    }
    // The row just decoded is the one that became the previous line.
    const uint8_t* row = lines_[current_ ^ 1].data() + planes_;
    size_t n = std::min<size_t>({rowLeft_, room - done, size_t(std::min<uint64_t>(remaining_, SIZE_MAX))});
    if (n == 0) break;
    memcpy(out + done, row + (width_ - rowLeft_), n);
    rowLeft_ -= n;
    remaining_ -= n;
    done += n;
  }
  return done;
}

}  // namespace KorACE
