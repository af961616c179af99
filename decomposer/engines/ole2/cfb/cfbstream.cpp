// Stream accessors: binding to a directory entry, chain resolution through
// the FAT or the mini FAT (remembered in a run map and a position cache),
// mapping stream offsets to contiguous file ranges, and reading.
#include <algorithm>
#include <cstring>
#include <new>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

namespace {
constexpr uint32_t kMiniSector = 64;
constexpr uint32_t kMiniLimit = 4095;  // streams up to this size live in the mini stream
constexpr uint32_t kReadBufferSize = 512;
constexpr uint32_t kUserRuns = 256;
}  // namespace

void CSSRunMap::Reset(uint32_t start) {
  runs_.clear();
  runs_.push_back({0, start, 1});
  covered_ = 1;
}

bool CSSRunMap::Lookup(uint32_t position, uint32_t* sector) const {
  if (position >= covered_ || runs_.empty()) return false;
  auto it = std::upper_bound(runs_.begin(), runs_.end(), position,
                             [](uint32_t p, const Run& r) { return p < r.position; });
  --it;
  *sector = it->first + (position - it->position);
  return true;
}

uint32_t CSSRunMap::AppendRun(uint32_t sector, uint32_t count) {
  uint32_t taken = 0;
  while (taken < count) {
    Run& last = runs_.back();
    if (sector + taken == last.first + last.length && last.length < UINT32_MAX) {
      const uint32_t n = std::min(count - taken, UINT32_MAX - last.length);
      last.length += n;
      covered_ += n;
      taken += n;
    } else {
      if (runs_.size() >= capacity_) break;
      runs_.push_back({covered_, sector + taken, 1});
      ++covered_;
      ++taken;
    }
  }
  return taken;
}

uint32_t CSSRunMap::LastSector() const { return runs_.back().first + runs_.back().length - 1; }

bool CSSRunMap::Append(uint32_t sector) {
  Run& last = runs_.back();
  if (sector == last.first + last.length && last.length < UINT32_MAX) {
    ++last.length;
  } else {
    if (runs_.size() >= capacity_) return false;
    runs_.push_back({covered_, sector, 1});
  }
  ++covered_;
  return true;
}

int CSSStream::Create(CSSStorage* storage, std::unique_ptr<CSSStream>* out, uint32_t options) {
  out->reset();
  std::unique_ptr<CSSStream> s(new (std::nothrow) CSSStream());
  if (!s) return 1;
  s->storage_ = storage;
  if (options & kWithRunMap) {
    s->runMap_.reset(new (std::nothrow) CSSRunMap(kUserRuns));
    if (!s->runMap_) return 1;
  }
  if ((options & kWithReadBuffer) && s->AttachReadBuffer() != 0) return 1;
  *out = std::move(s);
  return 0;
}

CSSStream::~CSSStream() = default;

int CSSStream::AttachReadBuffer() {
  if (buffer_) return 0;
  buffer_.reset(new (std::nothrow) uint8_t[kReadBufferSize]);
  if (!buffer_) return 1;
  EmptyReadBuffer();
  return 0;
}

void CSSStream::BindInternal(uint32_t start, uint64_t size, bool mini) {
  start_ = start;
  uint64_t limit = storage_->fileSize_;
  if (size > limit) size = limit;
  size_ = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  mini_ = mini;
  cachedPosition_ = kNoId;
  broken_ = false;
  if (runMap_) runMap_->Reset(start);
  EmptyReadBuffer();
}

void CSSStream::Bind(uint32_t entry, const uint8_t* raw) {
  entry_ = entry;
  BindInternal(EntryStart(raw), EntrySize(raw), EntrySize(raw) <= kMiniLimit);
}

int CSSStream::BindByIndex(uint32_t entry) {
  const CSSDirectoryEntry* e = storage_->Entry(entry);
  if (!e) return 1;
  Bind(entry, e->raw);
  return 0;
}

int CSSStream::NextSector(uint32_t current, uint32_t* next) {
  uint8_t* table = nullptr;
  const uint32_t log2 = storage_->fatPerSectorLog2_, mask = storage_->fatMask_;
  int rc = mini_ ? storage_->GetMiniFatSector(current >> log2, &table) : storage_->GetFatSector(current, &table);
  if (rc != 0) return 1;
  *next = LoadU32(table + 4 * (current & mask));
  return 0;
}

int CSSStream::SectorAt(uint32_t position, uint32_t* sector) {
  broken_ = false;
  auto valid = [this](uint32_t s) { return ValidAt(s); };
  auto ends = [this](uint32_t s) {
    cachedPosition_ = kNoId;
    // The chain's own end (or a free entry) is an early end; any other
    // marker or a sector outside the file is a broken chain.
    broken_ = !(s == kEndOfChain || s == kFreeSector);
    return kChainEnds;
  };

  uint32_t pos = 0, current = start_;
  if (runMap_) {
    uint32_t hit = 0;
    if (runMap_->Lookup(position, &hit)) {
      if (!valid(hit)) return ends(hit);
      *sector = hit;
      return 0;
    }
    pos = runMap_->Covered() - 1;
    current = runMap_->LastSector();
  }
  if (cachedPosition_ != kNoId && cachedPosition_ >= pos && cachedPosition_ <= position) {
    pos = cachedPosition_;
    current = cachedSector_;
  }
  if (!valid(current)) return ends(current);
  while (pos < position) {
    uint32_t next = 0;
    if (NextSector(current, &next) != 0) {
      cachedPosition_ = kNoId;
      return 1;
    }
    if (!valid(next)) return ends(next);
    ++pos;
    current = next;
    if (runMap_ && pos == runMap_->Covered()) runMap_->Append(current);
  }
  cachedPosition_ = pos;
  cachedSector_ = current;
  *sector = current;
  return 0;
}

int CSSStream::Map(uint32_t offset, uint32_t length, uint64_t* fileOffset, uint32_t* mapped) {
  const uint32_t unit = mini_ ? kMiniSector : storage_->sectorSize_;
  const uint32_t shift = mini_ ? 6 : storage_->sectorShift_;
  uint32_t pos = offset >> shift, first = 0;
  int rc = SectorAt(pos, &first);
  if (rc != 0) return rc;
  uint32_t within = offset & (unit - 1);
  uint64_t contiguous = unit - within;
  // The run goes on while each next position's sector is the one after.
  // Past what the run map holds, the next sector is one step of the chain
  // from the one before, which SectorAt would also take (its cache, or the
  // map's last sector, stands at the position before): the steps are taken
  // here, as many at once as the table sector in hand describes, and what
  // SectorAt would have kept of them (the map, the cache, the broken link)
  // is kept once for all of them.
  const uint32_t log2 = storage_->fatPerSectorLog2_, mask = storage_->fatMask_;
  const uint8_t* table = nullptr;
  uint32_t tableOrdinal = kNoId;
  uint32_t k = 1, previous = first;
  while (contiguous < length) {
    const uint32_t p = pos + k;
    if ((runMap_ && p < runMap_->Covered()) || cachedPosition_ == p) {
      uint32_t s = 0;
      if (SectorAt(p, &s) != 0 || s != first + k) break;
      previous = s;
      contiguous += unit;
      ++k;
      continue;
    }
    broken_ = false;
    const uint32_t ordinal = previous >> log2;
    if (ordinal != tableOrdinal) {
      uint8_t* t = nullptr;
      if ((mini_ ? storage_->GetMiniFatSector(ordinal, &t) : storage_->GetFatSector(previous, &t)) != 0) {
        cachedPosition_ = kNoId;
        break;
      }
      table = t;
      tableOrdinal = ordinal;
    }
    // Steps while the chain goes on to the next sector inside this table
    // sector; `s` is the last link read, `taken` the links that name a
    // sector (the last of them maybe not the next one).
    uint32_t index = previous & mask, taken = 0, s = 0;
    bool valid = true, next = true;
    const uint32_t runStart = previous + 1;
    for (;;) {
      s = LoadU32(table + 4 * index);
      if (!ValidAt(s)) {
        valid = false;
        break;
      }
      ++taken;
      if (s != previous + 1) {
        next = false;
        break;
      }
      previous = s;
      contiguous += unit;
      if (contiguous >= length || index == mask) break;
      ++index;
    }
    if (taken && runMap_ && p == runMap_->Covered()) {
      const uint32_t run = next ? taken : taken - 1;
      if (runMap_->AppendRun(runStart, run) == run && !next) runMap_->Append(s);
    }
    if (!valid) {
      cachedPosition_ = kNoId;
      broken_ = !(s == kEndOfChain || s == kFreeSector);
      break;
    }
    cachedPosition_ = p + taken - 1;
    cachedSector_ = s;
    k += taken;
    if (!next) break;
  }
  uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(length, contiguous));
  if (mini_) {
    uint64_t inMini = uint64_t{first} * kMiniSector + within;
    if (inMini >= storage_->miniStream_.size_) return 1;
    return storage_->miniStream_.Map(static_cast<uint32_t>(inMini), len, fileOffset, mapped);
  }
  *fileOffset = (uint64_t{first} + 1) * storage_->sectorSize_ + within;
  *mapped = len;
  return 0;
}

int CSSStream::ReadAt(uint32_t offset, void* buffer, uint32_t count, uint32_t* got) {
  count = offset >= size_ ? 0 : std::min(count, size_ - offset);
  if (got) *got = count;
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    uint64_t at = 0;
    uint32_t piece = 0;
    if (Map(offset, count, &at, &piece) != 0 || piece == 0) return 1;
    if (storage_->ReadFile(at, out, piece) != 0) return 1;
    out += piece;
    offset += piece;
    count -= piece;
  }
  return 0;
}

int CSSStream::ReadBuffered(uint32_t offset, void* buffer, uint32_t count, uint32_t* got) {
  if (!buffer_) return ReadAt(offset, buffer, count, got);
  if (offset >= size_) return 1;
  count = std::min(count, size_ - offset);
  if (got) *got = count;
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (offset < bufferStart_ || offset >= bufferStart_ + bufferLength_) {
      uint32_t want = std::min(kReadBufferSize, size_ - offset), have = 0;
      if (ReadAt(offset, buffer_.get(), want, &have) != 0 || have != want) {
        EmptyReadBuffer();
        return 1;
      }
      bufferStart_ = offset;
      bufferLength_ = want;
    }
    uint32_t n = std::min(count, bufferStart_ + bufferLength_ - offset);
    std::memcpy(out, buffer_.get() + (offset - bufferStart_), n);
    out += n;
    offset += n;
    count -= n;
  }
  return 0;
}

}  // namespace KorCfb
