#include "decomposer/engines/lha/lhahuffman.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <utility>
#include <vector>

namespace KorLHA {

namespace {
constexpr uint16_t kUnset = 0xFFFF;
}

bool CHuffmanTable::Build(CErrorList* errors, int n, const uint8_t* lengths, int tableBits) {
  n_ = n;
  tableBits_ = tableBits;
  uint32_t count[17] = {};
  for (int i = 0; i < n; ++i) {
    length_[i] = lengths[i];
    if (lengths[i] > 16) {
      errors->Add(E_LHA_BAD_TABLE);
      return false;
    }
    ++count[lengths[i]];
  }
  uint32_t start[18] = {};
  for (int l = 1; l <= 16; ++l) start[l + 1] = start[l] + (count[l] << (16 - l));
  if (start[17] != (1u << 16)) {
    errors->Add(E_LHA_BAD_TABLE);
    return false;
  }
  const uint32_t size = 1u << tableBits;
  std::fill(table_, table_ + size, kUnset);
  int avail = n;
  for (int j = 0; j < n; ++j) {
    int k = length_[j];
    if (k == 0) continue;
    uint32_t code = start[k];
    start[k] += 1u << (16 - k);
    if (k <= tableBits) {
      uint32_t first = code >> (16 - tableBits);
      std::fill(table_ + first, table_ + first + (1u << (tableBits - k)), uint16_t(j));
      continue;
    }
    uint16_t* p = &table_[code >> (16 - tableBits)];
    for (int bit = 15 - tableBits; bit >= 16 - k; --bit) {
      if (*p == kUnset) {
        if (avail >= 2 * kMaxTableSymbols) {
          errors->Add(E_LHA_BAD_TABLE);
          return false;
        }
        left_[avail] = right_[avail] = kUnset;
        *p = uint16_t(avail++);
      } else if (*p < n) {
        errors->Add(E_LHA_BAD_TABLE);  // a shorter code is a prefix of this one
        return false;
      }
      p = ((code >> bit) & 1) ? &right_[*p] : &left_[*p];
    }
    *p = uint16_t(j);
  }
  return true;
}

void CHuffmanTable::SetSingle(int n, uint16_t symbol, int tableBits) {
  n_ = n;
  tableBits_ = tableBits;
  std::fill(length_, length_ + n, uint8_t(0));
  std::fill(table_, table_ + (1u << tableBits), symbol);
}

int CHuffmanTable::DecodeLong(CErrorList* errors, CBitReader& bits, int node) const {
  uint32_t top = bits.Peek(16);
  uint32_t mask = 1u << (15 - tableBits_);
  int j = node;
  while (j >= n_) {
    if (j == kUnset || j >= 2 * kMaxTableSymbols || mask == 0) {
      errors->Add(E_LHA_BAD_TABLE);
      return -1;
    }
    j = (top & mask) ? right_[j] : left_[j];
    mask >>= 1;
  }
  bits.Skip(length_[j]);
  return j;
}

int BuildHuffmanCode(int n, const uint32_t* frequencies, uint8_t* lengths, uint16_t* codes, int* single) {
  std::fill(lengths, lengths + n, uint8_t(0));
  std::fill(codes, codes + n, uint16_t(0));
  std::vector<int> used;
  for (int i = 0; i < n; ++i) {
    if (frequencies[i]) used.push_back(i);
  }
  *single = used.empty() ? 0 : used[0];
  if (used.size() < 2) return int(used.size());

  // Plain Huffman tree over the used symbols, then leaf depths.
  struct Node {
    uint64_t weight;
    int left, right;
  };
  std::vector<Node> nodes;
  nodes.reserve(2 * used.size());
  using Entry = std::pair<uint64_t, int>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  for (int s : used) {
    nodes.push_back({frequencies[s], -1, s});
    heap.push({frequencies[s], int(nodes.size() - 1)});
  }
  while (heap.size() > 1) {
    Entry a = heap.top();
    heap.pop();
    Entry b = heap.top();
    heap.pop();
    nodes.push_back({a.first + b.first, a.second, b.second});
    heap.push({a.first + b.first, int(nodes.size() - 1)});
  }
  uint32_t lengthCount[17] = {};
  std::vector<std::pair<int, int>> stack{{heap.top().second, 0}};
  while (!stack.empty()) {
    auto [index, depth] = stack.back();
    stack.pop_back();
    const Node& node = nodes[size_t(index)];
    if (node.left < 0) {
      ++lengthCount[std::min(depth, 16)];
    } else {
      stack.push_back({node.left, depth + 1});
      stack.push_back({node.right, depth + 1});
    }
  }
  // Limit to 16 bits: make the Kraft sum exact by moving leaves down.
  uint32_t cum = 0;
  for (int i = 1; i <= 16; ++i) cum += lengthCount[i] << (16 - i);
  while (cum > (1u << 16)) {
    --lengthCount[16];
    for (int i = 15; i > 0; --i) {
      if (lengthCount[i]) {
        --lengthCount[i];
        lengthCount[i + 1] += 2;
        break;
      }
    }
    --cum;
  }
  // The least frequent symbols get the longest codes.
  std::vector<int> order = used;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return frequencies[a] < frequencies[b]; });
  size_t next = 0;
  for (int len = 16; len >= 1; --len) {
    for (uint32_t k = 0; k < lengthCount[len]; ++k) lengths[order[next++]] = uint8_t(len);
  }
  uint32_t start[18] = {};
  for (int l = 1; l <= 16; ++l) start[l + 1] = start[l] + (lengthCount[l] << (16 - l));
  for (int i = 0; i < n; ++i) {
    int l = lengths[i];
    if (!l) continue;
    codes[i] = uint16_t(start[l] >> (16 - l));
    start[l] += 1u << (16 - l);
  }
  return int(used.size());
}

void CDynamicHuffman::Start() {
  for (int i = 0; i < kSymbols; ++i) {
    freq_[i] = 1;
    son_[i] = int16_t(i + kNodes);
    parent_[i + kNodes] = int16_t(i);
  }
  for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
    freq_[j] = uint16_t(freq_[i] + freq_[i + 1]);
    son_[j] = int16_t(i);
    parent_[i] = parent_[i + 1] = int16_t(j);
  }
  freq_[kNodes] = 0xFFFF;
  parent_[kRoot] = 0;
}

void CDynamicHuffman::Rebuild() {
  // Keep the leaves with halved counts, then pair them up again in order.
  int j = 0;
  for (int i = 0; i < kNodes; ++i) {
    if (son_[i] >= kNodes) {
      freq_[j] = uint16_t((freq_[i] + 1) / 2);
      son_[j] = son_[i];
      ++j;
    }
  }
  for (int i = 0, k = kSymbols; k < kNodes; i += 2, ++k) {
    uint16_t f = uint16_t(freq_[i] + freq_[i + 1]);
    freq_[k] = f;
    int at = k - 1;
    while (f < freq_[at]) --at;
    ++at;
    memmove(&freq_[at + 1], &freq_[at], size_t(k - at) * sizeof freq_[0]);
    freq_[at] = f;
    memmove(&son_[at + 1], &son_[at], size_t(k - at) * sizeof son_[0]);
    son_[at] = int16_t(i);
  }
  for (int i = 0; i < kNodes; ++i) {
    int k = son_[i];
    if (k >= kNodes) {
      parent_[k] = int16_t(i);
    } else {
      parent_[k] = parent_[k + 1] = int16_t(i);
    }
  }
}

void CDynamicHuffman::Update(int symbol) {
  if (freq_[kRoot] == 0x8000) Rebuild();
  int c = parent_[symbol + kNodes];
  do {
    uint16_t k = ++freq_[c];
    int l = c + 1;
    if (k > freq_[l]) {
      while (k > freq_[++l]) {
      }
      --l;
      freq_[c] = freq_[l];
      freq_[l] = k;
      int i = son_[c];
      parent_[i] = int16_t(l);
      if (i < kNodes) parent_[i + 1] = int16_t(l);
      int s = son_[l];
      son_[l] = int16_t(i);
      parent_[s] = int16_t(c);
      if (s < kNodes) parent_[s + 1] = int16_t(c);
      son_[c] = int16_t(s);
      c = l;
    }
    c = parent_[c];
  } while (c != 0);
}

int CDynamicHuffman::Decode(CBitReader& bits) {
  int c = son_[kRoot];
  while (c < kNodes) {
    c += int(bits.Read(1));
    c = son_[c];
  }
  c -= kNodes;
  Update(c);
  return c;
}

void CDynamicHuffman::Encode(CBitWriter& out, int symbol) {
  // Bits from the leaf up to the root, sent from the root down; a path may
  // be longer than 16 bits.
  uint64_t path = 0;
  int length = 0;
  int k = parent_[symbol + kNodes];
  do {
    path |= uint64_t(k & 1) << length;
    ++length;
    k = parent_[k];
  } while (k != kRoot && length < 63);
  // path holds the leaf's bit lowest: reverse into root-first order.
  while (length > 0) {
    int take = std::min(length, 16);
    uint32_t chunk = 0;
    for (int b = 0; b < take; ++b) chunk = (chunk << 1) | uint32_t((path >> (length - 1 - b)) & 1);
    out.WriteBits(take, chunk);
    length -= take;
  }
  Update(symbol);
}

void FixedPositionLengths(int method, uint8_t* lengths, int* count) {
  static const int kLh1[] = {1, 4, 12, 24, 48};
  static const int kLh3[] = {1, 1, 3, 6, 13, 31, 78};
  const int* marks = method == 1 ? kLh1 : kLh3;
  const int marksCount = method == 1 ? 5 : 7;
  const int total = method == 1 ? 64 : 128;
  int length = method == 1 ? 3 : 2;
  for (int i = 0, m = 0; i < total; ++i) {
    while (m < marksCount && marks[m] == i) {
      ++length;
      ++m;
    }
    lengths[i] = uint8_t(length);
  }
  *count = total;
}

}  // namespace KorLHA
