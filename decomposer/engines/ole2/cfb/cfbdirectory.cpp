// The directory side of the library: loading every entry into the list,
// enumeration, and the searches over the sibling trees.
#include <algorithm>
#include <cstring>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

// Units compare as unsigned numbers, and a zero in both at the same place ends the comparison
// early. For "AB" against "ABC" the third units are 0 and 'C', so the answer is -1. After n equal
// units without a zero the names count as equal.
int CompareWideN(const uint16_t* a, const uint16_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

// The zero that ends the name is not copied, so the searches below append one before they call
// CompareWideN. A name that fills its 32 units is returned whole.
std::vector<uint16_t> EntryName(const uint8_t* raw) {
  std::vector<uint16_t> name;
  for (uint32_t i = 0; i < 32; ++i) {
    uint16_t u = LoadU16(raw + 2 * i);
    if (u == 0) break;
    name.push_back(u);
  }
  return name;
}

// The literal is read in step with raw and no further than its terminator: a longer raw name
// differs there and answers false. The match is exact, case included.
bool EntryNameIs(const uint8_t* raw, const char16_t* name) {
  uint32_t i = 0;
  for (; i < 32; ++i) {
    uint16_t u = LoadU16(raw + 2 * i);
    if (u != static_cast<uint16_t>(name[i])) return false;
    if (u == 0) return true;
  }
  return true;
}

// 0xD7, the multiplication sign, lies among the capitals but has no case, which is why the range
// is split there. 0x9F is mapped by hand because its small form sits far away at 0xFF.
uint8_t ToLower1252(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 32;
  if (c == 0x8A || c == 0x8C) return c + 0x10;
  if (c == 0x9F) return 0xFF;
  return c;
}

// The gap at 0xF7 is the division sign. 0xFF must leave the range as well: subtracting 32 would
// give 0xDF, which is a different letter.
uint8_t ToUpper1252(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFE)) return c - 32;
  if (c == 0x9A || c == 0x9C) return c - 0x10;
  if (c == 0xFF) return 0x9F;
  return c;
}

// Big-endian bytes 00 00 01 02 give 258; read as little-endian, the same four bytes give
// 0x02010000.
uint32_t ReadU32Order(const uint8_t* p, bool littleEndian) {
  if (littleEndian) return LoadU32(p);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t ReadU16Order(const uint8_t* p, bool littleEndian) {
  if (littleEndian) return LoadU16(p);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The answer tells how the list ended, and the entries read before that point stay in entries_
// whatever the code is. Slot i of the directory becomes element i of the list, which the id
// lookups rely on.
int CSSStorage::LoadDirectory() {
  entries_.clear();
  // The holder table describes the old entries, and FindParent would go on answering from it if it
  // stayed marked as built.
  InvalidateParents();
  // The directory stream's length bounds the entry count, so one reservation
  // holds every entry and the vector never moves while it fills.
  const uint64_t slots = dirStream_.size_ / kEntrySize + dirMask_ + 1;
  // The size may come from damaged data, so kMaxEntries caps the reservation.
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(slots, kMaxEntries)));
  for (uint32_t i = 0; i < kMaxEntries;) {
    // With four entries per sector, entry 5 lies in sector 5 >> 2 = 1, at place 5 & 3 = 1.
    uint32_t ordinal = i >> dirPerSectorLog2_;
    uint64_t offset = uint64_t{ordinal} * sectorSize_;
    if (offset >= dirStream_.size_) return kDirEnd;
    // The directory's chain ending at a sector boundary is its normal end;
    // a broken link or an unreadable sector is a damaged directory.
    uint32_t first = 0;
    // The chain is asked before the sector is loaded, because GetDirectorySector answers 1 for
    // every failure and could not tell a normal end from damage.
    int rc = dirStream_.SectorAt(ordinal, &first);
    if (rc == kChainEnds && !dirStream_.ChainBroken()) return kDirEnd;
    uint8_t* sector = nullptr;
    if (rc != 0 || GetDirectorySector(ordinal, &sector, nullptr) != 0) return kDirReadError;
    // k and i advance together, so a sector that is used up leaves i at the first entry of the
    // next one.
    for (uint32_t k = i & dirMask_; k <= dirMask_ && i < kMaxEntries; ++k, ++i) {
      const uint8_t* raw = sector + kEntrySize * k;
      uint8_t type = EntryTypeOf(raw);
      if (i > 0 && type == kTypeRoot) return kDirSecondRoot;
      // An empty slot whose sibling links are not both zero is an unused entry inside the
      // directory. It is stored like the others, or the numbers of the entries after it would
      // shift.
      if (type == kTypeEmpty && EntryLeft(raw) == 0 && EntryRight(raw) == 0) return kDirEnd;
      CSSDirectoryEntry& entry = entries_.emplace_back();
      entry.index = i;
      std::memcpy(entry.raw, raw, kEntrySize);
    }
  }
  return kDirTooMany;
}

// The pointer answered leads into entries_ and holds until the list is loaded again.
int CSSStorage::GetEntry(uint32_t index, const uint8_t** raw) const {
  const CSSDirectoryEntry* e = Entry(index);
  if (!e) return 1;
  *raw = e->raw;
  return 0;
}

int CSSStorage::GetChildId(uint32_t index, uint32_t* child) const {
  const CSSDirectoryEntry* e = Entry(index);
  if (!e) return 1;
  *child = EntryChild(e->raw);
  return 0;
}

// The callback steers the scan: 0 goes on, 1 stops and binds the stream, 2 stops without binding,
// and other codes fail. *position moves just past the entry that stopped the scan, so a repeated
// call resumes there; on failure it keeps its value.
int CSSStorage::EnumerateEntries(const EnumCallback& callback, uint32_t* position, CSSStream* stream) {
  for (uint32_t i = *position;; ++i) {
    const CSSDirectoryEntry* e = Entry(i);
    if (i >= kMaxEntries || !e) return 1;
    if (i > 0 && EntryTypeOf(e->raw) == kTypeRoot) return kDirSecondRoot;
    int rc = callback(*e, i);
    if (rc == 0) continue;
    if (rc == 1 || rc == 2) {
      if (rc == 1 && stream) stream->Bind(i, e->raw);
      *position = i + 1;
      return 0;
    }
    return 1;
  }
}

// The stack must already hold the top node. The callback's codes mean the same as in
// EnumerateEntries, and a tree used up without a stop answers 1, meaning not found.
int CSSStorage::SearchTree(const SearchCallback& callback, CSSEntryStack* stack, CSSStream* stream) {
  for (uint32_t steps = 0; !stack->Empty(); ++steps) {
    // Sibling links in a damaged file can form a loop, and nothing marks visited nodes here, so
    // the step limit is what ends the walk.
    if (steps >= kMaxEntries) return 1;
    uint32_t id = stack->Pop();
    const CSSDirectoryEntry* e = Entry(id);
    if (!e) return 1;
    // Right goes on the stack before left, so the left subtree is visited first. Both are pushed
    // before the callback runs.
    if (EntryRight(e->raw) != kNoId) stack->Push(EntryRight(e->raw));
    if (EntryLeft(e->raw) != kNoId) stack->Push(EntryLeft(e->raw));
    int rc = callback(e->raw, id);
    if (rc == 0) continue;
    if (rc == 1) {
      if (stream) stream->Bind(id, e->raw);
      return 0;
    }
    return rc == 2 ? 0 : 1;
  }
  return 1;
}

// The visiting order is that of SearchTree, but the aim is to see the whole tree: an emptied stack
// or a reached step limit is success, and a nonzero answer from the visitor is passed on
// unchanged.
int CSSStorage::WalkTree(const SearchCallback& visitor, CSSEntryStack* stack) {
  for (uint32_t steps = 0; !stack->Empty(); ++steps) {
    if (steps >= kMaxEntries) return 0;
    uint32_t id = stack->Pop();
    const CSSDirectoryEntry* e = Entry(id);
    if (!e) return 1;
    if (EntryRight(e->raw) != kNoId) stack->Push(EntryRight(e->raw));
    if (EntryLeft(e->raw) != kNoId) stack->Push(EntryLeft(e->raw));
    int rc = visitor(e->raw, id);
    if (rc != 0) return rc;
  }
  return 0;
}

// Every entry's holder is found in one pass over the storages, in number
// order, each sibling tree walked like SearchTree (stack of 128, 16384 steps):
// the first storage whose walk reaches an entry holds it. A node that
// already has a holder is not walked again, so trees shared between storages
// or looping through each other cost one visit per entry, not one per
// storage.
void CSSStorage::BuildParents() {
  const uint32_t count = EntryCount();
  parentOf_.assign(count, kNoId);
  // Set before the walks, so that the early return at a second root still leaves the table counted
  // as built.
  parentsBuilt_ = true;
  CSSEntryStack stack(128);
  for (uint32_t s = 0; s < count && s < kMaxEntries; ++s) {
    const uint8_t* raw = entries_[s].raw;
    uint8_t type = EntryTypeOf(raw);
    if (s > 0 && type == kTypeRoot) return;
    if (type != kTypeStorage && type != kTypeRoot) continue;
    uint32_t c = EntryChild(raw);
    if (c >= count) continue;
    stack.Start(c);
    for (uint32_t steps = 0; !stack.Empty() && steps < kMaxEntries; ++steps) {
      uint32_t id = stack.Pop();
      // The first holder wins. If storages 0 and 4 both reach entry 7, parentOf_[7] stays 0.
      if (id >= count || parentOf_[id] != kNoId) continue;
      parentOf_[id] = s;
      const uint8_t* e = entries_[id].raw;
      if (EntryRight(e) != kNoId) stack.Push(EntryRight(e));
      if (EntryLeft(e) != kNoId) stack.Push(EntryLeft(e));
    }
  }
}

// The table is built on the first question after a load. *child receives the top node of the
// holder's sibling tree, which need not be the target itself. Entries that no storage reaches
// answer 1.
int CSSStorage::FindParent(uint32_t target, uint32_t* storage, uint32_t* child) {
  if (!parentsBuilt_) BuildParents();
  if (target >= parentOf_.size() || parentOf_[target] == kNoId) return 1;
  uint32_t s = parentOf_[target];
  if (storage) *storage = s;
  if (child) *child = EntryChild(entries_[s].raw);
  return 0;
}

int CSSStorage::FindStreamInTree(uint32_t child, const uint16_t* name, uint32_t* found) {
  CSSEntryStack stack(128);
  stack.Start(child);
  bool hit = false;
  SearchTree(
      [&](const uint8_t* raw, uint32_t index) {
        if (EntryTypeOf(raw) != kTypeStream) return 0;
        std::vector<uint16_t> n = EntryName(raw);
        n.push_back(0);
        // The limit of 32 matters for a name without a terminator: the appended zero is then
        // element 32, which is not compared.
        if (CompareWideN(n.data(), name, 32) != 0) return 0;
        hit = true;
        *found = index;
        return 2;
      },
      &stack, nullptr);
  return hit ? 0 : 1;
}

// The answer is the reverse of FindStreamInTree: 1 when found, 0 when not. The search covers the
// whole tree that holds the entry, the entry itself included, and accepts entries of whatever
// type.
int CSSStorage::FindSiblingByName(uint32_t entry, const uint16_t* name, uint32_t* found) {
  uint32_t c = 0;
  if (FindParent(entry, nullptr, &c) != 0) return 0;
  CSSEntryStack stack(128);
  stack.Start(c);
  bool hit = false;
  SearchTree(
      [&](const uint8_t* raw, uint32_t index) {
        std::vector<uint16_t> n = EntryName(raw);
        n.push_back(0);
        if (CompareWideN(n.data(), name, 32) != 0) return 0;
        hit = true;
        *found = index;
        return 2;
      },
      &stack, nullptr);
  return hit ? 1 : 0;
}

}  // namespace KorCfb
