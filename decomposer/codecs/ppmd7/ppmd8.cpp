/*
 * Decodes symbols with an adaptive context model of bounded order driven by a range decoder.
 * Allocate must come before Init, which writes into the arena, and both Init and StartDecoder
 * before DecodeSymbol. DecodeSymbol turns the code value into a state of the current context, or
 * escapes to shorter suffix contexts until one holds the symbol; the update methods then adjust
 * frequencies, grow the tree and choose the next context. Contexts and state arrays are units of
 * one arena linked by 32-bit offsets from base_, with 0 as null. When the arena runs out,
 * RestoreModel prunes, freezes or restarts the model.
 */
#include "decomposer/codecs/ppmd7/ppmd8.h"

#include <cstring>

namespace DecPpmd7 {

#pragma pack(push, 1)
// The successor is an offset with three meanings: 0 is none, a value below unitsStart_ is a
// position in the raw text area, and a higher one is a context. At 6 bytes, two states fill one
// 12-byte unit, hence the (numStats + 2) >> 1 unit counts elsewhere.
struct ModelI::State {
  uint8_t symbol;
  uint8_t freq;
  uint16_t successorLow;
  uint16_t successorHigh;
};
// With numStats 0 the single state lies inside the context itself, over summFreq and stats (bytes
// 2 to 7), so neither field may be read then. Flags use the bits 0x04, 0x08 and 0x10, so a live
// context cannot show the 0xFF that a free block's stamp leaves there.
struct ModelI::Context {
  uint8_t numStats;  // symbols - 1
  uint8_t flags;     // 0x04 rescaled, 0x08 a symbol >= 0x40, 0x10 the symbol before >= 0x40
  uint16_t summFreq;
  uint32_t stats;
  uint32_t suffix;
};
// A free block: its stamp overlays a context's first four bytes.
struct ModelI::Node {
  uint32_t stamp;
  uint32_t next;
  uint32_t nu;
};
#pragma pack(pop)


namespace {

constexpr uint32_t kEmptyNode = 0xFFFFFFFFu;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;

// Maps a count to a class whose width grows by one each time. Values 0 to 4 map to themselves,
// then 5 gives 5, 6 and 7 give 6, and 8 to 10 give 7.
struct TablesI {
  uint8_t ns2Index[260] = {};
  constexpr TablesI() {
    uint32_t i = 0;
    for (; i < 5; ++i) ns2Index[i] = uint8_t(i);
    for (uint32_t m = i, k = 1; i < 260; ++i) {
      ns2Index[i] = uint8_t(m);
      if (--k == 0) k = ++m - 4;
    }
  }
};
constexpr TablesI kI{};

inline uint32_t U2I(uint32_t units) { return UnitsToIndex(units); }
inline uint32_t I2U(uint32_t index) { return IndexToUnits(index); }
inline uint32_t U2B(uint32_t units) { return units * kUnitSize; }

}  // namespace

namespace {
template <typename S>
inline uint32_t Successor(const S* s) {
  return uint32_t(s->successorLow) | uint32_t(s->successorHigh) << 16;
}
template <typename S>
inline void SetSuccessor(S* s, uint32_t v) {
  s->successorLow = uint16_t(v);
  s->successorHigh = uint16_t(v >> 16);
}
template <typename S>
inline void SwapStates(S* a, S* b) {
  S t = *a;
  *a = *b;
  *b = t;
}
}  // namespace

ModelI::State* ModelI::Stats(const Context* c) const { return reinterpret_cast<State*>(base_ + c->stats); }
// Byte 2 is where summFreq begins. Storing a state here overwrites summFreq and stats, so callers
// keep their own pointer to the old array before they copy one of its states in.
ModelI::State* ModelI::OneState(Context* c) {
  return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2);
}

// Checks that numStats + 1 states of 6 bytes end within the arena. The sum is taken in 64 bits so
// that a large stats offset cannot wrap past the test.
bool ModelI::ValidStats(const Context* c) const {
  return c->stats >= unitsStart_ && uint64_t(c->stats) + (uint64_t(c->numStats) + 1) * 6 <= end_;
}

// An arena of the requested size is kept as it is, so its contents stay until Init rebuilds the
// model. On any failure no arena remains.
bool ModelI::Allocate(uint32_t size) {
  static_assert(sizeof(State) == 6 && sizeof(Context) == kUnitSize && sizeof(Node) == kUnitSize);
  if (size < kMinSize || size > kMaxSize) {
    Free();
    return false;
  }
  if (base_ && size_ == size) return true;
  Free();
  // The padding is 1 to 4 bytes, never 0, so no block or text position has offset 0, which stands
  // for null. It also makes end_ a multiple of four: a size ending in remainder 2 gets 2 bytes.
  const uint32_t align = 4 - (size & 3);
  // One spare unit past the end: a free block's neighbour is always readable.
  if (!pool_.Allocate(uint64_t(align) + size + kUnitSize)) return false;
  base_ = pool_.Base();
  size_ = size;
  alignOffset_ = align;
  end_ = align + size;
  return true;
}

void ModelI::Free() {
  pool_.Free();
  base_ = nullptr;
  size_ = 0;
  minContext_ = maxContext_ = nullptr;
  foundState_ = nullptr;
}

// ---- sub-allocator ----------------------------------------------------------

void ModelI::InsertNode(uint32_t node, uint32_t index) {
  Node* n = reinterpret_cast<Node*>(base_ + node);
  n->stamp = kEmptyNode;
  n->next = freeList_[index];
  n->nu = I2U(index);
  freeList_[index] = node;
  // stamps_ counts the free blocks of each class. UsedMemory relies on it, so each insertion and
  // removal has to keep it in step.
  ++stamps_[index];
}

// The list must not be empty: an offset of 0 would be followed as if it were a block.
uint32_t ModelI::RemoveNode(uint32_t index) {
  uint32_t node = freeList_[index];
  freeList_[index] = reinterpret_cast<Node*>(base_ + node)->next;
  --stamps_[index];
  return node;
}

// Keeps the first I2U(newIndex) units for the caller and frees the tail. If no class matches the
// tail's size, it becomes two blocks: the largest class below it, and a remainder of r units filed
// under index r - 1, which relies on the smallest classes growing one unit at a time.
void ModelI::SplitBlock(uint32_t ptr, uint32_t oldIndex, uint32_t newIndex) {
  uint32_t nu = I2U(oldIndex) - I2U(newIndex);
  ptr += U2B(I2U(newIndex));
  uint32_t i = U2I(nu);
  if (I2U(i) != nu) {
    uint32_t k = I2U(--i);
    InsertNode(ptr + U2B(k), nu - k - 1);
  }
  InsertNode(ptr, i);
}

// Merges free neighbours into larger blocks and files them again. Neighbours are recognised by
// their stamp alone, so the first unit of the unused gap and the unit at end_ are cleared first,
// or stale bytes there could pass for a free block. The class counts start from zero because
// InsertNode counts each block anew.
void ModelI::GlueFreeBlocks() {
  glueCount_ = 1u << 13;
  memset(stamps_, 0, sizeof stamps_);
  if (loUnit_ != hiUnit_) reinterpret_cast<Node*>(base_ + loUnit_)->stamp = 0;
  // The spare unit past the end is never a free block.
  reinterpret_cast<Node*>(base_ + end_)->stamp = 0;

  // Chain every free block, list by list, each absorbing the free blocks
  // right after it.
  uint32_t head = 0;
  uint32_t* link = &head;
  for (uint32_t i = 0; i < kUnitClasses; ++i) {
    uint32_t next = freeList_[i];
    freeList_[i] = 0;
    while (next != 0) {
      Node* node = reinterpret_cast<Node*>(base_ + next);
      if (node->nu != 0) {
        *link = next;
        // The link field is overwritten only when the next block joins the chain, so the old list
        // can still be followed through node->next below.
        link = &node->next;
        for (;;) {
          uint64_t after = uint64_t(next) + U2B(node->nu);
          if (after > end_) break;
          Node* node2 = reinterpret_cast<Node*>(base_ + after);
          if (node2->stamp != kEmptyNode) break;
          node->nu += node2->nu;
          // A unit count of 0 marks a block as absorbed. It may still sit in a list or in the
          // chain, and both loops pass over it by this mark.
          node2->nu = 0;
        }
      }
      next = node->next;
    }
  }
  *link = 0;

  // Back into the free lists.
  while (head != 0) {
    uint32_t n = head;
    Node* node = reinterpret_cast<Node*>(base_ + n);
    // Read before the block is filed again, since InsertNode overwrites the link.
    head = node->next;
    uint32_t nu = node->nu;
    if (nu == 0) continue;
    // The last class holds 128 units, so longer runs are cut up: 300 units become two blocks of
    // 128 and a rest of 44.
    for (; nu > 128; nu -= 128, n += U2B(128)) InsertNode(n, kUnitClasses - 1);
    uint32_t i = U2I(nu);
    if (I2U(i) != nu) {
      uint32_t k = I2U(--i);
      InsertNode(n + U2B(k), nu - k - 1);
    }
    InsertNode(n, i);
  }
}

// Called when the class's own list and, for contexts, the gap between loUnit_ and hiUnit_ have
// nothing to give. It splits the next larger free block, or failing that lowers unitsStart_ into
// the gap above the text. A result of 0 means out of memory, which callers answer with
// RestoreModel.
uint32_t ModelI::AllocUnitsRare(uint32_t index) {
  if (glueCount_ == 0) {
    GlueFreeBlocks();
    if (freeList_[index] != 0) return RemoveNode(index);
  }
  uint32_t i = index;
  do {
    if (++i == kUnitClasses) {
      uint32_t bytes = U2B(I2U(index));
      // Counts down the blocks taken from the text gap. At zero the next call merges the free
      // blocks before it searches.
      --glueCount_;
      if (unitsStart_ - text_ > bytes) {
        unitsStart_ -= bytes;
        return unitsStart_;
      }
      return 0;
    }
  } while (freeList_[i] == 0);
  uint32_t p = RemoveNode(i);
  SplitBlock(p, i, index);
  return p;
}

// State arrays are taken upward from loUnit_ while contexts are taken downward from hiUnit_, and
// the two meet in the middle. Free blocks of the exact class are used up first.
uint32_t ModelI::AllocUnits(uint32_t index) {
  if (freeList_[index] != 0) return RemoveNode(index);
  uint32_t bytes = U2B(I2U(index));
  if (bytes <= hiUnit_ - loUnit_) {
    uint32_t p = loUnit_;
    loUnit_ += bytes;
    return p;
  }
  return AllocUnitsRare(index);
}

// Prefers to move the data into a free block of the smaller class, which leaves the old block
// whole; otherwise the tail is split off in place. The caller must store the returned offset, as
// the array may have moved.
uint32_t ModelI::ShrinkUnits(uint32_t old, uint32_t oldUnits, uint32_t newUnits) {
  uint32_t i0 = U2I(oldUnits), i1 = U2I(newUnits);
  if (i0 == i1) return old;
  if (freeList_[i1] != 0) {
    uint32_t p = RemoveNode(i1);
    memmove(base_ + p, base_ + old, U2B(newUnits));
    InsertNode(old, i0);
    return p;
  }
  SplitBlock(old, i0, i1);
  return old;
}

void ModelI::FreeUnits(uint32_t ptr, uint32_t units) { InsertNode(ptr, U2I(units)); }

// A unit lying right at unitsStart_ goes back to the text gap instead of a free list. It is
// stamped all the same, so that a test of its flags for 0xFF still shows it as freed.
void ModelI::SpecialFreeUnit(uint32_t ptr) {
  if (ptr != unitsStart_) {
    InsertNode(ptr, 0);
  } else {
    reinterpret_cast<Node*>(base_ + ptr)->stamp = kEmptyNode;
    unitsStart_ += kUnitSize;
  }
}

uint32_t ModelI::MoveUnitsUp(uint32_t old, uint32_t units) {
  uint32_t index = U2I(units);
  // Moves only blocks close to the text area, and only to a higher address. An empty list reads as
  // 0, so the second comparison also covers the case where there is no block to move to.
  if (old > unitsStart_ + 16 * 1024 || old > freeList_[index]) return old;
  uint32_t p = RemoveNode(index);
  memmove(base_ + p, base_ + old, U2B(units));
  if (old != unitsStart_) {
    InsertNode(old, index);
  } else {
    unitsStart_ += U2B(I2U(index));
  }
  return p;
}

// Gives the run of free blocks that begins at unitsStart_ to the text area. The first pass clears
// their stamps and counts them by class; the second unlinks the cleared blocks and stops in each
// class once its count is used up.
void ModelI::ExpandTextArea() {
  uint32_t count[kUnitClasses] = {};
  if (loUnit_ != hiUnit_) reinterpret_cast<Node*>(base_ + loUnit_)->stamp = 0;
  reinterpret_cast<Node*>(base_ + end_)->stamp = 0;
  {
    uint32_t n = unitsStart_;
    for (;;) {
      Node* node = reinterpret_cast<Node*>(base_ + n);
      if (node->stamp != kEmptyNode || node->nu == 0 || node->nu > 128) break;
      node->stamp = 0;
      ++count[U2I(node->nu)];
      n += U2B(node->nu);
      if (n > end_) break;
    }
    unitsStart_ = n;
  }
  // Drop the blocks now part of the text area from their lists.
  for (uint32_t i = 0; i < kUnitClasses; ++i) {
    uint32_t* next = &freeList_[i];
    while (count[i] != 0 && *next != 0) {
      Node* node = reinterpret_cast<Node*>(base_ + *next);
      while (node->stamp == 0) {
        *next = node->next;
        --stamps_[i];
        if (--count[i] == 0 || *next == 0) break;
        node = reinterpret_cast<Node*>(base_ + *next);
      }
      if (count[i] == 0 || *next == 0) break;
      next = &node->next;
    }
  }
}

// Subtracts from the arena size the gap between loUnit_ and hiUnit_, the gap above the text, and
// the free blocks of each class.
uint32_t ModelI::UsedMemory() const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < kUnitClasses; ++i) v += stamps_[i] * I2U(i);
  return size_ - (hiUnit_ - loUnit_) - (unitsStart_ - text_) - U2B(v);
}

// ---- model ------------------------------------------------------------------

void ModelI::RestartModel() {
  memset(freeList_, 0, sizeof freeList_);
  memset(stamps_, 0, sizeof stamps_);
  text_ = alignOffset_;
  hiUnit_ = text_ + size_;
  // About seven eighths go to units and the rest to text. A size of 1,048,576 gives 131072 / 12 =
  // 10922, times 7 times 12 = 917,448 bytes of units, and leaves 131,128 for text.
  loUnit_ = unitsStart_ = hiUnit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
  glueCount_ = 0;

  orderFall_ = maxOrder_;
  // Starts below zero, at -7 for order 6 and at -13 from order 12 upward. The sign later selects
  // one half of the binary probability table.
  runLength_ = initRunLength_ = -int32_t(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  prevSuccess_ = 0;

  hiUnit_ -= kUnitSize;
  minContext_ = maxContext_ = Ctx(hiUnit_);
  minContext_->suffix = 0;
  // The root holds all 256 symbols with frequency 1, and the one extra in summFreq is the escape's
  // share. Its suffix of 0 ends each walk towards shorter contexts.
  minContext_->numStats = 255;
  minContext_->flags = 0;
  minContext_->summFreq = 256 + 1;
  foundState_ = reinterpret_cast<State*>(base_ + loUnit_);
  minContext_->stats = loUnit_;
  loUnit_ += U2B(256 / 2);
  for (uint32_t i = 0; i < 256; ++i) {
    State* s = &foundState_[i];
    s->symbol = uint8_t(i);
    s->freq = 1;
    SetSuccessor(s, 0);
  }

  // Row m is seeded from the first index past its class, so a higher frequency starts with a
  // smaller escape share: row 0 divides by 2, row 1 by 3. The 8 starting values repeat across the
  // 64 columns.
  for (uint32_t i = 0, m = 0; m < 25; ++m) {
    while (kI.ns2Index[i] == m) ++i;
    for (uint32_t k = 0; k < 8; ++k) {
      const uint16_t val = uint16_t(kBinScale - kInitBinEsc[k] / (i + 1));
      for (uint32_t r = 0; r < 64; r += 8) binSumm_[m][k + r] = val;
    }
  }
  for (uint32_t i = 0, m = 0; m < 24; ++m) {
    while (kI.ns2Index[i + 3] == m + 3) ++i;
    for (uint32_t k = 0; k < 32; ++k) {
      See* s = &see_[m][k];
      s->shift = kPeriodBits - 4;
      // The sum is kept scaled by shift, so MakeEscFreq first reads back 2 * i + 5: row 0 stops at
      // i = 1 and yields 7, row 3 stops at i = 5 and yields 15.
      s->summ = uint16_t((2 * i + 5) << s->shift);
      s->count = 7;
    }
  }
}

void ModelI::Init(uint32_t maxOrder, uint32_t restoreMethod) {
  if (maxOrder < kMinOrder) maxOrder = kMinOrder;
  if (maxOrder > kMaxOrder) maxOrder = kMaxOrder;
  maxOrder_ = maxOrder;
  restoreMethod_ = restoreMethod;
  broken_ = false;
  RestartModel();
  // A shift of kPeriodBits exempts this entry from the adjustment in DecodeSymbol, which requires
  // a smaller one.
  dummySee_.shift = kPeriodBits;
  dummySee_.summ = 0;
  dummySee_.count = 64;
}

// Fits the array to the current numStats and, with scale 1, halves the frequencies rounding up, so
// 5 becomes 3 and 1 stays 1. The escape share is what remains of summFreq after the old
// frequencies are taken off, and it is scaled the same way. Needs at least two states, since the
// loop runs before it tests.
void ModelI::Refresh(Context* c, uint32_t oldUnits, uint32_t scale) {
  uint32_t i = c->numStats;
  c->stats = ShrinkUnits(c->stats, oldUnits, (i + 2) >> 1);
  State* s = Stats(c);
  uint32_t flags = (c->flags & (0x10 + 0x04 * scale)) + 0x08 * (s->symbol >= 0x40);
  uint32_t escFreq = c->summFreq - s->freq;
  uint32_t sumFreq = (s->freq = uint8_t((s->freq + scale) >> scale));
  do {
    escFreq -= (++s)->freq;
    sumFreq += (s->freq = uint8_t((s->freq + scale) >> scale));
    flags |= 0x08 * (s->symbol >= 0x40);
  } while (--i);
  c->summFreq = uint16_t(sumFreq + ((escFreq + scale) >> scale));
  c->flags = uint8_t(flags);
}

// Prunes the tree below c and returns its offset, or 0 if c itself was freed, which the caller
// stores as the new successor. Recursion stops at maxOrder_. Successors into the text are dropped,
// because the text is being discarded.
uint32_t ModelI::CutOff(Context* c, uint32_t order) {
  if (c->numStats == 0) {
    State* s = OneState(c);
    if (Successor(s) >= unitsStart_) {
      if (order < maxOrder_) {
        SetSuccessor(s, CutOff(Ctx(Successor(s)), order + 1));
      } else {
        SetSuccessor(s, 0);
      }
      // A single-state context survives if its successor does, or at depth 9 or less. One whose
      // successor pointed into the text is freed at any depth.
      if (Successor(s) || order <= 9) return Ref(c);
    }
    SpecialFreeUnit(Ref(c));
    return 0;
  }

  const uint32_t units = (uint32_t(c->numStats) + 2) >> 1;
  c->stats = MoveUnitsUp(c->stats, units);
  int i = c->numStats;
  // Walks from the last state to the first. A state with no context behind it is swapped to the
  // end of the kept range, so i finishes as the number of kept states minus one, or -1 if none is
  // left.
  for (State* s = Stats(c) + i; s >= Stats(c); --s) {
    if (Successor(s) < unitsStart_) {
      State* s2 = Stats(c) + (i--);
      SetSuccessor(s, 0);
      SwapStates(s, s2);
    } else if (order < maxOrder_) {
      SetSuccessor(s, CutOff(Ctx(Successor(s)), order + 1));
    } else {
      SetSuccessor(s, 0);
    }
  }
  // At order 0 the states are kept even when their successors are cleared, so the root still holds
  // its symbols.
  if (i != c->numStats && order) {
    c->numStats = uint8_t(i);
    State* s = Stats(c);
    if (i < 0) {
      FreeUnits(c->stats, units);
      SpecialFreeUnit(Ref(c));
      return 0;
    }
    if (i == 0) {
      c->flags = uint8_t((c->flags & 0x10) + 0x08 * (s->symbol >= 0x40));
      *OneState(c) = *s;
      FreeUnits(Ref(s), units);
      // Brings an array frequency down to the scale of a lone state: 40 becomes (40 + 11) >> 3 =
      // 6.
      OneState(c)->freq = uint8_t((uint32_t(OneState(c)->freq) + 11) >> 3);
    } else {
      Refresh(c, units, c->summFreq > 16 * uint32_t(i));
    }
  }
  return Ref(c);
}

// Removes single-state contexts that lead nowhere and whose suffix is single-state or gone as
// well. Children are handled before their parent, so a parent sees whether its successor survived.
uint32_t ModelI::RemoveBinContexts(Context* c, uint32_t order) {
  if (c->numStats == 0) {
    State* s = OneState(c);
    if (Successor(s) >= unitsStart_ && order < maxOrder_) {
      SetSuccessor(s, RemoveBinContexts(Ctx(Successor(s)), order + 1));
    } else {
      SetSuccessor(s, 0);
    }
    // A suffix may be gone already (several successors share a context):
    // its stamp then reads 0xFF in the flags.
    Context* suffix = Ctx(c->suffix);
    if (!Successor(s) && (suffix->numStats == 0 || suffix->flags == 0xFF)) {
      FreeUnits(Ref(c), 1);
      return 0;
    }
    return Ref(c);
  }
  for (State* s = Stats(c) + c->numStats; s >= Stats(c); --s) {
    if (Successor(s) >= unitsStart_ && order < maxOrder_) {
      SetSuccessor(s, RemoveBinContexts(Ctx(Successor(s)), order + 1));
    } else {
      SetSuccessor(s, 0);
    }
  }
  return Ref(c);
}

// Recovers when memory runs out in the middle of an update. Contexts from maxContext_ down to c1
// already received the new symbol and lose it again; those from c1 down to minContext_ did not,
// and have their frequencies aged. The text area then starts over, and the restore method decides
// between freezing, restarting and pruning.
void ModelI::RestoreModel(Context* c1, uint32_t fSuccessor) {
  text_ = alignOffset_;
  Context* c = maxContext_;
  for (; c != c1; c = Ctx(c->suffix)) {
    if (--(c->numStats) == 0) {
      State* s = Stats(c);
      c->flags = uint8_t((c->flags & 0x10) + 0x08 * (s->symbol >= 0x40));
      *OneState(c) = *s;
      SpecialFreeUnit(Ref(s));
      OneState(c)->freq = uint8_t((uint32_t(OneState(c)->freq) + 11) >> 3);
    } else {
      // numStats has already been lowered, so the array's old size in units is (numStats + 3) >> 1
      // rather than the usual + 2.
      Refresh(c, (uint32_t(c->numStats) + 3) >> 1, 0);
    }
  }
  for (; c != minContext_; c = Ctx(c->suffix)) {
    if (c->numStats == 0) {
      OneState(c)->freq = uint8_t(OneState(c)->freq - (OneState(c)->freq >> 1));
    } else if ((c->summFreq = uint16_t(c->summFreq + 4)) > 128 + 4 * uint32_t(c->numStats)) {
      Refresh(c, (uint32_t(c->numStats) + 2) >> 1, 1);
    }
  }

  if (restoreMethod_ > kFreeze) {
    // Frozen: the model keeps its contexts and stops growing.
    if (!ValidContext(fSuccessor)) {
      broken_ = true;
      return;
    }
    maxContext_ = Ctx(fSuccessor);
    glueCount_ += !(stamps_[1] & 1);
  } else if (restoreMethod_ == kFreeze) {
    while (maxContext_->suffix) maxContext_ = Ctx(maxContext_->suffix);
    RemoveBinContexts(maxContext_, 0);
    // Moves past kFreeze, so pruning happens once and later calls take the frozen branch above.
    ++restoreMethod_;
    glueCount_ = 0;
    orderFall_ = maxOrder_;
  } else if (restoreMethod_ == kRestart || UsedMemory() < (size_ >> 1)) {
    RestartModel();
  } else {
    while (maxContext_->suffix) maxContext_ = Ctx(maxContext_->suffix);
    do {
      CutOff(maxContext_, 0);
      // Pruning frees units just above the text area, and this joins them to it. The passes repeat
      // until at most three quarters of the arena is in use.
      ExpandTextArea();
    } while (UsedMemory() > 3 * (size_ >> 2));
    glueCount_ = 0;
    orderFall_ = maxOrder_;
  }
}

// Builds the contexts that so far exist only as a text position. Walking the suffixes, it gathers
// the states that share the found state's successor, then creates one context for each, shortest
// first. With skip the found state is left for the caller to link; s1, if given, is the symbol's
// state in the first suffix and saves a search. A null result means out of memory unless broken_
// is set, so callers test broken_ first.
ModelI::Context* ModelI::CreateSuccessors(bool skip, State* s1, Context* c) {
  const uint32_t upBranch = Successor(foundState_);
  // The symbol after this one in the text: read once the suffixes are
  // walked (a damaged branch may point anywhere: a prefetch never faults).
  __builtin_prefetch(base_ + upBranch);
  State* ps[kMaxOrder + 1];
  uint32_t numPs = 0;
  if (!skip) ps[numPs++] = foundState_;

  while (c->suffix) {
    c = Ctx(c->suffix);
    // The next suffix's line is on its way while this one is searched.
    __builtin_prefetch(base_ + c->suffix);
    State* s;
    if (s1) {
      s = s1;
      s1 = nullptr;
    } else if (c->numStats != 0) {
      s = Stats(c);
      State* last = s + c->numStats;
      while (s->symbol != foundState_->symbol) {
        if (s == last) {
          broken_ = true;
          return nullptr;
        }
        ++s;
      }
      if (s->freq < kMaxFreq - 9) {
        ++s->freq;
        ++c->summFreq;
      }
    } else {
      s = OneState(c);
      s->freq = uint8_t(s->freq + ((!Ctx(c->suffix)->numStats) & (s->freq < 24)));
    }
    const uint32_t successor = Successor(s);
    // A different successor means the context for this shorter order already exists, and the new
    // ones hang from it.
    if (successor != upBranch) {
      c = Ctx(successor);
      if (numPs == 0) return c;
      break;
    }
    if (numPs > kMaxOrder) {
      broken_ = true;
      return nullptr;
    }
    ps[numPs++] = s;
  }

  if (upBranch >= end_) {
    broken_ = true;
    return nullptr;
  }
  State up;
  // Each new context holds one state: the symbol that followed in the text, pointing at the text
  // position after it.
  up.symbol = base_[upBranch];
  SetSuccessor(&up, upBranch + 1);
  const uint8_t flags = uint8_t(0x10 * (foundState_->symbol >= 0x40) + 0x08 * (up.symbol >= 0x40));
  if (c->numStats == 0) {
    up.freq = OneState(c)->freq;
  } else {
    State* s = Stats(c);
    State* last = s + c->numStats;
    while (s->symbol != up.symbol) {
      if (s == last) {
        broken_ = true;
        return nullptr;
      }
      ++s;
    }
    const uint32_t cf = s->freq - 1u;
    // Estimates the starting frequency from the symbol's share in the shorter context. With freq
    // 10, summFreq 20 and numStats 3, cf is 9 and s0 is 8, so add is (9 + 16 - 3) / 8 = 2 and the
    // new state starts at 3.
    const uint32_t s0 = c->summFreq - c->numStats - cf;
    uint32_t add;
    if (2 * cf <= s0) {
      add = 5 * cf > s0;
    } else {
      add = s0 ? (cf + 2 * s0 - 3) / s0 : 0;
    }
    up.freq = uint8_t(1 + add);
  }

  do {
    uint32_t c1;
    if (hiUnit_ != loUnit_) {
      c1 = (hiUnit_ -= kUnitSize);
    } else if (freeList_[0] != 0) {
      c1 = RemoveNode(0);
    } else {
      c1 = AllocUnitsRare(0);
      if (!c1) return nullptr;
    }
    Context* nc = Ctx(c1);
    nc->numStats = 0;
    nc->flags = flags;
    *OneState(nc) = up;
    nc->suffix = Ref(c);
    // The last state gathered belongs to the shortest context, so popping from the end lets each
    // new context serve as the suffix of the next longer one.
    SetSuccessor(ps[--numPs], c1);
    c = nc;
  } while (numPs != 0);
  return c;
}

// Used when the found state has no successor yet. That state and those met along the suffixes are
// pointed at the current text position, until a suffix state with a successor turns up or the root
// is reached; each step adds one to orderFall_. Null without broken_ set means out of memory.
ModelI::Context* ModelI::ReduceOrder(State* s1, Context* c) {
  State* s = nullptr;
  Context* const c1 = c;
  const uint32_t upBranch = text_;
  State* ps[kMaxOrder + 1];
  uint32_t numPs = 0;
  ps[numPs++] = foundState_;
  SetSuccessor(foundState_, upBranch);
  ++orderFall_;

  for (;;) {
    if (s1) {
      c = Ctx(c->suffix);
      s = s1;
      s1 = nullptr;
    } else {
      if (!c->suffix) {
        if (restoreMethod_ > kFreeze) {
          // A frozen model stores no text positions, so the gathered states are linked straight to
          // the context that was reached.
          do {
            SetSuccessor(ps[--numPs], Ref(c));
          } while (numPs);
          text_ = alignOffset_ + 1;
          orderFall_ = 1;
        }
        return c;
      }
      c = Ctx(c->suffix);
      if (c->numStats) {
        s = Stats(c);
        State* last = s + c->numStats;
        while (s->symbol != foundState_->symbol) {
          if (s == last) {
            broken_ = true;
            return nullptr;
          }
          ++s;
        }
        if (s->freq < kMaxFreq - 9) {
          s->freq = uint8_t(s->freq + 2);
          c->summFreq = uint16_t(c->summFreq + 2);
        }
      } else {
        s = OneState(c);
        s->freq = uint8_t(s->freq + (s->freq < 32));
      }
    }
    if (Successor(s)) break;
    if (numPs > kMaxOrder) {
      broken_ = true;
      return nullptr;
    }
    ps[numPs++] = s;
    SetSuccessor(s, upBranch);
    ++orderFall_;
  }

  if (restoreMethod_ > kFreeze) {
    c = Ctx(Successor(s));
    do {
      SetSuccessor(ps[--numPs], Ref(c));
    } while (numPs);
    text_ = alignOffset_ + 1;
    orderFall_ = 1;
    return c;
  }
  // The successor is still a text position, so its contexts are built now. CreateSuccessors works
  // from foundState_, which is therefore swapped for s and put back afterwards.
  if (Successor(s) <= upBranch) {
    State* s2 = foundState_;
    foundState_ = s;
    Context* successor = CreateSuccessors(false, nullptr, c);
    SetSuccessor(s, successor ? Ref(successor) : 0);
    foundState_ = s2;
  }
  // Just one order was lost, so the found state can share the successor of s, and the byte
  // UpdateModel appended to the text is taken back.
  if (orderFall_ == 1 && c1 == maxContext_) {
    SetSuccessor(foundState_, Successor(s));
    --text_;
  }
  if (Successor(s) == 0) return nullptr;
  return Ctx(Successor(s));
}

// Grows the model after a symbol. It raises the symbol's frequency in the suffix, makes sure the
// successor is a real context, and then adds the symbol to each context from maxContext_ down to
// minContext_, where it was missing. Running out of memory at any step leads to RestoreModel and
// an early return.
void ModelI::UpdateModel() {
  uint32_t fSuccessor = Successor(foundState_);
  const uint32_t fFreq = foundState_->freq;
  const uint8_t fSymbol = foundState_->symbol;
  State* s = nullptr;

  if (fFreq < kMaxFreq / 4 && minContext_->suffix != 0) {
    Context* c = Ctx(minContext_->suffix);
    if (c->numStats == 0) {
      s = OneState(c);
      if (s->freq < 32) ++s->freq;
    } else {
      s = Stats(c);
      State* last = s + c->numStats;
      if (s->symbol != fSymbol) {
        do {
          if (s == last) {
            broken_ = true;
            return;
          }
          ++s;
        } while (s->symbol != fSymbol);
        // Moving the state one place forward keeps the array roughly sorted by frequency; s
        // follows it because it is passed on as s1 below.
        if (s[0].freq >= s[-1].freq) {
          SwapStates(&s[0], &s[-1]);
          --s;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = uint8_t(s->freq + 2);
        c->summFreq = uint16_t(c->summFreq + 2);
      }
    }
  }

  Context* c = maxContext_;
  if (orderFall_ == 0 && fSuccessor) {
    Context* cs = CreateSuccessors(true, s, minContext_);
    if (broken_) return;
    if (!cs) {
      SetSuccessor(foundState_, 0);
      RestoreModel(c, fSuccessor);
    } else {
      SetSuccessor(foundState_, Ref(cs));
      maxContext_ = cs;
    }
    return;
  }

  base_[text_++] = fSymbol;
  // New states point just past the appended symbol, a text position that CreateSuccessors can
  // later turn into a context.
  uint32_t successor = text_;
  if (text_ >= unitsStart_) {
    RestoreModel(c, fSuccessor);
    return;
  }

  if (!fSuccessor) {
    Context* cs = ReduceOrder(s, minContext_);
    if (broken_) return;
    if (!cs) {
      RestoreModel(c, 0);
      return;
    }
    fSuccessor = Ref(cs);
  } else if (fSuccessor < unitsStart_) {
    Context* cs = CreateSuccessors(false, s, minContext_);
    if (broken_) return;
    if (!cs) {
      RestoreModel(c, 0);
      return;
    }
    fSuccessor = Ref(cs);
  }

  // When the lost orders are made up, the new states can point at the real context at once, and
  // the text byte is not needed if any context is about to gain the symbol.
  if (--orderFall_ == 0) {
    successor = fSuccessor;
    text_ -= (maxContext_ != minContext_);
  } else if (restoreMethod_ > kFreeze) {
    successor = fSuccessor;
    text_ = alignOffset_;
    orderFall_ = 0;
  }

  const uint32_t ns = minContext_->numStats;
  const uint32_t s0 = minContext_->summFreq - ns - fFreq;
  const uint8_t flag = uint8_t(0x08 * (fSymbol >= 0x40));

  for (; c != minContext_; c = Ctx(c->suffix)) {
    if (!ValidContext(Ref(c))) {
      broken_ = true;
      return;
    }
    const uint32_t ns1 = c->numStats;
    if (ns1 != 0) {
      // An odd numStats means an even number of states, so the block is full: with ns1 = 3, four
      // states fill two units and the fifth needs a third. If both sizes fall in the same class,
      // the block already has the room.
      if ((ns1 & 1) != 0) {
        // One more unit for the new state.
        const uint32_t oldNU = (ns1 + 1) >> 1;
        const uint32_t i = U2I(oldNU);
        if (i != U2I(oldNU + 1)) {
          const uint32_t p = AllocUnits(i + 1);
          if (!p) {
            RestoreModel(c, fSuccessor);
            return;
          }
          memmove(base_ + p, base_ + c->stats, U2B(oldNU));
          InsertNode(c->stats, i);
          c->stats = p;
        }
      }
      c->summFreq = uint16_t(c->summFreq + (3 * ns1 + 1 < ns));
    } else {
      // A lone state moves out into an array of its own. It is copied before stats is set, as the
      // two overlap in the context.
      const uint32_t p = AllocUnits(0);
      if (!p) {
        RestoreModel(c, fSuccessor);
        return;
      }
      State* s2 = reinterpret_cast<State*>(base_ + p);
      *s2 = *OneState(c);
      c->stats = p;
      if (s2->freq < kMaxFreq / 4 - 1) {
        s2->freq = uint8_t(s2->freq << 1);
      } else {
        s2->freq = kMaxFreq - 4;
      }
      c->summFreq = uint16_t(s2->freq + initEsc_ + (ns > 2));
    }
    // Picks the new state's frequency from the symbol's share in minContext_. With fFreq 1, s0 10
    // and summFreq 10, cf is 32 and sf 20; 32 is under 120, so the result is 1 + 1 + 0 = 2. With
    // fFreq 5, cf is 160, and the other branch gives 4.
    uint32_t cf = 2 * fFreq * (uint32_t(c->summFreq) + 6);
    const uint32_t sf = s0 + c->summFreq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summFreq = uint16_t(c->summFreq + 4);
    } else {
      cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
      c->summFreq = uint16_t(c->summFreq + cf);
    }
    State* s2 = Stats(c) + ns1 + 1;
    SetSuccessor(s2, successor);
    s2->symbol = fSymbol;
    s2->freq = uint8_t(cf);
    c->flags |= flag;
    c->numStats = uint8_t(ns1 + 1);
  }
  if (!ValidContext(fSuccessor)) {
    broken_ = true;
    return;
  }
  maxContext_ = minContext_ = Ctx(fSuccessor);
}

// Halves the frequencies of minContext_ so that they stay within a byte. The found state moves to
// the front first, and the others are sorted in as they are halved. foundState_ is set again at
// the end, because the state has moved and the array may have too.
void ModelI::Rescale() {
  Context* mc = minContext_;
  State* stats = Stats(mc);
  State* s = foundState_;
  if (s != stats) {
    State t = *s;
    do {
      s[0] = s[-1];
    } while (--s != stats);
    *s = t;
  }
  uint32_t escFreq = mc->summFreq - s->freq;
  s->freq = uint8_t(s->freq + 4);
  // With adder 1 a frequency of 1 stays 1; with 0 it drops to 0, and the state is removed below.
  const uint32_t adder = orderFall_ != 0 || restoreMethod_ > kFreeze;
  s->freq = uint8_t((s->freq + adder) >> 1);
  uint32_t sumFreq = s->freq;
  uint32_t i = mc->numStats;
  do {
    escFreq -= (++s)->freq;
    s->freq = uint8_t((s->freq + adder) >> 1);
    sumFreq += s->freq;
    if (s[0].freq > s[-1].freq) {
      State* s1 = s;
      State t = *s1;
      do {
        s1[0] = s1[-1];
      } while (--s1 != stats && t.freq > s1[-1].freq);
      *s1 = t;
    }
  } while (--i);

  // The sort has put the zero frequencies last. The backward count ends at the front state at the
  // latest, since it was raised by 4 before halving. The number of dropped states is added to the
  // escape share.
  if (s->freq == 0) {
    const uint32_t numStats = mc->numStats;
    do {
      ++i;
    } while ((--s)->freq == 0);
    escFreq += i;
    mc->numStats = uint8_t(mc->numStats - i);
    if (mc->numStats == 0) {
      // Copied out first: freeing the array writes a stamp over its first state.
      State t = *stats;
      t.freq = uint8_t((2 * t.freq + escFreq - 1) / escFreq);
      if (t.freq > kMaxFreq / 3) t.freq = kMaxFreq / 3;
      InsertNode(Ref(stats), U2I((numStats + 2) >> 1));
      mc->flags = uint8_t((mc->flags & 0x10) + 0x08 * (t.symbol >= 0x40));
      *(foundState_ = OneState(mc)) = t;
      return;
    }
    const uint32_t n0 = (numStats + 2) >> 1, n1 = (uint32_t(mc->numStats) + 2) >> 1;
    if (n0 != n1) mc->stats = ShrinkUnits(Ref(stats), n0, n1);
    mc->flags &= ~0x08;
    s = Stats(mc);
    mc->flags |= 0x08 * (s->symbol >= 0x40);
    i = mc->numStats;
    do {
      mc->flags |= 0x08 * ((++s)->symbol >= 0x40);
    } while (--i);
  }
  mc->summFreq = uint16_t(sumFreq + escFreq - (escFreq >> 1));
  mc->flags |= 0x04;
  foundState_ = Stats(mc);
}

// Returns the adaptive escape estimate for a context with some symbols masked. A row is chosen by
// numStats (4 gives ns2Index[6] - 3 = 3) and one of 32 columns by two comparisons and the flags.
// The mean is taken out of the sum here, and DecodeSymbol adds the observed total back if the
// escape happens. A full context has a fixed escape of 1.
ModelI::See* ModelI::MakeEscFreq(uint32_t numMasked, uint32_t* escFreq) {
  Context* mc = minContext_;
  if (mc->numStats == 0xFF) {
    *escFreq = 1;
    return &dummySee_;
  }
  const uint32_t ns = mc->numStats;
  See* see = &see_[kI.ns2Index[ns + 2] - 3]
                  [(mc->summFreq > 11 * (ns + 1)) + 2 * (2 * ns < uint32_t(Ctx(mc->suffix)->numStats) + numMasked) +
                   (mc->flags & 0x1C)];
  const uint32_t r = see->summ >> see->shift;
  see->summ = uint16_t(see->summ - r);
  *escFreq = r + (r == 0);
  return see;
}

// If no order was lost and the successor is already a context, decoding moves straight to it;
// otherwise the model is updated first.
void ModelI::NextContext() {
  const uint32_t c = Successor(foundState_);
  if (orderFall_ == 0 && c >= unitsStart_ && c <= end_ - kUnitSize) {
    minContext_ = maxContext_ = Ctx(c);
  } else {
    UpdateModel();
    minContext_ = maxContext_;
  }
}

// For a symbol found past the first state, so s[-1] exists. The limit is tested only after a swap,
// as a state that stays behind its neighbour is no larger than it.
void ModelI::Update1() {
  State* s = foundState_;
  s->freq = uint8_t(s->freq + 4);
  minContext_->summFreq = uint16_t(minContext_->summFreq + 4);
  if (s[0].freq > s[-1].freq) {
    SwapStates(&s[0], &s[-1]);
    foundState_ = --s;
    if (s->freq > kMaxFreq) Rescale();
  }
  NextContext();
}

void ModelI::Update1First() {
  // Tests whether the symbol held at least half of the total, before either number is raised.
  prevSuccess_ = 2 * uint32_t(foundState_->freq) >= minContext_->summFreq;
  runLength_ += int32_t(prevSuccess_);
  minContext_->summFreq = uint16_t(minContext_->summFreq + 4);
  if ((foundState_->freq = uint8_t(foundState_->freq + 4)) > kMaxFreq) Rescale();
  NextContext();
}

void ModelI::UpdateBin() {
  // Stops at 196, whose index 195 is the first in row 24, the last row of binSumm_.
  foundState_->freq = uint8_t(foundState_->freq + (foundState_->freq < 196));
  prevSuccess_ = 1;
  ++runLength_;
  NextContext();
}

// For a symbol found after an escape. The run starts over, and the model is updated without the
// shortcut of NextContext, since the skipped contexts still lack the symbol.
void ModelI::Update2() {
  minContext_->summFreq = uint16_t(minContext_->summFreq + 4);
  if ((foundState_->freq = uint8_t(foundState_->freq + 4)) > kMaxFreq) Rescale();
  runLength_ = initRunLength_;
  UpdateModel();
  minContext_ = maxContext_;
}

// ---- range decoder ------------------------------------------------------------

uint32_t ModelI::ReadByte() {
  if (cur_ == lim_) {
    size_t n = 0;
    const uint8_t* p = nullptr;
    while (in_ && in_->NextPiece(&p, &n)) {
      if (n) break;
    }
    if (n == 0) {
      overrun_ = true;
      return 0;
    }
    cur_ = p;
    lim_ = p + n;
  }
  return *cur_++;
}

// Loads the first four bytes, highest first. The model is left alone, so a new input can continue
// with what has been learned.
void ModelI::StartDecoder(ByteSource* in) {
  in_ = in;
  cur_ = lim_ = nullptr;
  overrun_ = false;
  low_ = 0;
  range_ = 0xFFFFFFFFu;
  code_ = 0;
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | ReadByte();
}

// Shifts in bytes while the top byte of low_ is settled. If it is not settled but the range has
// become too small, the range is cut at the next 32 KiB boundary: low_ 0x12FFFF00 with range_
// 0x1000 becomes range_ 0x100, which ends exactly at 0x13000000. Each turn reads a byte, so
// stopping on overrun_ bounds the loop.
void ModelI::Normalize() {
  for (;;) {
    if ((low_ ^ (low_ + range_)) >= kTop) {
      if (range_ >= kBot) break;
      range_ = (0u - low_) & (kBot - 1);
    }
    code_ = (code_ << 8) | ReadByte();
    range_ <<= 8;
    low_ <<= 8;
    if (overrun_) break;
  }
}

// Leaves range_ as the width of one count, which Decode then multiplies up. A range that falls to
// 0 yields total, a value callers reject as out of bounds. total must not be 0.
uint32_t ModelI::Threshold(uint32_t total) {
  range_ /= total;
  return range_ ? code_ / range_ : total;
}

// Inlined: most symbols leave the range wide enough that no byte is read.
inline __attribute__((always_inline)) void ModelI::Decode(uint32_t start, uint32_t size) {
  // code_ is held relative to low_, so the interval's start is added to one and subtracted from
  // the other.
  start *= range_;
  low_ += start;
  code_ -= start;
  range_ *= size;
  if ((low_ ^ (low_ + range_)) < kTop || range_ < kBot) Normalize();
}

// ---- symbols ------------------------------------------------------------------

// On an escape the suffix's symbols are walked next (its line is read or on
// its way): their first lines are fetched while the escape is finished.
void ModelI::PrefetchStats(const Context* c) const {
  if (c->numStats == 0) return;
  const uint8_t* stats = base_ + c->stats;
  __builtin_prefetch(stats);
  if (c->numStats > 10) __builtin_prefetch(stats + 64);
}

// Returns a symbol from 0 to 255, kEndMark when the root itself escapes, or kCorrupt. Offsets and
// counts are checked before use, as damaged input can lead the model anywhere.
int ModelI::DecodeSymbol() {
  if (broken_ || !base_ || overrun_ || !ValidContext(Ref(minContext_))) return kCorrupt;
  Context* mc = minContext_;
  // The suffix is read next on a binary context, on an escape and when the
  // model grows: its line is fetched while this context is decoded.
  __builtin_prefetch(base_ + mc->suffix);
  if (mc->numStats != 0) {
    if (!ValidStats(mc) || mc->summFreq == 0) return kCorrupt;
    State* s = Stats(mc);
    const uint32_t scale = mc->summFreq;
    const uint32_t count = Threshold(scale);
    uint32_t hiCnt = s->freq;
    if (count < hiCnt) {
      __builtin_prefetch(base_ + Successor(s));
      Decode(0, s->freq);
      foundState_ = s;
      // Saved before the update, which may swap, rescale or move the states.
      const int symbol = s->symbol;
      Update1First();
      return broken_ ? kCorrupt : symbol;
    }
    prevSuccess_ = 0;
    uint32_t i = mc->numStats;
    do {
      if ((hiCnt += (++s)->freq) > count) {
        __builtin_prefetch(base_ + Successor(s));
        Decode(hiCnt - s->freq, s->freq);
        foundState_ = s;
        const int symbol = s->symbol;
        Update1();
        return broken_ ? kCorrupt : symbol;
      }
    } while (--i);
    if (count >= scale) return kCorrupt;
    Decode(hiCnt, scale - hiCnt);
    if (mc->suffix <= end_ - kUnitSize) PrefetchStats(Ctx(mc->suffix));
    // A mask byte is 0xFF for a symbol still possible and 0 for one already ruled out. Escaping
    // from this context rules out the symbols it holds.
    memset(charMask_, 0xFF, sizeof charMask_);
    charMask_[s->symbol] = 0;
    i = mc->numStats;
    do {
      charMask_[(--s)->symbol] = 0;
    } while (--i);
  } else {
    if (!ValidContext(mc->suffix)) return kCorrupt;
    State* one = OneState(mc);
    if (one->freq == 0) return kCorrupt;
    Context* const suffix = Ctx(mc->suffix);
    // The row comes from the state's frequency, with % 25 keeping larger ones inside the table.
    // The column combines the suffix's size, the last outcome, the flags and 0x20 while runLength_
    // is negative.
    uint16_t* prob = &binSumm_[kI.ns2Index[one->freq - 1u] % 25]
                              [(kShared.ns2BinIndex[suffix->numStats] + prevSuccess_ + mc->flags +
                                ((uint32_t(runLength_) >> 26) & 0x20)) &
                               63];
    // The count's comparisons as products: no division on the path.
    range_ >>= 14;
    if (code_ < range_ * *prob) {
      __builtin_prefetch(base_ + Successor(one));
      // The next context's suffix is most often the successor of the same
      // symbol in this one's suffix: fetched now when that suffix (already
      // read) holds the symbol alone.
      const State* sufOne = OneState(suffix);
      if (suffix->numStats == 0 && sufOne->symbol == one->symbol) __builtin_prefetch(base_ + Successor(sufOne));
      Decode(0, *prob);
      *prob = uint16_t(*prob + kInterval - ((*prob + 32) >> 7));
      foundState_ = one;
      const int symbol = one->symbol;
      UpdateBin();
      return broken_ ? kCorrupt : symbol;
    }
    if (code_ >= range_ * kBinScale) return kCorrupt;
    Decode(*prob, kBinScale - *prob);
    PrefetchStats(suffix);
    *prob = uint16_t(*prob - ((*prob + 32) >> 7));
    // Kept for UpdateModel, which adds it to summFreq when a lone state grows into an array.
    initEsc_ = kExpEscape[*prob >> 10];
    memset(charMask_, 0xFF, sizeof charMask_);
    charMask_[one->symbol] = 0;
    prevSuccess_ = 0;
  }

  for (;;) {
    const uint32_t numMasked = minContext_->numStats;
    do {
      ++orderFall_;
      if (!minContext_->suffix) return kEndMark;
      if (!ValidContext(minContext_->suffix)) return kCorrupt;
      minContext_ = Ctx(minContext_->suffix);
    } while (minContext_->numStats == numMasked);
    mc = minContext_;
    if (mc->numStats < numMasked || !ValidStats(mc)) return kCorrupt;
    // The full root has no suffix, and MakeEscFreq does not read one for it.
    if (mc->numStats != 0xFF && !ValidContext(mc->suffix)) return kCorrupt;
    // Should this context escape too, its suffix is next.
    __builtin_prefetch(base_ + mc->suffix);
    // Both counts are one below the real ones, so their difference is the number of symbols still
    // possible.
    const uint32_t num = uint32_t(mc->numStats) - numMasked;
    const uint32_t total = uint32_t(mc->numStats) + 1;
    const uint8_t* const first = base_ + mc->stats;
    // One walk over every state sums the unmasked frequencies without a
    // branch on the mask and keeps the running sums (a masked state repeats
    // the sum before it), in which a halving search finds the symbol.
    uint32_t sums[256];
    uint32_t hiCnt = 0, n = 0;
    uint32_t used = total;  // the states taken part: [0, used)
    {
      // The masks summed: 0xFF for each unmasked state.
      uint32_t unmasked = 0;
      const uint8_t* q = first;
      uint32_t i = 0;
      for (; i + 4 <= total; i += 4, q += 24) {
        const uint32_t m0 = charMask_[q[0]], m1 = charMask_[q[6]], m2 = charMask_[q[12]], m3 = charMask_[q[18]];
        sums[i] = hiCnt += q[1] & m0;
        sums[i + 1] = hiCnt += q[7] & m1;
        sums[i + 2] = hiCnt += q[13] & m2;
        sums[i + 3] = hiCnt += q[19] & m3;
        unmasked += m0 + m1 + m2 + m3;
      }
      for (; i < total; ++i, q += 6) {
        const uint32_t m = charMask_[q[0]];
        sums[i] = hiCnt += q[1] & m;
        unmasked += m;
      }
      n = unmasked / 0xFF;
    }
    if (n < num) return kCorrupt;
    if (n > num) {
      // A damaged model with more symbols unmasked than counted: only the
      // first num of them take part.
      hiCnt = n = 0;
      const uint8_t* q = first;
      for (uint32_t i = 0; i < total; ++i, q += 6) {
        const uint32_t m = n < num ? charMask_[q[0]] : 0;
        sums[i] = hiCnt += q[1] & m;
        n += m & 1;
        if (n == num && used == total) used = i + 1;
      }
    }
    uint32_t freqSum = 0;
    See* see = MakeEscFreq(numMasked, &freqSum);
    freqSum += hiCnt;
    const uint32_t count = Threshold(freqSum);
    if (count < hiCnt) {
      // The first state whose running sum passes count: it is unmasked.
      uint32_t lo = 0, len = used;
      while (len > 1) {
        const uint32_t half = len >> 1;
        // Keeps the upper half while the sum before it does not exceed count. For sums 3, 3, 7, 9
        // and count 5, lo goes to 2 and stays there; the state covers 3 to 6. A masked state
        // repeats the sum before it and so cannot be the first to pass.
        lo += sums[lo + half - 1] <= count ? half : 0;
        len -= half;
      }
      State* s = reinterpret_cast<State*>(const_cast<uint8_t*>(first) + lo * 6);
      hiCnt = sums[lo];
      __builtin_prefetch(base_ + Successor(s));
      Decode(hiCnt - s->freq, s->freq);
      // Once count runs out the estimate adapts more slowly: doubling summ while raising shift
      // keeps the mean, and the next period is twice as long.
      if (see->shift < kPeriodBits && --see->count == 0) {
        see->summ = uint16_t(see->summ << 1);
        see->count = uint8_t(3 << see->shift++);
      }
      foundState_ = s;
      const int symbol = s->symbol;
      Update2();
      return broken_ ? kCorrupt : symbol;
    }
    if (count >= freqSum) return kCorrupt;
    Decode(hiCnt, freqSum - hiCnt);
    // The suffix's line came in for the escape estimate.
    if (mc->suffix <= end_ - kUnitSize) PrefetchStats(Ctx(mc->suffix));
    // Completes the escape estimate, whose mean MakeEscFreq had taken out, so frequent escapes
    // raise it.
    see->summ = uint16_t(see->summ + freqSum);
    for (const uint8_t* q = first; q != first + used * 6; q += 6) charMask_[q[0]] = 0;
  }
}

}  // namespace DecPpmd7
