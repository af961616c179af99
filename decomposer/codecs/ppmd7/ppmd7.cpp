/*
 * Decodes one byte per DecodeSymbol call by asking a range decoder where a count falls among the
 * frequencies of the current context, then adapting the model. Contexts, their stats and the raw
 * text share one pool and refer to each other by 32-bit offsets, with 0 as null. Allocate must
 * come first, then Init. DecodeWith finds the symbol, escaping to shorter contexts through the
 * suffix links, and NextContext or UpdateModel moves to the context for the next byte. An
 * allocation that fails during an update restarts the model, and input that breaks the structure
 * yields -1 or a restart.
 */
#include "decomposer/codecs/ppmd7/ppmd7.h"

#include "decomposer/codecs/ppmd7/rangedecoder7z.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace DecPpmd7 {

#pragma pack(push, 1)
// Six bytes, so two stats fill one 12-byte unit and code may step through them by 6. The successor
// is split into halves so that the packed record has no 32-bit field. It is an offset into the raw
// text until a context is built for it, and a context offset afterwards; comparing it with text_
// tells the two apart.
struct Model::State {
  uint8_t symbol;
  uint8_t freq;
  uint16_t successorLow;
  uint16_t successorHigh;
};
struct Model::Context {
  // With numStats equal to 1 the context owns no stats block: its single State lies in place at
  // byte 2, over summFreq and stats. Those two fields may be read only when numStats is not 1.
  uint16_t numStats;
  uint16_t summFreq;
  uint32_t stats;
  uint32_t suffix;
};
#pragma pack(pop)

namespace {

constexpr uint32_t kIndexes = kUnitClasses;

// Only the escape-class table differs from variant I's.
struct Tables {
  uint8_t ns2Index[256];
  Tables() {
    uint32_t i = 0;
    // Classes 0, 1 and 2 hold one value each, then every class is one longer than the last: 3 maps
    // to 3, 4 and 5 map to 4, 6 to 8 map to 5. The last run, of 22 values, ends exactly at 255
    // with class 24, which fits the 25 rows of see_.
    for (; i < 3; ++i) ns2Index[i] = uint8_t(i);
    for (uint32_t m = i, run = 1; i < 256; ++i) {
      ns2Index[i] = uint8_t(m);
      if (--run == 0) run = ++m - 2;
    }
  }
};
const Tables kT;

inline uint32_t U2I(uint32_t units) { return UnitsToIndex(units); }
inline uint32_t I2U(uint32_t index) { return IndexToUnits(index); }


}  // namespace

Model::Model() = default;
Model::~Model() = default;

Model::Context* Model::Ctx(uint32_t off) const { return reinterpret_cast<Context*>(base_ + off); }
Model::State* Model::St(uint32_t off) const { return reinterpret_cast<State*>(base_ + off); }
Model::State* Model::OneState(uint32_t ctx) const { return reinterpret_cast<State*>(base_ + ctx + 2); }

namespace {
inline uint32_t GetSuccessor(const void* state) {
  const uint8_t* p = static_cast<const uint8_t*>(state);
  uint16_t lo, hi;
  memcpy(&lo, p + 2, 2);
  memcpy(&hi, p + 4, 2);
  return uint32_t(lo) | uint32_t(hi) << 16;
}
// The index of `symbol` among `n` stats, n when it is not there. The
// stats are read through a byte pointer, so the count is taken once and the
// walk is unrolled: searches in contexts of up to 256 symbols are much of
// the model's update on incompressible data.
inline uint32_t FindSymbol(const uint8_t* stats, uint32_t n, uint8_t symbol) {
  uint32_t k = 0;
  for (; k + 4 <= n; k += 4, stats += 24) {
    if (stats[0] == symbol) return k;
    if (stats[6] == symbol) return k + 1;
    if (stats[12] == symbol) return k + 2;
    if (stats[18] == symbol) return k + 3;
  }
  for (; k < n; ++k, stats += 6) {
    if (stats[0] == symbol) return k;
  }
  return n;
}
// Fetches the first line of a symbol's successor context, where the next
// symbol is decoded, while the range decoder finishes this one. Only a
// successor past the text area and in the pool is a context.
inline void PrefetchSuccessor(const uint8_t* base, const void* state, uint32_t text, uint32_t end) {
  const uint32_t c = GetSuccessor(state);
  if (c > text && c < end) __builtin_prefetch(base + c);
}
template <typename S>
inline void SetSuccessor(S* s, uint32_t v) {
  s->successorLow = uint16_t(v);
  s->successorHigh = uint16_t(v >> 16);
}
}  // namespace

// Since text_ is at least start_, which is 4 or more, this also rejects the null offset. A raw
// text successor fails too, being at or below text_.
bool Model::ValidContext(uint32_t off) const { return off > text_ && off <= end_ - kUnitSize; }

bool Model::ValidStats(uint32_t off, uint32_t count) const {
  // Summed in 64 bits so that a damaged offset near the top of the range cannot wrap and pass.
  return off > text_ && uint64_t(off) + uint64_t(count) * 6 <= end_;
}

bool Model::Allocate(uint32_t size) {
  if (size < kMinSize || size > kMaxSize) {
    Free();
    return false;
  }
  // A pool of the right size is kept with its old contents; Init rebuilds the structures in it.
  if (pool_.Base() && size_ == size) return true;
  Free();
  // Makes start + size a multiple of 4, because contexts are carved downwards from the end. For a
  // size of 2049 the start is 4 + 3 = 7 and the end 2056. Being at least 4, it also leaves offset
  // 0 free to mean null.
  const uint32_t start = 4 + ((0u - size) & 3);
  const uint64_t total = uint64_t(start) + size + kUnitSize;
  if (total > 0xFFFFFFF0u) return false;
  if (!pool_.Allocate(total)) return false;
  base_ = pool_.Base();
  size_ = size;
  start_ = start;
  end_ = start + size;
  return true;
}

void Model::Free() {
  pool_.Free();
  glueOrder_.Free();
  glueOrderEntries_ = 0;
  base_ = nullptr;
  size_ = 0;
  minContext_ = maxContext_ = foundState_ = 0;
}

// ---- allocator ------------------------------------------------------------

void Model::InsertNode(uint32_t p, uint32_t index) {
  uint8_t* n = At(p);
  const uint16_t stamp = 0xFFFF, units = uint16_t(I2U(index));
  memcpy(n, &stamp, 2);
  memcpy(n + 2, &units, 2);
  memcpy(n + 4, &freeList_[index], 4);
  freeList_[index] = p;
}

uint32_t Model::RemoveNode(uint32_t index) {
  uint32_t p = freeList_[index];
  // A head outside the unit area means the list is damaged: drop it.
  if (p < unitsStart_ || p > end_) {
    freeList_[index] = 0;
    return 0;
  }
  memcpy(&freeList_[index], At(p + 4), 4);
  return p;
}

// Keeps the first I2U(newIndex) units of a block for the caller and lists the tail. A tail that
// matches no class is cut into the next smaller class and a remainder. The remainder r is listed
// under index r - 1, which relies on the smallest classes growing one unit at a time.
void Model::SplitBlock(uint32_t p, uint32_t oldIndex, uint32_t newIndex) {
  uint32_t units = I2U(oldIndex) - I2U(newIndex);
  p += I2U(newIndex) * kUnitSize;
  uint32_t i = U2I(units);
  if (I2U(i) != units) {
    uint32_t k = I2U(--i);
    InsertNode(p + k * kUnitSize, units - k - 1);
  }
  InsertNode(p, i);
}

namespace {
// Free block headers: stamp (16), units (16), next (32), previous (32).
inline uint32_t Load16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void Store16(uint8_t* p, uint32_t v) {
  const uint16_t w = uint16_t(v);
  memcpy(p, &w, 2);
}
inline void Store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Glue's scratch of `entries`: the visiting order, the blocks as walked,
// and the list each came from.
struct GlueScratch {
  uint32_t* order;
  uint32_t* walked;
  uint8_t* list;
  GlueScratch(uint8_t* base, size_t entries)
      : order(reinterpret_cast<uint32_t*>(base)),
        walked(reinterpret_cast<uint32_t*>(base) + entries),
        list(base + 8 * entries) {}
};
// Four bytes each for order and walked and one for list. The two 32-bit arrays come first, so the
// byte array cannot misalign them.
constexpr size_t kGlueEntryBytes = 9;
}  // namespace

bool Model::GrowGlueOrder(size_t count, size_t capacity) {
  // Doubles from 4096 entries up to the capacity. Once the cap leaves no room beyond count the
  // call fails, and the caller falls back to the linked walk.
  const size_t grown = std::min(capacity, std::max<size_t>(4096, 2 * glueOrderEntries_));
  ZeroedBlock bigger;
  if (grown <= count || !bigger.Allocate(grown * kGlueEntryBytes)) return false;
  // Only walked and list are carried over, since order is filled after the walk has ended. Their
  // positions depend on the entry count, so each array is copied separately.
  if (count) {
    const GlueScratch from(glueOrder_.get(), glueOrderEntries_), to(bigger.get(), grown);
    memcpy(to.walked, from.walked, count * sizeof(uint32_t));
    memcpy(to.list, from.list, count);
  }
  glueOrder_ = static_cast<ZeroedBlock&&>(bigger);
  glueOrderEntries_ = grown;
  return true;
}

// Glue through arrays; false, with the free lists as they were (their
// blocks' unit counts set as Glue sets them), when the scratch cannot hold
// every block.
bool Model::GlueInOrder() {
  // The scratch stays small beside the model (at most 4.5 MiB by default).
  const size_t capacity = std::min<size_t>(size_t(size_ / (4 * kUnitSize)) + 4096, glueScratchLimit_);
  // No list can hold more blocks than the pool has units, so a list that loops back on itself in
  // damaged data still ends.
  const uint32_t limit = end_ / kUnitSize + 1;
  // The lists are walked side by side, one block of each in turn, so that
  // their misses overlap; each list's blocks keep their order.
  uint32_t cursor[kIndexes], guard[kIndexes] = {}, sizes[kIndexes] = {};
  uint8_t active[kIndexes];
  uint32_t numActive = 0;
  for (uint32_t i = 0; i < kIndexes; ++i) {
    cursor[i] = freeList_[i];
    active[numActive++] = uint8_t(i);
  }
  size_t count = 0;
  while (numActive) {
    uint32_t kept = 0;
    for (uint32_t a = 0; a < numActive; ++a) {
      const uint32_t i = active[a];
      const uint32_t n = cursor[i];
      if (n == 0 || n < unitsStart_ || n > end_ - kUnitSize || guard[i]++ >= limit) continue;
      // Leaving here is harmless to the lists: only the local cursors have advanced, while
      // freeList_ and the next links are untouched, so Glue can walk them again from their heads.
      if (count == glueOrderEntries_ && !GrowGlueOrder(count, capacity)) return false;
      const GlueScratch scratch(glueOrder_.get(), glueOrderEntries_);
      uint8_t* node = At(n);
      cursor[i] = Load32(node + 4);
      Store16(node + 2, I2U(i));
      // Clears whatever the block held here before, which might otherwise read as the gone mark in
      // the passes below.
      Store32(node + 8, 0);
      scratch.walked[count] = n;
      scratch.list[count] = uint8_t(i);
      ++sizes[i];
      ++count;
      active[kept++] = uint8_t(i);
    }
    numActive = kept;
  }
  const GlueScratch scratch(glueOrder_.get(), glueOrderEntries_);
  // First-listed first: list 0's blocks in their order, then list 1's...
  uint32_t at[kIndexes];
  // A stable counting sort: each list starts where the ones before it end. Sizes 2, 0 and 3 give
  // starts 0, 2 and 2.
  for (uint32_t i = 0, sum = 0; i < kIndexes; ++i) {
    at[i] = sum;
    sum += sizes[i];
  }
  for (size_t k = 0; k < count; ++k) scratch.order[at[scratch.list[k]]++] = scratch.walked[k];
  memset(freeList_, 0, sizeof freeList_);
  const uint32_t* order = scratch.order;

  // Blocks are visited last-listed first. A block merged into the one
  // before it is marked gone in its previous-link field, which the
  // splitting below never writes; the blocks a few steps ahead, and the
  // block right after each, are fetched early.
  constexpr uint32_t kGone = 0xFFFFFFFFu;
  constexpr size_t kAhead = 8;
  for (size_t k = count; k-- > 0;) {
    if (k >= 2 * kAhead) __builtin_prefetch(At(order[k - 2 * kAhead]));
    if (k >= kAhead) {
      const uint32_t ahead = order[k - kAhead];
      const uint64_t after = uint64_t(ahead) + uint64_t(Load16(At(ahead + 2))) * kUnitSize;
      if (after < end_) __builtin_prefetch(At(uint32_t(after)));
    }
    const uint32_t n = order[k];
    if (Load32(At(n + 8)) == kGone) continue;
    // Keeps absorbing the block right after n until a neighbour is not free, the pool ends, or the
    // total would overflow the 16-bit unit count. With free blocks of 2, 3 and 4 units in a row,
    // the first grows to 5 and then to 9.
    for (;;) {
      const uint32_t u = Load16(At(n + 2));
      const uint64_t after = uint64_t(n) + uint64_t(u) * kUnitSize;
      if (after > end_ - kUnitSize || Load16(At(uint32_t(after))) != 0xFFFF) break;
      const uint32_t m = uint32_t(after);
      const uint32_t total = u + Load16(At(m + 2));
      if (total >= 0x10000) break;
      Store16(At(m), 0);  // no longer a block start
      Store32(At(m + 8), kGone);
      Store16(At(n + 2), total);
    }
  }
  // Splitting waits until all merging is done, because InsertNode writes new stamps and unit
  // counts that the merge pass would mistake for whole blocks.
  for (size_t k = count; k-- > 0;) {
    if (k >= kAhead) __builtin_prefetch(At(order[k - kAhead]));
    uint32_t n = order[k];
    if (Load32(At(n + 8)) == kGone) continue;
    SplitIntoLists(n, Load16(At(n + 2)));
  }
  return true;
}

// Returns a merged run to the lists in pieces of at most 128 units, the largest class. A run of
// 300 gives two blocks of 128 and leaves 44 to be listed, in two parts if 44 is not a class size.
// The order of the insertions matters, since each one becomes the new head of its list.
void Model::SplitIntoLists(uint32_t n, uint32_t u) {
  for (; u > 128; u -= 128, n += 128 * kUnitSize) InsertNode(n, kIndexes - 1);
  uint32_t i = U2I(u);
  if (I2U(i) != u) {
    uint32_t k = I2U(--i);
    InsertNode(n + k * kUnitSize, u - k - 1);
  }
  InsertNode(n, i);
}

void Model::Glue() {
  // The gap between loUnit_ and hiUnit_ is on no list but may hold old bytes. Zeroing its first
  // two stops a free block that ends at loUnit_ from taking the gap for a free neighbour and
  // merging with it.
  if (loUnit_ != hiUnit_) memset(At(loUnit_), 0, 2);
  if (GlueInOrder()) return;

  auto units = [&](uint32_t n) { return Load16(At(n + 2)); };
  auto setUnits = [&](uint32_t n, uint32_t u) { Store16(At(n + 2), u); };
  auto next = [&](uint32_t n) { return Load32(At(n + 4)); };
  auto prev = [&](uint32_t n) { return Load32(At(n + 8)); };
  auto setNext = [&](uint32_t n, uint32_t v) { Store32(At(n + 4), v); };
  auto setPrev = [&](uint32_t n, uint32_t v) { Store32(At(n + 8), v); };
  auto stamp = [&](uint32_t n) { return Load16(At(n)); };

  // One doubly linked list of every free block, each block put in front:
  // the walks below visit the blocks last-listed first, the order the
  // encoders use (the free lists it leaves decide which block the next
  // allocation takes, and so when the memory runs out).
  uint32_t head = 0;
  for (uint32_t i = 0; i < kIndexes; ++i) {
    uint32_t n = freeList_[i];
    freeList_[i] = 0;
    uint32_t guard = 0;
    while (n != 0 && n >= unitsStart_ && n <= end_ - kUnitSize && guard++ < (end_ / kUnitSize + 1)) {
      // Read before setNext below overwrites the link.
      uint32_t following = next(n);
      setUnits(n, I2U(i));
      setPrev(n, 0);
      setNext(n, head);
      if (head) setPrev(head, n);
      head = n;
      n = following;
    }
  }
  // Merge each block with the free blocks right after it.
  for (uint32_t n = head; n != 0; n = next(n)) {
    for (;;) {
      uint32_t u = units(n);
      uint64_t after = uint64_t(n) + uint64_t(u) * kUnitSize;
      if (after > end_ - kUnitSize || stamp(uint32_t(after)) != 0xFFFF) break;
      uint32_t m = uint32_t(after);
      uint32_t total = u + units(m);
      if (total >= 0x10000) break;
      // Unlink m.
      uint32_t mp = prev(m), mn = next(m);
      // The absorbed block can stand anywhere in the list, even among those already visited. A
      // previous link of 0 means it is the head, so head itself must move on.
      if (mp) {
        setNext(mp, mn);
      } else {
        head = mn;
      }
      if (mn) setPrev(mn, mp);
      memset(At(m), 0, 2);  // no longer a block start
      setUnits(n, total);
    }
  }
  // Split every block back into the free lists.
  for (uint32_t n = head; n != 0;) {
    // Read first, because SplitIntoLists reuses the next field for the free lists.
    const uint32_t following = next(n);
    SplitIntoLists(n, units(n));
    n = following;
  }
}

// Slow path, for when the class's own list and the gap are both exhausted. It glues if due, then
// splits a block of a larger class, and last takes space from the top of the text area. A return
// of 0 means the memory has run out.
uint32_t Model::AllocUnitsRare(uint32_t index) {
  if (glueCount_ == 0) {
    // The count drops only when no larger class has a block, so at least 255 such searches pass
    // between two glues. Restart sets it to 0, so the first call here glues at once.
    glueCount_ = 255;
    Glue();
    if (freeList_[index] != 0) {
      uint32_t p = RemoveNode(index);
      if (p) return p;
    }
  }
  uint32_t i = index;
  do {
    if (++i == kIndexes) {
      uint32_t bytes = I2U(index) * kUnitSize;
      --glueCount_;
      // The strict comparison keeps at least one byte between text_ and the lowered start of the
      // units.
      if (fakeUnitsStart_ - text_ > bytes) {
        fakeUnitsStart_ -= bytes;
        unitsStart_ -= bytes;
        return unitsStart_;
      }
      return 0;
    }
  } while (freeList_[i] == 0);
  uint32_t p = RemoveNode(i);
  if (!p) return 0;
  SplitBlock(p, i, index);
  return p;
}

// Takes an exact fit from the free list, then cuts upwards from loUnit_, and only then tries the
// slow path. AllocContext cuts downwards from hiUnit_, so the two share one gap from opposite
// ends.
uint32_t Model::AllocUnits(uint32_t index) {
  if (freeList_[index] != 0) {
    uint32_t p = RemoveNode(index);
    if (p) return p;
  }
  uint32_t bytes = I2U(index) * kUnitSize;
  if (bytes <= hiUnit_ - loUnit_) {
    uint32_t p = loUnit_;
    loUnit_ += bytes;
    return p;
  }
  return AllocUnitsRare(index);
}

uint32_t Model::AllocContext() {
  if (hiUnit_ != loUnit_) return hiUnit_ -= kUnitSize;
  if (freeList_[0] != 0) {
    uint32_t p = RemoveNode(0);
    if (p) return p;
  }
  return AllocUnitsRare(0);
}

// Makes room for one more unit. Nothing moves when both counts round to the same class. When the
// allocation fails, 0 is returned and the old block is still intact and owned by the caller.
uint32_t Model::ExpandUnits(uint32_t old, uint32_t oldUnits) {
  uint32_t i0 = U2I(oldUnits), i1 = U2I(oldUnits + 1);
  if (i0 == i1) return old;
  uint32_t p = AllocUnits(i1);
  if (p) {
    memmove(At(p), At(old), oldUnits * kUnitSize);
    InsertNode(old, i0);
  }
  return p;
}

uint32_t Model::ShrinkUnits(uint32_t old, uint32_t oldUnits, uint32_t newUnits) {
  uint32_t i0 = U2I(oldUnits), i1 = U2I(newUnits);
  if (i0 == i1) return old;
  // A free block of the smaller class is preferred, as the old block then goes back whole;
  // otherwise the tail is split off in place. Either way the caller must store the returned
  // offset.
  if (freeList_[i1] != 0) {
    uint32_t p = RemoveNode(i1);
    if (p) {
      memmove(At(p), At(old), newUnits * kUnitSize);
      InsertNode(old, i0);
      return p;
    }
  }
  SplitBlock(old, i0, i1);
  return old;
}

void Model::FreeUnits(uint32_t p, uint32_t units) { InsertNode(p, U2I(units)); }

// ---- model ----------------------------------------------------------------

void Model::Init(uint32_t maxOrder) {
  if (maxOrder < kMinOrder) maxOrder = kMinOrder;
  if (maxOrder > kMaxOrder) maxOrder = kMaxOrder;
  maxOrder_ = maxOrder;
  Restart();
  // A shift of kPeriodBits fails the shift test in DecodeWith, so this slot never adapts its
  // period.
  dummySee_.shift = kPeriodBits;
  dummySee_.summ = 0;
  dummySee_.count = 64;
}

void Model::Restart() {
  memset(freeList_, 0, sizeof freeList_);
  text_ = start_;
  hiUnit_ = start_ + size_;
  // About one eighth of the pool goes to text and the rest to units, rounded to whole units. For
  // 2048 bytes: 2048 / 8 = 256, 256 / 12 = 21, and 21 * 7 = 147 units or 1764 bytes, which leaves
  // 284 bytes of text.
  loUnit_ = unitsStart_ = fakeUnitsStart_ = hiUnit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
  glueCount_ = 0;

  orderFall_ = maxOrder_;
  // Order 6 starts at -7 and any order from 12 up at -13. Only the sign is used, as a part of the
  // binary context index.
  runLength_ = initRunLength_ = -int32_t(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  prevSuccess_ = 0;

  hiUnit_ -= kUnitSize;
  minContext_ = maxContext_ = hiUnit_;
  Context* mc = Ctx(minContext_);
  mc->suffix = 0;
  mc->numStats = 256;
  // Each of the 256 symbols has frequency 1; the extra 1 makes the total 257.
  mc->summFreq = 256 + 1;
  // Pointing at the first stat gives the first decoded byte a previous symbol, 0, for the hb2Flag
  // lookup.
  foundState_ = mc->stats = loUnit_;
  loUnit_ += (256 / 2) * kUnitSize;
  for (uint32_t i = 0; i < 256; ++i) {
    State* s = St(mc->stats + i * 6);
    s->symbol = uint8_t(i);
    s->freq = 1;
    SetSuccessor(s, 0);
  }
  for (uint32_t i = 0; i < 128; ++i) {
    for (uint32_t k = 0; k < 8; ++k) {
      // Row i serves frequency i + 1, so the starting probability rises towards 0x4000 as the
      // frequency grows. The eight start values repeat across the 64 columns.
      uint16_t value = uint16_t(0x4000 - kInitBinEsc[k] / (i + 2));
      for (uint32_t m = 0; m < 64; m += 8) binSumm_[i][k + m] = value;
    }
  }
  for (uint32_t i = 0; i < 25; ++i) {
    for (uint32_t k = 0; k < 16; ++k) {
      // The shift is assigned inside the expression and used at once. The estimate summ >> shift
      // therefore starts at 5 * i + 10, from 10 in row 0 to 130 in row 24.
      see_[i][k].summ = uint16_t((5 * i + 10) << (see_[i][k].shift = kPeriodBits - 4));
      see_[i][k].count = 4;
    }
  }
}

// Every offset held by a caller is stale after this, so UpdateModel returns straight away. The
// byte just decoded is not lost: DecodeWith copied it before the update.
void Model::RestartAfterFailure() {
  Restart();
}

// Turns a successor that still points into the raw text into real contexts. It follows the suffix
// links, collecting the states that share this text successor, until one leads to an existing
// context or the chain ends; then it builds one single-symbol context per collected state. With
// skip set the found state is left out, and the caller sets its successor. Returns 0 on damaged
// links or when memory runs out.
uint32_t Model::CreateSuccessors(bool skip) {
  uint32_t c = minContext_;
  State* fs = St(foundState_);
  const uint32_t upBranch = GetSuccessor(fs);
  const uint8_t symbol = fs->symbol;
  uint32_t ps[kMaxOrder + 1];
  uint32_t numPs = 0;
  if (!skip) ps[numPs++] = foundState_;
  auto inUnits = [&](uint32_t off) { return off >= unitsStart_ && off <= end_ - kUnitSize; };
  while (Ctx(c)->suffix) {
    c = Ctx(c)->suffix;
    if (!inUnits(c)) return 0;
    Context* cc = Ctx(c);
    uint32_t s;
    if (cc->numStats != 1) {
      if (cc->numStats > 256 || !ValidStats(cc->stats, cc->numStats)) return 0;
      const uint32_t k = FindSymbol(At(cc->stats), cc->numStats, symbol);
      if (k == cc->numStats) return 0;
      s = cc->stats + k * 6;
    } else {
      s = c + 2;
    }
    uint32_t successor = GetSuccessor(St(s));
    if (successor != upBranch) {
      c = successor;
      if (!inUnits(c)) return 0;
      if (numPs == 0) return c;
      break;
    }
    // Bounds the array and also ends the walk if damaged suffix links form a loop.
    if (numPs >= kMaxOrder + 1) return 0;
    ps[numPs++] = s;
  }
  if (numPs == 0) return c;
  // The text byte at upBranch is the symbol that followed last time. It becomes the only symbol of
  // each new context, with the byte after it as its successor, so the offset has to lie within the
  // text written so far.
  if (upBranch < start_ || upBranch >= text_ + 1 || upBranch >= end_) return 0;
  State up;
  up.symbol = *At(upBranch);
  SetSuccessor(&up, upBranch + 1);
  Context* cc = Ctx(c);
  if (cc->numStats == 1) {
    up.freq = OneState(c)->freq;
  } else {
    if (c <= text_ || cc->numStats > 256 || !ValidStats(cc->stats, cc->numStats)) return 0;
    const uint32_t k = FindSymbol(At(cc->stats), cc->numStats, up.symbol);
    if (k == cc->numStats) return 0;
    State* s = St(cc->stats + k * 6);
    // Scales the symbol's share in the shorter context down to a starting frequency. With freq 4,
    // summFreq 20 and 5 stats, cf is 3 and s0 is 12; 15 > 12 gives 1 + 1 = 2. With freq 10,
    // summFreq 16 and 3 stats, cf is 9 and s0 is 4, giving 1 + 29 / 8 = 4.
    uint32_t cf = uint32_t(s->freq) - 1;
    uint32_t s0 = uint32_t(cc->summFreq) - cc->numStats - cf;
    uint32_t add;
    if (2 * cf <= s0) {
      add = 5 * cf > s0;
    } else {
      add = s0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : 0;
    }
    up.freq = uint8_t(1 + add);
  }
  // Runs from the shortest context to the longest, since each new one needs the previous as its
  // suffix.
  do {
    uint32_t c1 = AllocContext();
    if (!c1) return 0;
    Context* nc = Ctx(c1);
    nc->numStats = 1;
    *OneState(c1) = up;
    nc->suffix = c;
    SetSuccessor(St(ps[--numPs]), c1);
    c = c1;
  } while (numPs != 0);
  return c;
}

void Model::UpdateModel() {
  State* fs = St(foundState_);
  const uint8_t symbol = fs->symbol;
  // Copied now because the new stats below are weighted by the frequency as decoded.
  const uint32_t freq = fs->freq;
  uint32_t upBranch = GetSuccessor(fs);
  // A successor context is where the next symbol starts: its first line is
  // fetched while the update below runs.
  if (upBranch > text_ && upBranch < end_) __builtin_prefetch(At(upBranch));
  Context* mc = Ctx(minContext_);

  // While the symbol is still rare here, it is also strengthened in the next shorter context, so
  // that both learn from one occurrence.
  if (freq < kMaxFreq / 4 && mc->suffix != 0) {
    Context* c = Ctx(mc->suffix);
    if (c->numStats != 1) {
      if (c->numStats <= 256 && ValidStats(c->stats, c->numStats)) {
        State* s = St(c->stats);
        bool found = true;
        if (s->symbol != symbol) {
          // The first stat did not match, so a found index is at least 1 and the stat before it
          // exists.
          const uint32_t k = FindSymbol(At(c->stats), c->numStats, symbol);
          found = k < c->numStats;
          if (found) {
            s = St(c->stats + k * 6);
            State* before = St(c->stats + (k - 1) * 6);
            if (s->freq >= before->freq) {
              State t = *s;
              *s = *before;
              *before = t;
              s = before;
            }
          }
        }
        if (found && s->freq < kMaxFreq - 9) {
          s->freq = uint8_t(s->freq + 2);
          c->summFreq = uint16_t(c->summFreq + 2);
        }
      }
    } else {
      State* s = OneState(mc->suffix);
      if (s->freq < 32) ++s->freq;
    }
  }

  // At full order no context needs the symbol added; only the successor has to be made real.
  if (orderFall_ == 0) {
    uint32_t c = CreateSuccessors(true);
    if (!c) {
      RestartAfterFailure();
      return;
    }
    minContext_ = maxContext_ = c;
    SetSuccessor(St(foundState_), c);
    return;
  }

  *At(text_++) = symbol;
  // The offset just past the stored symbol is the raw successor given to the new stats, until a
  // context is built for it.
  uint32_t successor = text_;
  if (text_ >= fakeUnitsStart_) {
    RestartAfterFailure();
    return;
  }

  if (upBranch) {
    if (upBranch <= text_) {
      uint32_t c = CreateSuccessors(false);
      if (!c) {
        RestartAfterFailure();
        return;
      }
      upBranch = c;
      SetSuccessor(St(foundState_), c);
    }
    // Back at full order, the new stats can point straight at the real context. The byte stored
    // above is then taken back if there are stats to add.
    if (--orderFall_ == 0) {
      successor = upBranch;
      if (maxContext_ != minContext_) --text_;
    }
  } else {
    // The symbol has no successor here yet, so it gets the text position, and the next byte is
    // decoded from the current context.
    SetSuccessor(St(foundState_), successor);
    upBranch = minContext_;
  }

  const uint32_t ns = mc->numStats;
  // The total of the other symbols' frequencies above their minimum of 1, plus the escape share.
  // It has no meaning for a single-symbol context, but the loop below runs only after an escape,
  // when the context has at least two stats.
  const uint32_t s0 = uint32_t(mc->summFreq) - ns - (freq - 1);
  // Adds the symbol to each context that escaped, from the longest down to the one that found it.
  for (uint32_t off = maxContext_; off != minContext_; off = Ctx(off)->suffix) {
    if (!ValidContext(off)) {
      RestartAfterFailure();
      return;
    }
    Context* c = Ctx(off);
    uint32_t ns1 = c->numStats;
    if (ns1 != 1) {
      if (ns1 >= 256) {
        RestartAfterFailure();
        return;
      }
      // An even count means the last unit is full, as each unit holds two stats.
      if ((ns1 & 1) == 0) {
        uint32_t p = ExpandUnits(c->stats, ns1 >> 1);
        if (!p) {
          RestartAfterFailure();
          return;
        }
        c->stats = p;
      }
      // Raises the total when this context has far fewer symbols than the one that found it. With
      // ns1 = 2, ns = 8 and summFreq at most 16, it grows by 1 + 2 = 3.
      c->summFreq = uint16_t(c->summFreq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (c->summFreq <= 8 * ns1)));
    } else {
      uint32_t p = AllocUnits(0);
      if (!p) {
        RestartAfterFailure();
        return;
      }
      State* s = St(p);
      *s = *OneState(off);
      // The single state was copied out first, because this field overlies it.
      c->stats = p;
      if (s->freq < kMaxFreq / 4 - 1) {
        s->freq = uint8_t(s->freq << 1);
      } else {
        s->freq = kMaxFreq - 4;
      }
      c->summFreq = uint16_t(s->freq + initEsc_ + (ns > 3));
    }
    if (!ValidStats(c->stats, ns1 + 1)) {
      RestartAfterFailure();
      return;
    }
    // Estimates the first frequency from the symbol's share in the context that found it, giving 1
    // to 3 for a small share and 4 to 7 for a large one. With freq 3, summFreq 10 and s0 20, cf is
    // 96 and sf 30; 96 < 180 and 96 > 30 give 2, and summFreq becomes 13.
    uint32_t cf = 2 * freq * (uint32_t(c->summFreq) + 6);
    uint32_t sf = s0 + c->summFreq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summFreq = uint16_t(c->summFreq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summFreq = uint16_t(c->summFreq + cf);
    }
    State* s = St(c->stats + ns1 * 6);
    SetSuccessor(s, successor);
    s->symbol = symbol;
    s->freq = uint8_t(cf);
    c->numStats = uint16_t(ns1 + 1);
  }
  maxContext_ = minContext_ = upBranch;
}

// Halves the frequencies of the current context, with the found symbol moved to the front and the
// rest kept in falling order. Symbols that drop to 0 are removed, which can shrink the block or
// turn the context into a single-symbol one. foundState_ is set again at the end because the stats
// may have moved.
void Model::Rescale() {
  Context* mc = Ctx(minContext_);
  State* stats = St(mc->stats);
  State* s = St(foundState_);
  {
    State t = *s;
    for (; s != stats; --s) s[0] = s[-1];
    *s = t;
  }
  uint32_t escFreq = uint32_t(mc->summFreq) - s->freq;
  s->freq = uint8_t(s->freq + 4);
  // Away from full order the halving rounds up, so a frequency of 1 survives. At full order it
  // becomes 0 and the symbol is dropped below.
  const uint32_t adder = orderFall_ != 0;
  s->freq = uint8_t((s->freq + adder) >> 1);
  uint32_t sumFreq = s->freq;
  uint32_t i = mc->numStats - 1;
  do {
    escFreq -= (++s)->freq;
    s->freq = uint8_t((s->freq + adder) >> 1);
    sumFreq += s->freq;
    if (s[0].freq > s[-1].freq) {
      State t = *s;
      State* s1 = s;
      do {
        s1[0] = s1[-1];
      } while (--s1 != stats && t.freq > s1[-1].freq);
      *s1 = t;
    }
  } while (--i);
  if (s->freq == 0) {
    const uint32_t numStats = mc->numStats;
    uint32_t zeros = 0;
    // Zeros are all at the end because of the sorting. The walk stops at the first stat at the
    // latest, whose frequency was raised by 4 before halving.
    do {
      ++zeros;
    } while ((--s)->freq == 0);
    // Each removed symbol had frequency 1, which passes to the escape share.
    escFreq += zeros;
    mc->numStats = uint16_t(mc->numStats - zeros);
    if (mc->numStats == 1) {
      State t = *stats;
      // Halves the frequency, rounding up, in step with the escape share. Frequency 40 with escape
      // 4 goes to 20 and 2, then 10 and 1.
      do {
        t.freq = uint8_t(t.freq - (t.freq >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      // Must come after the copy into t, as the free header overwrites the first stat, and before
      // the in-place state is written, as that overwrites mc->stats.
      FreeUnits(mc->stats, (numStats + 1) >> 1);
      *OneState(minContext_) = t;
      foundState_ = minContext_ + 2;
      return;
    }
    uint32_t n0 = (numStats + 1) >> 1, n1 = (uint32_t(mc->numStats) + 1) >> 1;
    if (n0 != n1) mc->stats = ShrinkUnits(mc->stats, n0, n1);
  }
  mc->summFreq = uint16_t(sumFreq + escFreq - (escFreq >> 1));
  foundState_ = mc->stats;
}

// At full order with a successor context already built, the step is just a jump. Otherwise
// UpdateModel has to extend the model first.
void Model::NextContext() {
  uint32_t c = GetSuccessor(St(foundState_));
  if (orderFall_ == 0 && c > text_ && c <= end_ - kUnitSize) {
    minContext_ = maxContext_ = c;
  } else {
    UpdateModel();
  }
}

template <class Decoder>
int Model::DecodeWith(Decoder& rc) {
  if (!base_ || !ValidContext(minContext_)) return -1;
  Context* mc = Ctx(minContext_);
  // The suffix is read next on a binary context and on every escape: its
  // first line is fetched while this context is decoded (damaged data may
  // point anywhere: only addresses in the pool are fetched).
  if (mc->suffix < end_) __builtin_prefetch(At(mc->suffix));
  if (mc->numStats != 1) {
    const uint32_t ns = mc->numStats;
    if (ns > 256 || !ValidStats(mc->stats, ns)) return -1;
    State* s = St(mc->stats);
    // Read before the range decoder's divisions, which hide the load.
    uint32_t hi = s->freq;
    const uint32_t scale = mc->summFreq;
    const uint32_t count = rc.GetCount(scale);
    if (count >= scale) return -1;
    if (count < hi) {
      PrefetchSuccessor(base_, s, text_, end_);
      rc.Decode(0, hi);
      // True when the first symbol holds more than half of the scale. The flag feeds the index of
      // the next binary decision, and runLength_ grows with it.
      prevSuccess_ = 2 * hi > scale;
      runLength_ += int32_t(prevSuccess_);
      foundState_ = Ref(s);
      const int symbol = s->symbol;
      s->freq = uint8_t(hi + 4);
      mc->summFreq = uint16_t(mc->summFreq + 4);
      if (hi + 4 > kMaxFreq) Rescale();
      NextContext();
      return symbol;
    }
    if (!foundState_) return -1;
    prevSuccess_ = 0;
    for (uint32_t i = 1; i < ns; ++i) {
      ++s;
      hi += s->freq;
      if (hi > count) {
        PrefetchSuccessor(base_, s, text_, end_);
        rc.Decode(hi - s->freq, s->freq);
        const int symbol = s->symbol;
        foundState_ = Ref(s);
        s->freq = uint8_t(s->freq + 4);
        mc->summFreq = uint16_t(mc->summFreq + 4);
        // A single swap with the neighbour keeps frequent symbols near the front. The limit is
        // tested only after a swap, since a stat passing kMaxFreq also passes a neighbour that is
        // not above it.
        if (s[0].freq > s[-1].freq) {
          State t = s[0];
          s[0] = s[-1];
          s[-1] = t;
          foundState_ = Ref(s - 1);
          if (s[-1].freq > kMaxFreq) Rescale();
        }
        NextContext();
        return symbol;
      }
    }
    // foundState_ still refers to the previous symbol here, so it must be read before it is
    // cleared below.
    hiBitsFlag_ = kShared.hb2Flag[St(foundState_)->symbol];
    rc.Decode(hi, scale - hi);
    memset(charMask_, 0xFF, sizeof charMask_);
    for (uint32_t i = 0; i < ns; ++i) charMask_[St(mc->stats + i * 6)->symbol] = 0;
    numMasked_ = ns;
    foundState_ = 0;
  } else {
    if (!foundState_) return -1;
    if (!ValidContext(mc->suffix)) return -1;
    hiBitsFlag_ = kShared.hb2Flag[St(foundState_)->symbol];
    State* s = OneState(minContext_);
    const uint32_t suffixStats = Ctx(mc->suffix)->numStats;
    if (suffixStats == 0 || suffixStats > 256 || s->freq == 0 || s->freq > 128) return -1;
    // The slot is chosen by the symbol's frequency, the last prediction's success, the size of the
    // suffix context and flags of the previous and current symbols. The shift puts the sign of
    // runLength_ at bit 5, adding 32 when it is negative.
    uint16_t& prob = binSumm_[s->freq - 1][prevSuccess_ + kShared.ns2BinIndex[suffixStats - 1] + hiBitsFlag_ +
                                          2 * kShared.hb2Flag[s->symbol] + ((uint32_t(runLength_) >> 26) & 0x20)];
    const uint32_t p = prob;
    PrefetchSuccessor(base_, s, text_, end_);
    if (rc.DecodeBinary(p)) {
      prob = uint16_t(p + kInterval - ((p + 32) >> 7));
      foundState_ = Ref(s);
      const int symbol = s->symbol;
      if (s->freq < 128) ++s->freq;
      prevSuccess_ = 1;
      ++runLength_;
      NextContext();
      return symbol;
    }
    // Moves the probability down by about 1/128. From 8192 it falls by 8224 >> 7 = 64 to 8128, and
    // 8128 >> 10 selects entry 7 for initEsc_, which UpdateModel uses when this context gains its
    // second symbol.
    prob = uint16_t(p - ((p + 32) >> 7));
    initEsc_ = kExpEscape[prob >> 10];
    numMasked_ = 1;
    memset(charMask_, 0xFF, sizeof charMask_);
    charMask_[s->symbol] = 0;
    prevSuccess_ = 0;
    foundState_ = 0;
  }

  // Each round moves to a shorter context, leaves out the symbols already ruled out, and either
  // returns a symbol or escapes again. Running out of suffix contexts returns -1.
  for (;;) {
    const uint32_t masked = numMasked_;
    do {
      ++orderFall_;
      uint32_t suffix = mc->suffix;
      if (!suffix || !ValidContext(suffix)) return -1;
      minContext_ = suffix;
      mc = Ctx(suffix);
      if (mc->suffix < end_) __builtin_prefetch(At(mc->suffix));
    } while (mc->numStats == masked);
    const uint32_t ns = mc->numStats;
    if (ns > 256 || ns <= masked || !ValidStats(mc->stats, ns)) return -1;

    SeeSlot* see;
    uint32_t scale;
    if (ns != 256) {
      const uint32_t d = ns - masked;
      if (!mc->suffix || !ValidContext(mc->suffix)) return -1;
      // With ns = 10 and 4 masked symbols, d is 6 and ns2Index[5] selects row 4. The column
      // combines how many symbols the next suffix adds, whether the average frequency is low, and
      // whether more symbols are masked than left.
      see = &see_[kT.ns2Index[d - 1]][(d < uint32_t(Ctx(mc->suffix)->numStats) - ns) +
                                       2 * (uint32_t(mc->summFreq) < 11 * ns) + 4 * (masked > d) + hiBitsFlag_];
      // The estimate is taken out of the sum here. An escape puts the whole scale back, while a
      // found symbol does not, so the escape estimate falls as symbols are found. It is used as at
      // least 1 to keep escape possible.
      uint32_t r = see->summ >> see->shift;
      see->summ = uint16_t(see->summ - r);
      scale = r + (r == 0);
    } else {
      see = &dummySee_;
      scale = 1;
    }

    // One walk over the stats sums the unmasked frequencies without a
    // branch on the mask (on incompressible data it is a coin toss) and
    // keeps the running sums, in which a binary search finds the symbol
    // the count falls on; an escape masks every symbol of the context.
    uint8_t* const first = At(mc->stats);
    uint8_t* const last = first + ns * 6;
    uint32_t sums[256];  // sums[i]: unmasked frequencies of stats 0..i
    uint32_t hi = 0;
    {
      // Four stats a step: the walk is most of the time spent on
      // incompressible data.
      const uint8_t* q = first;
      uint32_t i = 0;
      for (; i + 4 <= ns; i += 4, q += 24) {
        const uint32_t f0 = q[1] & charMask_[q[0]], f1 = q[7] & charMask_[q[6]];
        const uint32_t f2 = q[13] & charMask_[q[12]], f3 = q[19] & charMask_[q[18]];
        sums[i] = hi += f0;
        sums[i + 1] = hi += f1;
        sums[i + 2] = hi += f2;
        sums[i + 3] = hi += f3;
      }
      for (; i < ns; ++i, q += 6) sums[i] = hi += q[1] & charMask_[q[0]];
    }
    scale += hi;
    const uint32_t count = rc.GetCount(scale);
    if (count >= scale) return -1;
    if (count < hi) {
      // The first sum above the count: a masked stat repeats the sum before
      // it, so the one found is unmasked.
      uint32_t lo = 0, len = ns;
      // The answer stays within the len entries from lo on, as the last sum equals hi, which
      // exceeds count. With sums 3, 3, 7, 9 and count 3, lo goes to 2 and stays, passing the
      // masked stat at 1.
      while (len > 1) {
        const uint32_t half = len / 2;
        lo = sums[lo + half - 1] <= count ? lo + half : lo;
        len -= half;
      }
      const uint8_t* q = first + lo * 6;
      const uint32_t acc = sums[lo];
      State* s = reinterpret_cast<State*>(const_cast<uint8_t*>(q));
      rc.Decode(acc - s->freq, s->freq);
      if (see->shift < kPeriodBits && --see->count == 0) {
        // Doubling the sum along with the longer shift keeps the estimate and makes it adapt more
        // slowly. From shift 3 the next period is 3 << 3 = 24 symbols.
        see->summ = uint16_t(see->summ << 1);
        see->count = uint8_t(3 << see->shift++);
      }
      foundState_ = Ref(s);
      const int symbol = s->symbol;
      s->freq = uint8_t(s->freq + 4);
      mc->summFreq = uint16_t(mc->summFreq + 4);
      if (s->freq > kMaxFreq) Rescale();
      runLength_ = initRunLength_;
      // Called directly, as the escapes have raised orderFall_ above 0 and the shortcut in
      // NextContext cannot apply.
      UpdateModel();
      return symbol;
    }
    rc.Decode(hi, scale - hi);
    see->summ = uint16_t(see->summ + scale);
    for (const uint8_t* q = first; q != last; q += 6) charMask_[q[0]] = 0;
    numMasked_ = ns;
  }
}

// The virtual route, for other formats' range decoders; the overload below compiles the same
// template with direct calls.
int Model::DecodeSymbol(RangeSource& rc) { return DecodeWith(rc); }

int Model::DecodeSymbol(RangeDecoder7z& rc) { return DecodeWith(rc); }

}  // namespace DecPpmd7
