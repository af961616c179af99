// An Aho-Corasick automaton over byte patterns: the matcher's half for the
// patterns too short for its suffix index (see matcher.h).
//
// Every pattern is found in one pass over the data, however many patterns
// there are. The scan is a stream: the caller keeps a ScanState and may feed
// the data in pieces of any size, so a pattern split across two reads is
// still found. The automaton is immutable after Build and may be used by any
// number of threads at once, each with its own ScanState.
//
// Layout, chosen for speed on data that mostly does not match: states are
// numbered breadth first; the root and the states one byte deep keep a full
// row of 256 transitions (about 257 KiB), deeper states keep their children
// as a contiguous range of state ids (children of one state are numbered
// consecutively in byte order) and fall back along their failure links.
// Transition targets carry a flag bit when some pattern ends there, so the
// inner loop tests one bit per byte.
//
// Shallow fast path (when every pattern has at least 3 bytes and the root
// has more than one child): while the automaton is at most two bytes deep,
// its state is a function of the last two bytes alone, so it need not be
// stepped at all; the scan only checks, per byte, whether the last three
// bytes could be the first three of a pattern (a 32 KiB hashed bit set).
// On a hit the exact state is rebuilt from the last two bytes and the
// automaton steps on from there until it is shallow again. The results are
// exactly those of stepping the automaton on every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace umbr {

class Automaton {
 public:
  struct ScanState {
    uint32_t state = 0;
    uint64_t offset = 0;  // bytes fed so far
    uint8_t prev2 = 0, prev1 = 0;  // the last two bytes fed (shallow fast path)
  };

  // Builds the automaton. Pattern i is reported with id i. Empty patterns are
  // ignored. Throws std::bad_alloc when memory runs out.
  static std::unique_ptr<Automaton> Build(const std::vector<std::span<const uint8_t>>& patterns);

  // Feeds `size` bytes; calls onMatch(patternId, endOffset) for every
  // occurrence, endOffset being the stream offset just after its last byte.
  template <class OnMatch>
  void Scan(ScanState* st, const uint8_t* data, size_t size, OnMatch&& onMatch) const;

  uint32_t PatternLength(uint32_t id) const { return patternLength_[id]; }
  size_t PatternCount() const { return patternLength_.size(); }
  size_t StateCount() const { return fail_.size(); }

 private:
  static constexpr uint32_t kOut = 0x80000000u;
  static constexpr uint32_t kMask = 0x7FFFFFFFu;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  Automaton() = default;
  uint32_t SparseStep(uint32_t s, uint8_t c) const;
  uint32_t Step(uint32_t s, uint8_t c) const {
    return s < numDense_ ? dense_[static_cast<size_t>(s) * 256 + c] : SparseStep(s, c);
  }
  static uint32_t Hash3(uint32_t a, uint32_t b, uint32_t c) {
    return ((a << 16 | b << 8 | c) * 0x9E3779B1u) >> (32 - kTriBits);
  }
  bool Tri(uint32_t a, uint32_t b, uint32_t c) const {
    uint32_t h = Hash3(a, b, c);
    return (tri_[h >> 6] >> (h & 63)) & 1;
  }
  // The state after "...ab" when it is known to be at most two bytes deep.
  uint32_t ShallowState(uint32_t a, uint32_t b) const {
    uint32_t k = a << 8 | b;
    if ((pair_[k >> 6] >> (k & 63)) & 1) return dense_[static_cast<size_t>(dense_[a] & kMask) * 256 + b] & kMask;
    return dense_[b] & kMask;
  }
  template <class OnMatch>
  void Emit(uint32_t s, uint64_t end, OnMatch& onMatch) const;

  uint32_t numDense_ = 0;
  static constexpr int kTriBits = 18;
  int rootOnlyByte_ = -1;             // the root's only child byte, when it has one child
  bool fast_ = false;                 // shallow fast path usable
  std::vector<uint8_t> shallow_;      // per state: at most two bytes deep
  std::vector<uint64_t> pair_;        // 65536 bits: two-byte prefixes
  std::vector<uint64_t> tri_;         // 2^kTriBits bits: hashed three-byte prefixes
  std::vector<uint32_t> dense_;       // numDense_ rows of 256 targets (| kOut)
  std::vector<uint32_t> firstChild_;  // per state
  std::vector<uint16_t> childCount_;  // per state
  std::vector<uint8_t> byte_;         // per state: the byte that leads to it
  std::vector<uint8_t> hasOut_;       // per state: some pattern ends here or at a suffix
  std::vector<uint32_t> fail_;        // per state
  std::vector<uint32_t> dictLink_;    // per state: nearest suffix state with own outputs
  std::vector<uint32_t> outBegin_;    // per state + 1, into outList_
  std::vector<uint32_t> outList_;     // pattern ids
  std::vector<uint32_t> patternLength_;
};

inline uint32_t Automaton::SparseStep(uint32_t s, uint8_t c) const {
  for (;;) {
    if (s < numDense_) return dense_[static_cast<size_t>(s) * 256 + c];
    uint32_t first = firstChild_[s];
    const uint8_t* b = byte_.data() + first;
    uint32_t n = childCount_[s];
    if (n == 1) {
      if (b[0] == c) return first | (hasOut_[first] ? kOut : 0);
    } else if (n) {
      // Children are in byte order: binary search.
      uint32_t lo = 0, hi = n;
      while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (b[mid] < c) lo = mid + 1; else hi = mid;
      }
      if (lo < n && b[lo] == c) return (first + lo) | (hasOut_[first + lo] ? kOut : 0);
    }
    s = fail_[s];
  }
}

template <class OnMatch>
void Automaton::Emit(uint32_t s, uint64_t end, OnMatch& onMatch) const {
  for (uint32_t x = s; x != kNone; x = dictLink_[x])
    for (uint32_t k = outBegin_[x]; k < outBegin_[x + 1]; ++k) onMatch(outList_[k], end);
}

template <class OnMatch>
void Automaton::Scan(ScanState* st, const uint8_t* data, size_t size, OnMatch&& onMatch) const {
  uint32_t s = st->state;
  const uint64_t base = st->offset;
  size_t i = 0;
  if (fast_) {
    uint32_t a = st->prev2, b = st->prev1;
    for (;;) {
      // Step the automaton while it is deeper than two bytes (or fewer than
      // two bytes have been seen).
      while (i < size && (!shallow_[s] || base + i < 2)) {
        uint8_t c = data[i++];
        uint32_t t = Step(s, c);
        s = t & kMask;
        a = b;
        b = c;
        if (t & kOut) Emit(s, base + i, onMatch);
      }
      if (i >= size) break;  // the stepped state is exact
      // Shallow: run until the last three bytes may start a pattern.
      while (i < size && !Tri(a, b, data[i])) {
        a = b;
        b = data[i++];
      }
      s = ShallowState(a, b);
      if (i >= size) break;
      uint8_t c = data[i++];
      uint32_t t = Step(s, c);
      s = t & kMask;
      a = b;
      b = c;
      if (t & kOut) Emit(s, base + i, onMatch);
    }
    st->prev2 = static_cast<uint8_t>(a);
    st->prev1 = static_cast<uint8_t>(b);
  } else {
    const uint32_t* dense = dense_.data();
    const uint32_t numDense = numDense_;
    while (i < size) {
      if (s == 0 && rootOnlyByte_ >= 0) {
        // Only one byte leaves the root: jump to its next occurrence.
        const void* q = std::memchr(data + i, rootOnlyByte_, size - i);
        if (!q) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(q) - data);
      }
      uint8_t c = data[i];
      uint32_t t = s < numDense ? dense[static_cast<size_t>(s) * 256 + c] : SparseStep(s, c);
      s = t & kMask;
      ++i;
      if (t & kOut) Emit(s, base + i, onMatch);
    }
  }
  st->state = s;
  st->offset += size;
}

}  // namespace umbr
