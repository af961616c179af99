// Changing an open compound file in place: stream bytes, table sectors
// written back, streams lengthened by sectors appended at the end (the FAT
// and the DIFAT growing as needed) or shortened with the rest of their
// chain freed, entry sizes, and entries unlinked from their sibling tree.
// Existing sectors never move; freed ones are only marked free.
#include <algorithm>
#include <cstring>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

namespace {
// Edits land directly in the file: stream bytes are mapped to file ranges and overwritten, and
// table sectors are changed in the cache, then put back whole. Growing a stream goes from data to
// bookkeeping: sectors are appended and chained, FAT and DIFAT sectors added on the way get their
// own entries, and the directory size comes last. A step that fails returns 1 and leaves the
// earlier writes in place, since nothing is rolled back. The calls share the header copy,
// fileSize_ and the table cache.
constexpr uint32_t kZeroPiece = 512;
}

// Unlike ReadAt, this does not clip to size_: the chain alone sets the limit, and Map failing past
// its end gives 1. put receives the full count before the first byte is written, so it means
// something only when 0 is returned.
int CSSStream::WriteAt(uint32_t offset, const void* data, uint32_t count, uint32_t* put) {
  if (put) *put = count;
  EmptyReadBuffer();
  const auto* in = static_cast<const uint8_t*>(data);
  while (count > 0) {
    uint64_t at = 0;
    uint32_t piece = 0;
    if (Map(offset, count, &at, &piece) != 0 || piece == 0) return 1;
    if (storage_->WriteFile(at, in, piece) != 0) return 1;
    in += piece;
    offset += piece;
    count -= piece;
  }
  return 0;
}

int CSSStream::ZeroFill(uint32_t offset, uint32_t count) {
  static const uint8_t kZeros[kZeroPiece] = {};
  while (count > 0) {
    uint32_t piece = std::min(count, kZeroPiece);
    if (WriteAt(offset, kZeros, piece, nullptr) != 0) return 1;
    offset += piece;
    count -= piece;
  }
  return 0;
}

// Moving 1200 bytes up copies 512 at 688, 512 at 176, then 176 at 0. The source must lie inside
// size_, or the clipped read makes got differ from n; the target must already have sectors.
int CSSStream::MoveBytes(uint32_t from, uint32_t to, uint32_t count) {
  uint8_t piece[kZeroPiece];
  for (uint32_t done = 0; done < count;) {
    uint32_t n = std::min(count - done, kZeroPiece);
    // Overlapping ranges: forwards when moving down, backwards when up.
    uint32_t at = from >= to ? done : count - done - n;
    uint32_t got = 0;
    if (ReadAt(from + at, piece, n, &got) != 0 || got != n) return 1;
    if (WriteAt(to + at, piece, n, nullptr) != 0) return 1;
    done += n;
  }
  return 0;
}

int CSSStorage::GetFatSectorOffset(uint32_t fatEntry, uint64_t* offset) {
  uint32_t number = 0;
  if (LocateFatSector(fatEntry >> fatPerSectorLog2_, &number) != 0 || !ValidSector(number)) return 1;
  *offset = (uint64_t{number} + 1) * sectorSize_;
  return 0;
}

// The pointer must be the very cache slot that holds this entry's table sector. If another load
// has taken the slot since, the write is refused instead of putting one table's bytes over
// another's.
int CSSStorage::PutFatSector(uint32_t fatEntry, const uint8_t* sector) {
  uint32_t slot = fatCache_.Find(fatEntry >> fatPerSectorLog2_, 0);
  if (slot == kNoId || fatCache_.buffers.get() + size_t{slot} * sectorSize_ != sector) return 1;
  uint64_t offset = 0;
  if (GetFatSectorOffset(fatEntry, &offset) != 0) return 1;
  return WriteFile(offset, sector, sectorSize_);
}

int CSSStorage::PutMiniFatSector(uint32_t miniFatEntry, const uint8_t* sector) {
  uint32_t ordinal = miniFatEntry >> fatPerSectorLog2_;
  uint32_t slot = fatCache_.Find(ordinal, 1);
  if (slot == kNoId || fatCache_.buffers.get() + size_t{slot} * sectorSize_ != sector) return 1;
  return miniFat_.WriteAt(ordinal * sectorSize_, sector, sectorSize_, nullptr);
}

int CSSStorage::PutDirectorySector(uint32_t entry) {
  const CSSDirectoryEntry* e = Entry(entry);
  if (!e) return 1;
  uint8_t* sector = nullptr;
  uint32_t ordinal = entry >> dirPerSectorLog2_;
  if (GetDirectorySector(ordinal, &sector, nullptr) != 0) return 1;
  std::memcpy(sector + kEntrySize * (entry & dirMask_), e->raw, kEntrySize);
  return dirStream_.WriteAt(ordinal * sectorSize_, sector, sectorSize_, nullptr);
}

int CSSStorage::WriteHeader() { return WriteFile(0, header_, 512); }

int CSSStorage::SetEntrySize(uint32_t entry, uint32_t size) {
  CSSDirectoryEntry* e = Entry(entry);
  if (!e) return 1;
  StoreU32(e->raw + 120, size);
  StoreU32(e->raw + 124, 0);
  return PutDirectorySector(entry);
}

// Fails when no FAT sector covers the number yet; Grow and MarkFatSectors take that as the cue to
// add one.
int CSSStorage::FatEntryOf(uint32_t sector, uint32_t* value) {
  uint8_t* table = nullptr;
  if (GetFatSector(sector, &table) != 0) return 1;
  *value = LoadU32(table + 4 * (sector & fatMask_));
  return 0;
}

// Sets a FAT entry, adding the FAT sector that holds it when there is none
// yet, and writes that sector back.
int CSSStorage::SetFatEntry(uint32_t sector, uint32_t value) {
  uint8_t* table = nullptr;
  if (GetFatSector(sector, &table) != 0) {
    if (AddFatSector(sector) != 0 || GetFatSector(sector, &table) != 0) return 1;
  }
  StoreU32(table + 4 * (sector & fatMask_), value);
  return PutFatSector(sector, table);
}

// The number follows from the file length: with 512-byte sectors, 5120 bytes give 5120 / 512 - 1 =
// 9. An empty file is refused too, because 0 - 1 wraps to a huge value.
int CSSStorage::AppendSector(const uint8_t* data, uint32_t* sectorNumber) {
  uint64_t end = fileSize_;
  if (end % sectorSize_ != 0 || end / sectorSize_ - 1 >= kFirstSpecial) return 1;
  if (WriteFile(end, data, sectorSize_) != 0) return 1;
  *sectorNumber = static_cast<uint32_t>(end / sectorSize_ - 1);
  return 0;
}

int CSSStorage::AppendDifatSector(uint32_t* sectorNumber) {
  std::vector<uint8_t> s(sectorSize_, 0xFF);
  StoreU32(s.data() + sectorSize_ - 4, kEndOfChain);
  return AppendSector(s.data(), sectorNumber);
}

// Loads DIFAT sector n, counted from 0, and appends it first when n equals the header's count; a
// larger n fails. With count 2 and n 2, the walk finds no successor at k = 1, stores the new
// number in that link and goes on to k = 2.
int CSSStorage::GetDifatSector(uint32_t n, std::vector<uint8_t>* sector, uint64_t* offset) {
  uint32_t count = LoadU32(header_ + 72);
  if (n > count) return 1;
  uint32_t appended = kNoId;
  if (n == count) {
    if (AppendDifatSector(&appended) != 0) return 1;
    if (count == 0) StoreU32(header_ + 68, appended);
    StoreU32(header_ + 72, count + 1);
    if (WriteHeader() != 0) return 1;
  }
  sector->resize(sectorSize_);
  uint32_t current = LoadU32(header_ + 68);
  for (uint32_t k = 0; k <= n; ++k) {
    if (!ValidSector(current)) return 1;
    uint64_t at = (uint64_t{current} + 1) * sectorSize_;
    if (ReadFile(at, sector->data(), sectorSize_) != 0) return 1;
    if (k == n) {
      *offset = at;
      return 0;
    }
    uint32_t next = LoadU32(sector->data() + sectorSize_ - 4);
    if (next >= kFirstSpecial) {
      if (appended == kNoId || k != n - 1) return 1;
      StoreU32(sector->data() + sectorSize_ - 4, appended);
      if (WriteFile(at + sectorSize_ - 4, sector->data() + sectorSize_ - 4, 4) != 0) return 1;
      next = appended;
    }
    current = next;
  }
  return 1;
}

// The header lists the first 109 FAT sectors. Each DIFAT sector lists fatMask_ more, its last slot
// being the link: with 512-byte sectors, ordinal 240 gives 240 - 109 = 131, so DIFAT sector 131 /
// 127 = 1, slot 4. The new sector's own FAT entry stays free until MarkFatSectors runs.
int CSSStorage::AddFatSector(uint32_t fatEntry) {
  std::vector<uint8_t> fresh(sectorSize_, 0xFF);
  uint32_t s = 0;
  const uint32_t ordinal = fatEntry >> fatPerSectorLog2_;
  if (ordinal < 109) {
    if (LoadU32(header_ + 76 + 4 * ordinal) != kFreeSector) return 1;
    if (AppendSector(fresh.data(), &s) != 0) return 1;
    StoreU32(header_ + 76 + 4 * ordinal, s);
  } else {
    const uint32_t per = fatMask_;
    std::vector<uint8_t> difat;
    uint64_t at = 0;
    if (GetDifatSector((ordinal - 109) / per, &difat, &at) != 0) return 1;
    const uint32_t index = (ordinal - 109) % per;
    if (LoadU32(difat.data() + 4 * index) != kFreeSector) return 1;
    if (AppendSector(fresh.data(), &s) != 0) return 1;
    StoreU32(difat.data() + 4 * index, s);
    if (WriteFile(at + 4 * index, difat.data() + 4 * index, 4) != 0) return 1;
  }
  // Other readers size the FAT by the header's count of FAT sectors.
  StoreU32(header_ + 44, LoadU32(header_ + 44) + 1);
  return WriteHeader();
}

// Marks the sectors from first to the end of the file. That can itself append a FAT sector, for
// example when e is 128 and the 512-byte FAT sector at hand covers 0 to 127, so the recursion
// marks what came after count was taken. It ends when a pass appends nothing, or fails once depth
// passes 3.
int CSSStorage::MarkFatSectors(uint32_t first, uint32_t depth) {
  if (depth > 3) return 1;
  const uint64_t count64 = fileSize_ / sectorSize_ - 1;
  if (count64 >= kFirstSpecial) return 1;
  const uint32_t count = static_cast<uint32_t>(count64);
  if (first == count) return 0;
  if (first > count) return 1;
  for (uint32_t e = first; e < count; ++e) {
    uint32_t value = 0;
    if (FatEntryOf(e, &value) != 0) {
      if (AddFatSector(e) != 0 || FatEntryOf(e, &value) != 0) return 1;
    }
    if (value != kFreeSector || SetFatEntry(e, kFatSector) != 0) return 1;
  }
  return MarkFatSectors(count, depth + 1);
}

// MarkFatSectors labels both kinds of appended sector alike, so this follows the DIFAT chain and
// relabels its members.
int CSSStorage::MarkDifatSectors() {
  const uint32_t count = LoadU32(header_ + 72);
  uint32_t current = LoadU32(header_ + 68);
  uint8_t link[4];
  for (uint32_t k = 0; k < count; ++k) {
    if (!ValidSector(current)) return 1;
    uint32_t value = 0;
    if (FatEntryOf(current, &value) != 0) return 1;
    if (value == kFatSector) {
      if (SetFatEntry(current, kDifatSector) != 0) return 1;
    } else if (value != kDifatSector) {
      return 1;
    }
    if (ReadFile((uint64_t{current} + 1) * sectorSize_ + sectorSize_ - 4, link, 4) != 0) return 1;
    current = LoadU32(link);
  }
  return 0;
}

// Adds only the sectors that rounding calls for: from 5000 to 6000 bytes with 512-byte sectors,
// have is 10, need is 12 and n is 2. If need equals have, only the directory entry changes.
int CSSStream::Grow(uint32_t newSize) {
  if (mini_ || size_ <= 4095 || newSize < size_) return 1;
  if (newSize == size_) return 0;
  CSSStorage* st = storage_;
  const uint32_t ss = st->sectorSize_;
  const uint64_t have = (uint64_t{size_} + ss - 1) / ss, need = (uint64_t{newSize} + ss - 1) / ss;
  if (need > have) {
    const uint32_t n = static_cast<uint32_t>(need - have);
    uint64_t end = 0;
    if (st->host_->Seek(0, 2, &end) != 0) return 1;
    st->fileSize_ = end;
    if (end % ss) {
      std::vector<uint8_t> pad(ss - end % ss, 0);
      if (st->WriteFile(end, pad.data(), static_cast<uint32_t>(pad.size())) != 0) return 1;
    }
    std::vector<uint8_t> zeros(ss, 0);
    uint32_t p = 0, s = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // The data sectors are appended before any FAT sector, so they run from p to p + n - 1
      // without a gap and can be chained by counting.
      if (st->AppendSector(zeros.data(), &s) != 0) return 1;
      if (i == 0) p = s;
    }
    uint32_t last = 0, value = 0;
    if (SectorAt(static_cast<uint32_t>(have - 1), &last) != 0) return 1;
    if (st->FatEntryOf(last, &value) != 0 || value != kEndOfChain) return 1;
    if (st->SetFatEntry(last, p) != 0) return 1;
    for (uint32_t i = 0; i < n; ++i) {
      if (st->FatEntryOf(p + i, &value) != 0) {
        if (st->AddFatSector(p + i) != 0 || st->FatEntryOf(p + i, &value) != 0) return 1;
      }
      if (value != kFreeSector) return 1;
      if (st->SetFatEntry(p + i, i + 1 < n ? p + i + 1 : kEndOfChain) != 0) return 1;
    }
    if (st->MarkFatSectors(p + n, 0) != 0 || st->MarkDifatSectors() != 0) return 1;
  }
  if (st->SetEntrySize(entry_, newSize) != 0) return 1;
  size_ = newSize;
  return 0;
}

// An entry's size decides whether it is bound to the mini stream, so a cut across the cutoff is
// refused. From 300 to 100 bytes in the mini stream, g is 1 and f is 4: the mini sector at
// position 1 becomes the end of the chain, and those at 2, 3 and 4 are freed.
int CSSStream::Truncate(uint32_t newSize) {
  if (newSize > size_) return 1;
  if (newSize == size_) return 0;
  CSSStorage* st = storage_;
  const uint32_t cutoff = LoadU32(st->header_ + 56);
  if (mini_ ? newSize >= cutoff : newSize < cutoff) return 1;
  // Done while the chain is whole, because WriteAt needs it to reach the bytes being dropped.
  if (ZeroFill(newSize, size_ - newSize) != 0) return 1;
  const uint32_t unit = mini_ ? 64 : st->sectorSize_;
  if (newSize == 0) return 1;
  const uint32_t g = (newSize - 1) / unit, f = (size_ - 1) / unit;
  uint32_t sg = 0, sf = 0;
  if (SectorAt(g, &sg) != 0 || SectorAt(f, &sf) != 0) return 1;
  if (f > g) {
    uint32_t current = sg, lastFreed = kNoId;
    for (uint32_t k = 0; k <= f - g; ++k) {
      uint8_t* table = nullptr;
      const uint32_t log2 = st->fatPerSectorLog2_, mask = st->fatMask_;
      int rc = mini_ ? st->GetMiniFatSector(current >> log2, &table) : st->GetFatSector(current, &table);
      if (rc != 0) return 1;
      uint32_t next = LoadU32(table + 4 * (current & mask));
      StoreU32(table + 4 * (current & mask), k == 0 ? kEndOfChain : kFreeSector);
      rc = mini_ ? st->PutMiniFatSector(current, table) : st->PutFatSector(current, table);
      if (rc != 0) return 1;
      if (k > 0) lastFreed = current;
      if (k < f - g) {
        if (next >= kFirstSpecial) return 1;
        current = next;
      }
    }
    if (lastFreed != sf) return 1;
  }
  // The accessor keeps its old view: it is to be bound again.
  return st->SetEntrySize(entry_, newSize);
}

// The siblings under parent form a binary tree, linked at 68 (left), 72 (right) and 76 (child). A
// removed stream's sectors are not freed here.
int CSSStorage::RemoveEntry(uint32_t parent, uint32_t entry) {
  CSSDirectoryEntry* p = Entry(parent);
  CSSDirectoryEntry* x = Entry(entry);
  if (!p || !x) return 1;
  // Find X and the node that links to it.
  uint32_t holder = kNoId;
  bool found = false;
  {
    CSSEntryStack stack(128);
    stack.Start(EntryChild(p->raw));
    for (uint32_t steps = 0; !stack.Empty() && steps < kMaxEntries - 1 && !found; ++steps) {
      uint32_t id = stack.Pop();
      const CSSDirectoryEntry* e = Entry(id);
      if (!e) return 1;
      if (id == entry) {
        found = true;
        break;
      }
      for (uint32_t link : {EntryLeft(e->raw), EntryRight(e->raw)}) {
        if (link == entry) holder = id;
        if (link != kNoId) stack.Push(link);
      }
    }
  }
  if (!found) return 1;
  const uint32_t left = EntryLeft(x->raw), right = EntryRight(x->raw);
  uint32_t replacement = left != kNoId ? left : right;
  if (left != kNoId && right != kNoId) {
    // With two children, the leftmost node m of the right subtree takes the entry's place, which
    // keeps the order. If left is 3, right is 7, 7 has left 5 and 5 has right 6, then m is 5 and q
    // is 7: 7 gets 6 as its left, and 5 gets 3 and 7.
    uint32_t m = right, q = entry;
    for (uint32_t steps = 0; steps < 4096; ++steps) {
      const CSSDirectoryEntry* e = Entry(m);
      if (!e) return 1;
      if (EntryLeft(e->raw) == kNoId) break;
      q = m;
      m = EntryLeft(e->raw);
    }
    CSSDirectoryEntry* me = Entry(m);
    if (!me || EntryLeft(me->raw) != kNoId) return 1;
    if (q != entry) {
      StoreU32(Entry(q)->raw + 68, EntryRight(me->raw));
      if (PutDirectorySector(q) != 0) return 1;
    }
    StoreU32(me->raw + 68, left);
    if (q != entry) StoreU32(me->raw + 72, right);
    if (PutDirectorySector(m) != 0) return 1;
    replacement = m;
  }
  if (EntryChild(p->raw) == entry) {
    StoreU32(p->raw + 76, replacement);
    if (PutDirectorySector(parent) != 0) return 1;
  } else {
    CSSDirectoryEntry* h = Entry(holder);
    if (!h) return 1;
    StoreU32(h->raw + (EntryLeft(h->raw) == entry ? 68 : 72), replacement);
    if (PutDirectorySector(holder) != 0) return 1;
  }
  // Blanked only after the tree links are written, so no link rewritten above waits on an entry
  // that is already empty.
  std::memset(x->raw, 0, 64);
  StoreU16(x->raw + 64, 0);
  x->raw[66] = kTypeEmpty;
  StoreU32(x->raw + 68, kNoId);
  StoreU32(x->raw + 72, kNoId);
  StoreU32(x->raw + 76, kNoId);
  InvalidateParents();
  return PutDirectorySector(entry);
}

}  // namespace KorCfb
