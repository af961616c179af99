#include "decomposer/engines/lha/lhadynamic.h"

#include <cstring>

namespace KorLHA {

// Block numbers are handed out from the free list; a corrupt stream can
// never exhaust it (at most one block per node), but a guard keeps every
// index inside the arrays whatever the bits say.
int CGrowingHuffman::NewBlock(int leaderNode) {
  if (freeBlock_ >= kNodes) {
    broken_ = true;
    return 0;
  }
  const int b = stock_[freeBlock_++];
  leader_[b] = int16_t(leaderNode);
  return b;
}

void CGrowingHuffman::Start(int alphabet, int maxMatch, int dictionaryBits) {
  memset(child_, 0, sizeof child_);
  memset(parent_, 0, sizeof parent_);
  memset(block_, 0, sizeof block_);
  memset(leader_, 0, sizeof leader_);
  memset(symbolNode_, 0, sizeof symbolNode_);
  memset(frequency_, 0, sizeof frequency_);
  broken_ = false;
  alphabet_ = alphabet;
  escape_ = alphabet >= 256 + maxMatch - 2 ? 512 : alphabet - 1;
  for (int i = 0; i < kNodes; ++i) stock_[i] = int16_t(i);
  // The leaves, symbol 0 at the deepest node, all in block 1.
  int j = 2 * alphabet - 2;
  for (int i = 0; i < alphabet; ++i, --j) {
    frequency_[j] = 1;
    child_[j] = int16_t(~i);
    symbolNode_[i] = int16_t(j);
    block_[j] = 1;
  }
  freeBlock_ = 2;
  leader_[1] = int16_t(alphabet - 1);
  // Inner nodes pair the two nodes below them, counting down to the root.
  int i = 2 * alphabet - 2;
  for (; j >= 0; --j, i -= 2) {
    const uint16_t f = frequency_[j] = uint16_t(frequency_[i] + frequency_[i - 1]);
    child_[j] = int16_t(i);
    parent_[i] = parent_[i - 1] = int16_t(j);
    if (f == frequency_[j + 1]) {
      block_[j] = block_[j + 1];
      leader_[block_[j]] = int16_t(j);
    } else {
      block_[j] = int16_t(NewBlock(j));
    }
  }
  // The position tree starts as its root alone, the leaf of code 0.
  frequency_[kPositionRoot] = 1;
  child_[kPositionRoot] = int16_t(~kPositionBase);
  symbolNode_[kPositionBase] = int16_t(kPositionRoot);
  block_[kPositionRoot] = int16_t(NewBlock(kPositionRoot));
  lastPosition_ = kPositionRoot;
  positionUpdates_ = 0;
  nextGrowth_ = 64;
  dictionarySize_ = 1u << dictionaryBits;
}

int CGrowingHuffman::Increment(int p) {
  const int b = block_[p];
  const int q = leader_[b];
  bool adjust = false;
  if (q != p) {
    // Move p's subtree to the leader's place, so the block stays ordered.
    const int r = child_[p], s = child_[q];
    child_[p] = int16_t(s);
    child_[q] = int16_t(r);
    if (r >= 0) {
      parent_[r] = parent_[r - 1] = int16_t(q);
    } else {
      symbolNode_[~r] = int16_t(q);
    }
    if (s >= 0) {
      parent_[s] = parent_[s - 1] = int16_t(p);
    } else {
      symbolNode_[~s] = int16_t(p);
    }
    p = q;
    adjust = true;
  } else if (p + 1 < kNodes && b == block_[p + 1]) {
    adjust = true;
  }
  if (adjust) {
    ++leader_[b];
    if (++frequency_[p] == frequency_[p - 1]) {
      block_[p] = block_[p - 1];
    } else {
      block_[p] = int16_t(NewBlock(p));
    }
  } else if (++frequency_[p] == frequency_[p - 1]) {
    if (freeBlock_ > 0) stock_[--freeBlock_] = int16_t(b);
    block_[p] = block_[p - 1];
  }
  return parent_[p];
}

void CGrowingHuffman::Rebuild(int start, int end) {
  int j = start;
  for (int i = start; i < end; ++i) {
    if (child_[i] < 0) {
      frequency_[j] = uint16_t((frequency_[i] + 1) / 2);
      child_[j] = child_[i];
      ++j;
    }
    if (leader_[block_[i]] == i && freeBlock_ > 0) stock_[--freeBlock_] = block_[i];
  }
  --j;
  int i = end - 1;
  int l = end - 2;
  while (i >= start) {
    while (i >= l && i >= start) {
      frequency_[i] = frequency_[j];
      child_[i] = child_[j];
      --i;
      --j;
    }
    if (i < start) break;
    const uint16_t f = uint16_t(frequency_[l] + frequency_[l + 1]);
    int k = start;
    while (k < end && f < frequency_[k]) ++k;
    while (j >= k) {
      frequency_[i] = frequency_[j];
      child_[i] = child_[j];
      --i;
      --j;
    }
    frequency_[i] = f;
    child_[i] = int16_t(l + 1);
    --i;
    l -= 2;
  }
  uint16_t running = 0;
  int current = 0;
  for (int n = start; n < end; ++n) {
    const int c = child_[n];
    if (c < 0) {
      symbolNode_[~c] = int16_t(n);
    } else {
      parent_[c] = parent_[c - 1] = int16_t(n);
    }
    if (frequency_[n] == running && n != start) {
      block_[n] = int16_t(current);
    } else {
      current = NewBlock(n);
      block_[n] = int16_t(current);
      running = frequency_[n];
    }
  }
}

void CGrowingHuffman::UpdateChar(int c) {
  if (frequency_[0] == 0x8000) Rebuild(0, 2 * alphabet_ - 1);
  ++frequency_[0];
  int q = symbolNode_[c];
  do {
    q = Increment(q);
  } while (q != 0 && !broken_);
}

void CGrowingHuffman::UpdatePosition(int c) {
  if (positionUpdates_ == 0x8000) {
    Rebuild(kPositionRoot, lastPosition_ + 1);
    positionUpdates_ = frequency_[kPositionRoot];
    frequency_[kPositionRoot] = 0xFFFF;
  }
  int q = symbolNode_[c + kPositionBase];
  while (q != kPositionRoot && !broken_) q = Increment(q);
  ++positionUpdates_;
}

void CGrowingHuffman::AddPositionLeaf(int p) {
  const int m = lastPosition_;
  const int r = m + 1, q = r + 1;
  child_[r] = child_[m];
  symbolNode_[~child_[r]] = int16_t(r);
  child_[q] = int16_t(~(p + kPositionBase));
  child_[m] = int16_t(q);
  frequency_[r] = frequency_[m];
  frequency_[q] = 0;
  block_[r] = block_[m];
  if (m == kPositionRoot) {
    frequency_[kPositionRoot] = 0xFFFF;
    ++leader_[block_[kPositionRoot]];
  }
  parent_[r] = parent_[q] = int16_t(m);
  block_[q] = int16_t(NewBlock(q));
  symbolNode_[p + kPositionBase] = int16_t(q);
  lastPosition_ = q;
  UpdatePosition(p);
}

int CGrowingHuffman::Walk(CBitReader& bits, int c) {
  // Right child for a 1 bit (the pair's lower index), left for a 0. A
  // corrupt tree cannot loop: a path is at most one step per node.
  for (int steps = 0; c > 0; ++steps) {
    if (steps > kNodes || c >= kNodes || bits.Failed()) return -1;
    c = child_[c - int(bits.Read(1))];
  }
  return ~c;
}

int CGrowingHuffman::DecodeChar(CBitReader& bits) {
  const int c = Walk(bits, child_[0]);
  if (c < 0 || c >= alphabet_ || broken_) return -1;
  UpdateChar(c);
  if (broken_) return -1;
  return c == escape_ ? c + int(bits.Read(8)) : c;
}

int CGrowingHuffman::DecodePosition(CBitReader& bits, uint32_t decoded) {
  while (decoded > nextGrowth_) {
    AddPositionLeaf(int(nextGrowth_ / 64));
    nextGrowth_ += 64;
    if (nextGrowth_ >= dictionarySize_) nextGrowth_ = 0xFFFFFFFFu;
  }
  const int c = Walk(bits, child_[kPositionRoot]) - kPositionBase;
  if (c < 0 || c >= 128 || broken_) return -1;
  UpdatePosition(c);
  if (broken_) return -1;
  return c * 64 + int(bits.Read(6));
}

}  // namespace KorLHA
