// Opening a compound file, its header and geometry, and the two sector
// caches (directory sectors; FAT and mini FAT sectors) with the DIFAT walk.
#include <algorithm>
#include <cstring>
#include <new>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// The shifts give little-endian order on every machine: 0x0102 is stored as 02 01 00 00.
void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

constexpr uint8_t kSignatures[3][8] = {
    {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1},
    {0xD0, 0xCF, 0x11, 0xE0, 0x0E, 0x11, 0xFC, 0x0D},
    {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0},
};

}  // namespace

// h must hold at least 60 bytes, as the cutoff is read at offset 56. The shifts are powers of two,
// 9 for sectors of 512 bytes and 12 for 4096. The mini sector shift and the cutoff are checked for
// major version 4 alone.
int IsCompoundFileHeader(const uint8_t* h) {
  bool signature = false;
  for (const auto& s : kSignatures) signature = signature || std::memcmp(h, s, 8) == 0;
  if (!signature) return 0;
  uint16_t major = LoadU16(h + 26), shift = LoadU16(h + 30), miniShift = LoadU16(h + 32);
  uint32_t cutoff = LoadU32(h + 56);
  if (major == 3 && shift == 9) return 1;
  if (major == 4 && shift == 12 && miniShift == 6 && (cutoff == 4096 || cutoff == 1048576)) return 1;
  return 0;
}

// The buffers start uninitialised. Ordinals of kNoId keep Find from matching a slot before it is
// filled, and stamps of 0 make unused slots the first victims.
void CSSStorage::SectorCache::Init(uint32_t count, uint32_t sectorSize) {
  slots = count;
  counter = 1;
  stamps.fill(0);
  ordinals.fill(kNoId);
  kinds.fill(0);
  buffers = std::make_unique_for_overwrite<uint8_t[]>(size_t{count} * sectorSize);
}

// The slot with the lowest stamp is given up; among equals the lowest index wins.
uint32_t CSSStorage::SectorCache::Victim() const {
  uint32_t victim = 0;
  for (uint32_t i = 1; i < slots; ++i)
    if (stamps[i] < stamps[victim]) victim = i;
  return victim;
}

// The kind is part of the key because fatCache_ holds FAT sectors (0) and mini FAT sectors (1),
// and both count their ordinals from 0.
uint32_t CSSStorage::SectorCache::Find(uint32_t ordinal, uint8_t kind) const {
  for (uint32_t i = 0; i < slots; ++i)
    if (ordinals[i] == ordinal && kinds[i] == kind) return i;
  return kNoId;
}

// All of these follow from the sector size and must agree. A 512-byte sector holds 4 directory
// entries of 128 bytes or 128 FAT entries of 4 bytes; a 4096-byte sector holds 32 or 1024.
int CSSStorage::SetGeometry(uint32_t major) {
  if (major == 3) {
    sectorSize_ = 512;
    sectorShift_ = 9;
    dirPerSectorLog2_ = 2;
    dirMask_ = 3;
    fatPerSector_ = 128;
    fatPerSectorLog2_ = 7;
    fatMask_ = 127;
  } else if (major == 4) {
    sectorSize_ = 4096;
    sectorShift_ = 12;
    dirPerSectorLog2_ = 5;
    dirMask_ = 31;
    fatPerSector_ = 1024;
    fatPerSectorLog2_ = 10;
    fatMask_ = 1023;
  } else {
    return 1;
  }
  return 0;
}

// The steps depend on each other: the header gives the geometry, the geometry sizes the caches,
// and the directory must be bound before its first entry can be read. The host is kept as a plain
// pointer and must outlive the storage. On failure *out is empty.
int CSSStorage::Open(std::unique_ptr<CSSStorage>* out, SSHost* host, uint32_t cacheOptions) {
  out->reset();
  std::unique_ptr<CSSStorage> s(new (std::nothrow) CSSStorage());
  if (!s) return 1;
  try {
    s->host_ = host;
    uint32_t got = 0;
    if (host->ReadAt(0, s->header_, 512, &got) != 0 || got != 512) return 1;
    if (!IsCompoundFileHeader(s->header_)) return 1;
    if (s->SetGeometry(s->MajorVersion()) != 0) return 1;

    // The low four bits choose the directory slots and the next four the FAT slots: 0x21 gives 1
    // and 2. A zero field takes the default of 2 or 4.
    uint32_t dirSlots = cacheOptions & 0xF, fatSlots = (cacheOptions >> 4) & 0xF;
    s->dirCache_.Init(dirSlots ? dirSlots : 2, s->sectorSize_);
    s->fatCache_.Init(fatSlots ? fatSlots : 4, s->sectorSize_);

    uint64_t end = 0;
    if (host->Seek(0, 2, &end) != 0) return 1;
    s->fileSize_ = end;

    for (CSSStream* internal : {&s->miniFat_, &s->miniStream_, &s->dirStream_}) {
      internal->storage_ = s.get();
      internal->runMap_ = std::make_unique<CSSRunMap>(32);
    }
    // The file's length stands in as an upper bound for the directory's size; the real end comes
    // from its sector chain.
    s->dirStream_.BindInternal(LoadU32(s->header_ + 48), end, false);
    // The header counts the mini FAT in sectors: 3 sectors of 512 bytes make 1536 bytes.
    s->miniFat_.BindInternal(LoadU32(s->header_ + 60), uint64_t{LoadU32(s->header_ + 64)} * s->sectorSize_, false);

    uint8_t* sector = nullptr;
    uint32_t slot = 0;
    if (s->GetDirectorySector(0, &sector, &slot) != 0) return 1;
    // The first directory entry holds the start and size of the mini stream.
    s->miniStream_.BindInternal(EntryStart(sector), EntrySize(sector), false);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  *out = std::move(s);
  return 0;
}

CSSStorage::~CSSStorage() = default;

int CSSStorage::ReadFile(uint64_t offset, void* buffer, uint32_t count) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 1;
  uint32_t got = 0;
  return host_->ReadAt(offset, buffer, count, &got) == 0 && got == count ? 0 : 1;
}

int CSSStorage::WriteFile(uint64_t offset, const void* buffer, uint32_t count) {
  // A write may change the DIFAT or the FAT, so the remembered places and the read-ahead are
  // dropped before anything is written, even if the write then fails.
  difatChain_.clear();
  fatSectorOf_.clear();
  fatAheadCount_ = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 1;
  if (host_->Seek(static_cast<int64_t>(offset), 0, nullptr) != 0) return 1;
  uint32_t put = 0;
  if (host_->Write(buffer, count, &put) != 0 || put != count) return 1;
  if (offset + count > fileSize_) fileSize_ = offset + count;
  return 0;
}

// The pointer handed out leads into a cache slot, so its contents change once that slot is reused
// for another sector.
int CSSStorage::GetDirectorySector(uint32_t ordinal, uint8_t** sector, uint32_t* slotOut) {
  SectorCache& c = dirCache_;
  uint32_t slot = c.Find(ordinal, 0);
  if (slot == kNoId) {
    slot = c.Victim();
    uint64_t offset = uint64_t{ordinal} * sectorSize_;
    if (offset >= dirStream_.size_) return 1;
    uint32_t want = sectorSize_;
    uint8_t* buffer = c.buffers.get() + size_t{slot} * sectorSize_;
    uint32_t got = 0;
    // The slot gives up its old ordinal before the read. Otherwise a failed read could leave a
    // half-filled buffer that Find still answers for the old sector. The zero stamp makes the slot
    // the next victim.
    c.ordinals[slot] = kNoId;
    c.stamps[slot] = 0;
    // ReadAt takes a 32-bit offset, and a larger one would be cut off by the cast.
    if (offset > UINT32_MAX || dirStream_.ReadAt(static_cast<uint32_t>(offset), buffer, want, &got) != 0 ||
        got != want)
      return 1;
    c.ordinals[slot] = ordinal;
  }
  c.Stamp(slot);
  *sector = c.buffers.get() + size_t{slot} * sectorSize_;
  if (slotOut) *slotOut = slot;
  return 0;
}

// How many DIFAT chain sectors and FAT sector places are kept (a hostile
// header may claim millions): enough for files of several GiB.
constexpr uint32_t kFatPlaces = 65536;

int CSSStorage::LocateFatSector(uint32_t ordinal, uint32_t* sectorNumber) {
  // The header itself lists the first 109 FAT sectors from offset 76, and 76 + 4 * 109 = 512 is
  // its end.
  if (ordinal < 109) {
    *sectorNumber = LoadU32(header_ + 76 + 4 * ordinal);
    return 0;
  }
  // The last place of a DIFAT sector links to the next one, so 128 places hold 127 FAT sector
  // numbers.
  uint32_t perDifat = fatMask_;  // FAT sector numbers per DIFAT sector
  // With 512-byte sectors, ordinal 300 gives (300 - 109) / 127 = 1, so the number stands in the
  // second chain sector at place 191 - 127 = 64.
  uint32_t k = (ordinal - 109) / perDifat;
  // The chain length from the header bounds the walk, even if the chain loops.
  if (k >= LoadU32(header_ + 72)) return 1;
  const uint32_t slot = ordinal - 109;
  if (slot < fatSectorOf_.size() && fatSectorOf_[slot] != kNoId) {
    *sectorNumber = fatSectorOf_[slot];
    return 0;
  }
  // The walk starts at the last chain sector known on its way.
  uint32_t hop = 0;
  uint32_t current = LoadU32(header_ + 68);
  if (!difatChain_.empty()) {
    // Hops already known are skipped: the walk resumes at sector k, or at the last remembered one
    // before it.
    hop = std::min<uint32_t>(k, static_cast<uint32_t>(difatChain_.size()) - 1);
    current = difatChain_[hop];
  }
  uint8_t value[4];
  for (; hop <= k; ++hop) {
    if (!ValidSector(current)) return 1;
    if (hop == difatChain_.size() && hop < kFatPlaces) difatChain_.push_back(current);
    uint64_t base = (uint64_t{current} + 1) * sectorSize_;
    // On the way the link to the next chain sector is read; in sector k it is the wanted number
    // itself.
    uint32_t index = hop == k ? (ordinal - 109) % perDifat : perDifat;
    if (hop == k && uint64_t{k} * perDifat < kFatPlaces) {
      // The whole DIFAT sector's list at once: the FAT sectors it names
      // are asked for one after another as a file is read through, and
      // each would be read alone. What one read of four bytes would give
      // for any of them is remembered (a read that fails falls back).
      uint8_t table[4096];
      if (4ull * perDifat <= sizeof table && ReadFile(base, table, 4 * perDifat) == 0) {
        const uint32_t first = k * perDifat;
        const uint32_t count = std::min<uint32_t>(perDifat, kFatPlaces - first);
        if (fatSectorOf_.size() < size_t{first} + count) fatSectorOf_.resize(size_t{first} + count, kNoId);
        for (uint32_t i = 0; i < count; ++i) fatSectorOf_[first + i] = LoadU32(table + 4 * i);
        current = LoadU32(table + 4 * index);
        break;
      }
    }
    if (ReadFile(base + 4ull * index, value, 4) != 0) return 1;
    current = LoadU32(value);
  }
  if (slot < kFatPlaces) {
    if (slot >= fatSectorOf_.size()) fatSectorOf_.resize(size_t{slot} + 1, kNoId);
    fatSectorOf_[slot] = current;
  }
  *sectorNumber = current;
  return 0;
}

// With 128 entries per sector, FAT entry 1000 lies in FAT sector 1000 >> 7 = 7. The pointer leads
// into the cache, as with GetDirectorySector.
int CSSStorage::GetFatSector(uint32_t fatEntry, uint8_t** sector) {
  SectorCache& c = fatCache_;
  uint32_t ordinal = fatEntry >> fatPerSectorLog2_;
  uint32_t slot = c.Find(ordinal, 0);
  if (slot == kNoId) {
    uint32_t number = 0;
    // LocateFatSector hands out numbers as the file has them, so the check for a valid sector
    // belongs here.
    if (LocateFatSector(ordinal, &number) != 0 || !ValidSector(number)) return 1;
    slot = c.Victim();
    c.ordinals[slot] = kNoId;
    c.stamps[slot] = 0;
    uint8_t* buffer = c.buffers.get() + size_t{slot} * sectorSize_;
    if (ReadFatSector(ordinal, number, buffer) != 0) return 1;
    c.ordinals[slot] = ordinal;
    c.kinds[slot] = 0;
  }
  c.Stamp(slot);
  *sector = c.buffers.get() + size_t{slot} * sectorSize_;
  return 0;
}

// The most FAT bytes one read brings: FAT sectors for 8 MiB of 512-byte
// sectors or 64 MiB of 4096-byte ones.
constexpr uint32_t kFatAheadBytes = 64 * 1024;

int CSSStorage::ReadFatSector(uint32_t ordinal, uint32_t number, uint8_t* out) {
  // The subtraction is unsigned: an ordinal below the first one held wraps to a huge value and
  // fails the test. The sector number must match too, so the bytes come from the right place in
  // the file.
  if (ordinal - fatAheadFirst_ < fatAheadCount_ && number == fatAheadNumber_ + (ordinal - fatAheadFirst_)) {
    std::memcpy(out, fatAhead_.data() + size_t{ordinal - fatAheadFirst_} * sectorSize_, sectorSize_);
    return 0;
  }
  // Sector 0 comes after the header's sector, hence the added one.
  const uint64_t offset = (uint64_t{number} + 1) * sectorSize_;
  // The FAT sectors after this one that follow it in the file, as far as
  // the file holds them whole.
  const uint32_t most = kFatAheadBytes / sectorSize_;
  uint32_t count = 1;
  // The run grows while the next FAT sector has the next number and ends within the file, so one
  // read can cover it. The comparison with ordinal stops the count if the sum wraps around.
  for (uint32_t next = 0; count < most && ordinal + count > ordinal; ++count) {
    if (LocateFatSector(ordinal + count, &next) != 0 || next != number + count || !ValidSector(next) ||
        (uint64_t{next} + 2) * sectorSize_ > fileSize_)
      break;
  }
  if (count > 1) {
    try {
      fatAhead_.resize(size_t{most} * sectorSize_);
    } catch (const std::bad_alloc&) {
      // Reading ahead is merely faster; without memory for it the single sector is still read.
      count = 1;
    }
  }
  // A run that cannot be read whole leaves the one sector to its own read.
  if (count > 1 && ReadFile(offset, fatAhead_.data(), count * sectorSize_) == 0) {
    fatAheadFirst_ = ordinal;
    fatAheadNumber_ = number;
    fatAheadCount_ = count;
    std::memcpy(out, fatAhead_.data(), sectorSize_);
    return 0;
  }
  // The failed read may have overwritten part of the buffer, so the run described before must not
  // be used again.
  fatAheadCount_ = 0;
  return ReadFile(offset, out, sectorSize_);
}

// The mini FAT is itself a stream, so ordinal counts sectors along that stream, and they are read
// through miniFat_ rather than located through the DIFAT.
int CSSStorage::GetMiniFatSector(uint32_t ordinal, uint8_t** sector) {
  SectorCache& c = fatCache_;
  uint32_t slot = c.Find(ordinal, 1);
  if (slot == kNoId) {
    uint64_t offset = uint64_t{ordinal} * sectorSize_;
    if (offset >= miniFat_.size_ || offset > UINT32_MAX) return 1;
    slot = c.Victim();
    c.ordinals[slot] = kNoId;
    c.stamps[slot] = 0;
    uint8_t* buffer = c.buffers.get() + size_t{slot} * sectorSize_;
    uint32_t got = 0;
    if (miniFat_.ReadAt(static_cast<uint32_t>(offset), buffer, sectorSize_, &got) != 0 || got != sectorSize_)
      return 1;
    c.ordinals[slot] = ordinal;
    c.kinds[slot] = 1;
  }
  c.Stamp(slot);
  *sector = c.buffers.get() + size_t{slot} * sectorSize_;
  return 0;
}

}  // namespace KorCfb
