#include "standins/engine/src/matcher.h"

namespace umbr {
namespace {

// Bits of a table with at least `n` slots (at least 1 bit, at most 31).
unsigned BitsFor(uint64_t n) {
  unsigned bits = 1;
  while (bits < 31 && (uint64_t{1} << bits) < n) ++bits;
  return bits;
}

}  // namespace

std::unique_ptr<Matcher> Matcher::Build(const std::vector<std::span<const uint8_t>>& patterns) {
  return Build(patterns.size(), [&](size_t i) { return patterns[i]; });
}

std::unique_ptr<Matcher> Matcher::Build(
    size_t count, const std::function<std::span<const uint8_t>(size_t)>& patternAt) {
  std::unique_ptr<Matcher> m(new Matcher);
  m->patternLength_.resize(count);
  size_t longCount = 0, headBytes = 0, longest = 0;
  bool anyShort = false;
  for (size_t i = 0; i < count; ++i) {
    size_t len = patternAt(i).size();
    m->patternLength_[i] = static_cast<uint32_t>(len);
    if (len >= kKeyLength) {
      ++longCount;
      headBytes += len - kKeyLength;
      longest = std::max(longest, len);
    } else if (len > 0) {
      anyShort = true;
    }
  }

  if (anyShort) {
    // The automaton sees only the short patterns; the others are left empty
    // so that ids stay the same.
    std::vector<std::span<const uint8_t>> shortOnes(count);
    for (size_t i = 0; i < count; ++i)
      if (m->patternLength_[i] < kKeyLength) shortOnes[i] = patternAt(i);
    m->short_ = Automaton::Build(shortOnes);
  }
  if (longCount == 0) return m;

  // Filter of 64 bits per pattern, buckets about one per pattern.
  const unsigned filterBits = std::max(16u, BitsFor(longCount * 64));
  const unsigned bucketBits = BitsFor(longCount);
  m->filterShift_ = 64 - filterBits;
  m->bucketShift_ = 64 - bucketBits;
  m->filter_.assign((size_t{1} << filterBits) / 64, 0);
  m->bucketStart_.assign((size_t{1} << bucketBits) + 1, 0);
  m->history_ = longest - 1;

  // Counting sort of the long patterns by bucket, in id order within one.
  for (size_t i = 0; i < count; ++i) {
    if (m->patternLength_[i] < kKeyLength) continue;
    std::span<const uint8_t> p = patternAt(i);
    uint64_t hash = Load64(p.data() + p.size() - kKeyLength) * kHashMul;
    uint64_t bit = hash >> m->filterShift_;
    m->filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
    ++m->bucketStart_[(hash >> m->bucketShift_) + 1];
  }
  for (size_t b = 1; b < m->bucketStart_.size(); ++b) m->bucketStart_[b] += m->bucketStart_[b - 1];
  m->keys_.resize(longCount);
  m->ids_.resize(longCount);
  m->headAt_.resize(longCount);
  m->heads_.resize(headBytes);
  std::vector<uint32_t> fill(m->bucketStart_.begin(), m->bucketStart_.end() - 1);
  size_t headAt = 0;
  for (uint32_t id = 0; id < count; ++id) {
    if (m->patternLength_[id] < kKeyLength) continue;
    std::span<const uint8_t> p = patternAt(id);
    uint64_t key = Load64(p.data() + p.size() - kKeyLength);
    uint32_t k = fill[(key * kHashMul) >> m->bucketShift_]++;
    m->keys_[k] = key;
    m->ids_[k] = id;
    m->headAt_[k] = static_cast<uint32_t>(headAt);
    // A pattern of exactly the key's length has no head (and the heads may
    // then be an empty array with no storage at all).
    const size_t head = p.size() - kKeyLength;
    if (head > 0) std::memcpy(m->heads_.data() + headAt, p.data(), head);
    headAt += head;
  }
  return m;
}

void Matcher::Remember(ScanState* st, const uint8_t* data, size_t size) const {
  auto& h = st->history;
  if (size >= history_) {
    h.assign(data + size - history_, data + size);
    return;
  }
  // Grows to twice what is needed before dropping the oldest bytes, so that
  // small reads do not move the whole history each time.
  if (h.size() + size > 2 * history_) h.erase(h.begin(), h.end() - (history_ - size));
  h.insert(h.end(), data, data + size);
}

}  // namespace umbr
