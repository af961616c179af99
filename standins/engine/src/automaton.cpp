#include "standins/engine/src/automaton.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace umbr {

std::unique_ptr<Automaton> Automaton::Build(const std::vector<std::span<const uint8_t>>& patterns) {
  std::unique_ptr<Automaton> m(new Automaton);
  m->patternLength_.resize(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i)
    m->patternLength_[i] = static_cast<uint32_t>(patterns[i].size());

  // 1. Trie in creation order. With the patterns sorted, each new pattern
  //    shares its longest common prefix with the one before it, so the trie
  //    grows without any lookup, and the children of every state are created
  //    in increasing byte order.
  std::vector<uint32_t> order;
  order.reserve(patterns.size());
  for (uint32_t i = 0; i < patterns.size(); ++i)
    if (!patterns[i].empty()) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const auto& x = patterns[a];
    const auto& y = patterns[b];
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  std::vector<uint32_t> parent{0};
  std::vector<uint8_t> byteOf{0};
  std::vector<std::pair<uint32_t, uint32_t>> terminal;  // (state, pattern)
  terminal.reserve(order.size());
  std::vector<uint32_t> path{0};  // path[d] = state at depth d of the previous pattern
  std::span<const uint8_t> prev;
  for (uint32_t id : order) {
    const auto& cur = patterns[id];
    size_t l = 0;
    while (l < prev.size() && l < cur.size() && prev[l] == cur[l]) ++l;
    path.resize(l + 1);
    for (size_t d = l; d < cur.size(); ++d) {
      uint32_t s = static_cast<uint32_t>(parent.size());
      parent.push_back(path[d]);
      byteOf.push_back(cur[d]);
      path.push_back(s);
    }
    terminal.emplace_back(path[cur.size()], id);
    prev = cur;
  }
  const size_t n = parent.size();

  // 2. Children lists in creation order (counting sort by parent keeps the
  //    byte order), then breadth-first numbering: children of one state get
  //    consecutive new ids in byte order.
  std::vector<uint32_t> childStart(n + 1, 0);
  for (size_t s = 1; s < n; ++s) ++childStart[parent[s] + 1];
  std::partial_sum(childStart.begin(), childStart.end(), childStart.begin());
  std::vector<uint32_t> children(n > 0 ? n - 1 : 0);
  {
    std::vector<uint32_t> fill(childStart.begin(), childStart.end() - 1);
    for (size_t s = 1; s < n; ++s) children[fill[parent[s]]++] = static_cast<uint32_t>(s);
  }
  std::vector<uint32_t> bfs;  // new id -> old id
  bfs.reserve(n);
  bfs.push_back(0);
  std::vector<uint32_t> newId(n, 0);
  m->firstChild_.assign(n, 0);
  m->childCount_.assign(n, 0);
  for (size_t k = 0; k < bfs.size(); ++k) {
    uint32_t old = bfs[k];
    m->firstChild_[k] = static_cast<uint32_t>(bfs.size());
    m->childCount_[k] = static_cast<uint16_t>(childStart[old + 1] - childStart[old]);
    for (uint32_t c = childStart[old]; c < childStart[old + 1]; ++c) {
      newId[children[c]] = static_cast<uint32_t>(bfs.size());
      bfs.push_back(children[c]);
    }
  }
  // Depth of each new id: children are one deeper than their parent.
  std::vector<uint8_t> depth(n, 0);
  for (size_t k = 0; k < n; ++k)
    for (uint32_t c = 0; c < m->childCount_[k]; ++c)
      depth[m->firstChild_[k] + c] = static_cast<uint8_t>(std::min(depth[k] + 1, 3));
  m->byte_.resize(n);
  for (size_t k = 0; k < n; ++k) m->byte_[k] = byteOf[bfs[k]];
  m->numDense_ = 1 + m->childCount_[0];
  if (m->childCount_[0] == 1) m->rootOnlyByte_ = m->byte_[1];
  std::vector<uint32_t>().swap(parent);
  std::vector<uint32_t>().swap(children);
  std::vector<uint32_t>().swap(childStart);
  std::vector<uint8_t>().swap(byteOf);

  // 3. Outputs per state.
  m->outBegin_.assign(n + 1, 0);
  for (auto& t : terminal) {
    t.first = newId[t.first];
    ++m->outBegin_[t.first + 1];
  }
  std::partial_sum(m->outBegin_.begin(), m->outBegin_.end(), m->outBegin_.begin());
  m->outList_.resize(terminal.size());
  {
    std::vector<uint32_t> fill(m->outBegin_.begin(), m->outBegin_.end() - 1);
    std::sort(terminal.begin(), terminal.end());
    for (const auto& t : terminal) m->outList_[fill[t.first]++] = t.second;
  }
  std::vector<uint32_t>().swap(newId);
  std::vector<uint32_t>().swap(bfs);

  // 4. Failure links, dictionary links and dense rows, breadth first: every
  //    state a link can point to is shallower and therefore already done.
  m->fail_.assign(n, 0);
  m->dictLink_.assign(n, kNone);
  m->hasOut_.assign(n, 0);
  m->dense_.assign(static_cast<size_t>(m->numDense_) * 256, 0);
  auto ownOut = [&](uint32_t s) { return m->outBegin_[s + 1] > m->outBegin_[s]; };
  for (uint32_t s = 0; s < n; ++s) {
    if (s != 0) {
      uint32_t f = m->fail_[s];
      m->dictLink_[s] = ownOut(f) ? f : m->dictLink_[f];
      m->hasOut_[s] = ownOut(s) || m->dictLink_[s] != kNone;
    }
    for (uint32_t k = 0; k < m->childCount_[s]; ++k) {
      uint32_t child = m->firstChild_[s] + k;
      // The child's failure state: follow s's failure chain to a state with
      // a transition on the child's byte. Rows of dense states are complete.
      m->fail_[child] = s == 0 ? 0 : m->SparseStep(m->fail_[s], m->byte_[child]) & kMask;
    }
    if (s < m->numDense_) {
      // A dense row is the failure state's row with the own children over
      // it; the failure state is shallower, so its row is complete.
      uint32_t* row = &m->dense_[static_cast<size_t>(s) * 256];
      if (s != 0) std::copy_n(&m->dense_[static_cast<size_t>(m->fail_[s]) * 256], 256, row);
      for (uint32_t k = 0; k < m->childCount_[s]; ++k) {
        uint32_t child = m->firstChild_[s] + k;
        row[m->byte_[child]] = child;
      }
    }
  }
  // Output flags on the dense targets, now that every state's is known.
  for (uint32_t& t : m->dense_) t = (t & kMask) | (m->hasOut_[t & kMask] ? kOut : 0);

  // Shallow fast path: usable when no pattern is shorter than three bytes
  // (no output can then happen at depth two or less).
  size_t shortest = SIZE_MAX;
  for (uint32_t len : m->patternLength_)
    if (len) shortest = std::min<size_t>(shortest, len);
  m->fast_ = shortest != SIZE_MAX && shortest >= 3 && m->rootOnlyByte_ < 0;
  if (m->fast_) {
    m->shallow_.resize(n);
    for (size_t k = 0; k < n; ++k) m->shallow_[k] = depth[k] <= 2;
    m->pair_.assign(65536 / 64, 0);
    m->tri_.assign((size_t{1} << kTriBits) / 64, 0);
    for (uint32_t s1 = 1; s1 < m->numDense_; ++s1) {
      for (uint32_t k = 0; k < m->childCount_[s1]; ++k) {
        uint32_t s2 = m->firstChild_[s1] + k;
        uint32_t pair = static_cast<uint32_t>(m->byte_[s1]) << 8 | m->byte_[s2];
        m->pair_[pair >> 6] |= uint64_t{1} << (pair & 63);
        for (uint32_t j = 0; j < m->childCount_[s2]; ++j) {
          uint32_t h = Hash3(m->byte_[s1], m->byte_[s2], m->byte_[m->firstChild_[s2] + j]);
          m->tri_[h >> 6] |= uint64_t{1} << (h & 63);
        }
      }
    }
  }
  return m;
}

}  // namespace umbr
