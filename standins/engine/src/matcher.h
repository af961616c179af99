// Multi-pattern matcher over byte patterns: finds every occurrence of every
// pattern in one pass, with memory and speed that hold from one pattern to
// a million.
//
// The scan is a stream: the caller keeps a ScanState and may feed the data
// in pieces of any size, so a pattern split across two reads is still
// found. The matcher is immutable after Build and may be used by any number
// of threads at once, each with its own ScanState. An occurrence is
// reported when its last byte is fed.
//
// Two halves:
//  - Patterns of at least kKeyLength (8) bytes go to a suffix index keyed on
//    their last eight bytes. At every position the scan hashes the eight
//    bytes that end there and tests one bit of a filter sized at 64 bits per
//    pattern (so about 1 in 64 x 1.5 random positions pass); a position that
//    passes looks up the patterns with that key in a hash-ordered table and
//    compares the rest of each pattern backwards, against the bytes of this
//    read and, for the part before it, the stream's history (the last bytes
//    fed, as many as the longest pattern needs). Memory is a few bytes per
//    pattern plus the filter; building is two passes over the patterns.
//  - Shorter patterns go to an Aho-Corasick automaton (automaton.h), which
//    stays small because none of them is deeper than seven bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "standins/engine/src/automaton.h"

namespace umbr {

class Matcher {
 public:
  static constexpr size_t kKeyLength = 8;

  struct ScanState {
    uint64_t offset = 0;  // bytes fed so far
    Automaton::ScanState shortState;
    std::vector<uint8_t> history;  // the bytes fed last (at least the longest pattern - 1)
  };

  // Builds the matcher. Pattern i is reported with id i. Empty patterns are
  // ignored. Throws std::bad_alloc when memory runs out.
  static std::unique_ptr<Matcher> Build(const std::vector<std::span<const uint8_t>>& patterns);
  // The same over `count` patterns read through `patternAt(i)`, for callers
  // that keep them elsewhere (no list of a million spans built first).
  static std::unique_ptr<Matcher> Build(size_t count,
                                        const std::function<std::span<const uint8_t>(size_t)>& patternAt);

  // Feeds `size` bytes; calls onMatch(patternId, endOffset) for every
  // occurrence, endOffset being the stream offset just after its last byte.
  template <class OnMatch>
  void Scan(ScanState* st, const uint8_t* data, size_t size, OnMatch&& onMatch) const;

  uint32_t PatternLength(uint32_t id) const { return patternLength_[id]; }
  size_t PatternCount() const { return patternLength_.size(); }

 private:
  static constexpr uint64_t kHashMul = 0x9E3779B97F4A7C15ull;

  Matcher() = default;
  static uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  bool Filter(uint64_t hash) const {
    uint64_t bit = hash >> filterShift_;
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }
  // Reports every pattern of the index whose key is `key` and that ends at
  // stream offset `end`; `data` holds the stream from offset `base`.
  template <class OnMatch>
  void Probe(const ScanState& st, const uint8_t* data, uint64_t base, uint64_t key, uint64_t hash,
             uint64_t end, OnMatch& onMatch) const;
  bool HeadMatches(const ScanState& st, const uint8_t* data, uint64_t base, uint32_t entry,
                   uint64_t end) const;
  void Remember(ScanState* st, const uint8_t* data, size_t size) const;

  std::unique_ptr<Automaton> short_;  // null when no pattern is shorter than the key
  std::vector<uint32_t> patternLength_;
  // Suffix index; entries are ordered by bucket.
  unsigned filterShift_ = 64;         // 64 - filter bits
  unsigned bucketShift_ = 64;         // 64 - bucket bits
  std::vector<uint64_t> filter_;      // bit set over the hashed keys
  std::vector<uint32_t> bucketStart_; // per bucket + 1: first entry
  std::vector<uint64_t> keys_;        // per entry: the pattern's last eight bytes
  std::vector<uint32_t> ids_;         // per entry: pattern id
  std::vector<uint32_t> headAt_;      // per entry: where the bytes before the key start in heads_
  std::vector<uint8_t> heads_;        // the bytes before the key of every indexed pattern
  size_t history_ = 0;                // bytes of history a scan keeps: longest pattern - 1
};

inline bool Matcher::HeadMatches(const ScanState& st, const uint8_t* data, uint64_t base,
                                 uint32_t entry, uint64_t end) const {
  const uint64_t len = patternLength_[ids_[entry]];
  if (end < len) return false;
  uint64_t at = end - len;
  const uint64_t stop = end - kKeyLength;
  const uint8_t* head = heads_.data() + headAt_[entry];
  // A pattern of exactly the key's length has no head bytes to compare (and
  // heads_ may then be empty, its data() null): memcmp takes no null
  // pointer, not even for no bytes.
  if (at < stop && at < base) {
    // The history holds the stream's bytes [base - history.size(), base),
    // and at least the longest pattern - 1 of them (or all, near the start).
    size_t n = static_cast<size_t>(std::min(stop, base) - at);
    const uint8_t* h = st.history.data() + (st.history.size() - (base - at));
    if (std::memcmp(head, h, n) != 0) return false;
    head += n;
    at += n;
  }
  return at >= stop || std::memcmp(head, data + (at - base), static_cast<size_t>(stop - at)) == 0;
}

template <class OnMatch>
void Matcher::Probe(const ScanState& st, const uint8_t* data, uint64_t base, uint64_t key,
                    uint64_t hash, uint64_t end, OnMatch& onMatch) const {
  const uint64_t bucket = hash >> bucketShift_;
  for (uint32_t k = bucketStart_[bucket], stop = bucketStart_[bucket + 1]; k < stop; ++k)
    if (keys_[k] == key && HeadMatches(st, data, base, k, end)) onMatch(ids_[k], end);
}

template <class OnMatch>
void Matcher::Scan(ScanState* st, const uint8_t* data, size_t size, OnMatch&& onMatch) const {
  if (short_) short_->Scan(&st->shortState, data, size, onMatch);
  if (!keys_.empty() && size > 0) {
    const uint64_t base = st->offset;
    // Keys that end in the first seven bytes of this read start in the
    // history: read them from a seam of both.
    uint8_t seam[2 * kKeyLength];
    const size_t h = std::min(st->history.size(), kKeyLength - 1);
    const size_t d = std::min(size, kKeyLength - 1);
    if (h > 0) std::memcpy(seam, st->history.data() + st->history.size() - h, h);
    std::memcpy(seam + h, data, d);
    for (size_t end = std::max(h + 1, kKeyLength); end <= h + d; ++end) {
      uint64_t key = Load64(seam + end - kKeyLength);
      uint64_t hash = key * kHashMul;
      if (Filter(hash)) Probe(*st, data, base, key, hash, base + (end - h), onMatch);
    }
    for (size_t i = kKeyLength; i <= size; ++i) {
      uint64_t key = Load64(data + i - kKeyLength);
      uint64_t hash = key * kHashMul;
      if (Filter(hash)) [[unlikely]]
        Probe(*st, data, base, key, hash, base + i, onMatch);
    }
    Remember(st, data, size);
  }
  st->offset += size;
}

}  // namespace umbr
