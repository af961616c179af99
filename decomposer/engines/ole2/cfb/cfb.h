// The compound-file library: reads (and changes in place) files in the
// Compound File Binary format, the structured storage of the binary Office
// documents. One CSSStorage per open file, CSSStream accessors bound to its
// directory entries. Operations answer 0 for success and nonzero otherwise
// (each says which); nothing is logged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfbhost.h"

namespace KorCfb {

inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr uint32_t kDifatSector = 0xFFFFFFFC;
// Sector numbers from here up are markers, never places in the file.
inline constexpr uint32_t kFirstSpecial = 0xFFFFFFFA;
inline constexpr uint32_t kNoId = 0xFFFFFFFF;
inline constexpr uint32_t kMaxEntries = 16384;
inline constexpr uint32_t kEntrySize = 128;

// Results beyond 0/1.
inline constexpr int kChainEnds = 3;      // SectorAt: the chain ends (or breaks) before the position
inline constexpr int kDirEnd = 3;         // LoadDirectory: normal end
inline constexpr int kDirTooMany = 1;     // LoadDirectory: 16384 entries without an end
inline constexpr int kDirSecondRoot = 2;  // LoadDirectory, EnumerateEntries: a root entry after entry 0
inline constexpr int kDirReadError = 4;   // LoadDirectory: the directory could not be read to its end

enum EntryType : uint8_t { kTypeEmpty = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void StoreU16(uint8_t* p, uint16_t v);
void StoreU32(uint8_t* p, uint32_t v);

// Fields of a 128-byte directory entry.
inline uint8_t EntryTypeOf(const uint8_t* raw) { return raw[66]; }
inline uint32_t EntryLeft(const uint8_t* raw) { return LoadU32(raw + 68); }
inline uint32_t EntryRight(const uint8_t* raw) { return LoadU32(raw + 72); }
inline uint32_t EntryChild(const uint8_t* raw) { return LoadU32(raw + 76); }
inline uint32_t EntryStart(const uint8_t* raw) { return LoadU32(raw + 116); }
inline uint32_t EntrySize(const uint8_t* raw) { return LoadU32(raw + 120); }

struct CSSDirectoryEntry {
  uint32_t index = 0;
  uint8_t raw[kEntrySize] = {};
  uint32_t mark = 0;   // 4 once taken into an embedded object
  uint32_t state = 0;  // rebuild: 3 deleted, 4 replaced
  const CSSDirectoryEntry* source = nullptr;
  uint64_t replacementOffset = ~uint64_t{0};
};

// The explicit stack of the tree walks.
class CSSEntryStack {
 public:
  explicit CSSEntryStack(uint32_t capacity = 128) : capacity_(capacity) { ids_.reserve(capacity); }
  void Start(uint32_t id) {
    ids_.clear();
    ids_.push_back(id);
  }
  bool Empty() const { return ids_.empty(); }
  uint32_t Count() const { return static_cast<uint32_t>(ids_.size()); }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Pop() {
    uint32_t id = ids_.back();
    ids_.pop_back();
    return id;
  }
  bool Push(uint32_t id) {
    if (ids_.size() >= capacity_) return false;
    ids_.push_back(id);
    return true;
  }

 private:
  uint32_t capacity_;
  std::vector<uint32_t> ids_;
};

// Search callbacks answer 0 go on, 1 this is the one (bind), 2 stop without
// binding; anything else is a failure.
using SearchCallback = std::function<int(const uint8_t* raw, uint32_t index)>;
using EnumCallback = std::function<int(const CSSDirectoryEntry& entry, uint32_t index)>;

// A compressed copy of the part of a chain already walked: runs of
// consecutively numbered sectors, at most a fixed number of them. Once full
// it stops growing and lookups beyond it fall back to the walk.
class CSSRunMap {
 public:
  explicit CSSRunMap(uint32_t capacityRuns = 64) : capacity_(capacityRuns) {}
  void Reset(uint32_t start);
  bool Lookup(uint32_t position, uint32_t* sector) const;
  // Appends the sector of position Covered(); false once the map is full.
  bool Append(uint32_t sector);
  // Appends `count` consecutive sectors from `sector` as Append would one
  // by one; how many were taken (fewer once the map is full).
  uint32_t AppendRun(uint32_t sector, uint32_t count);
  uint32_t Covered() const { return covered_; }
  uint32_t LastSector() const;

 private:
  struct Run {
    uint32_t position;  // chain position of the run's first sector
    uint32_t first;
    uint32_t length;
  };
  uint32_t capacity_;
  uint32_t covered_ = 0;
  std::vector<Run> runs_;
};

class CSSStorage;

class CSSStream {
 public:
  enum Options : uint32_t { kWithRunMap = 1, kWithReadBuffer = 2 };
  static int Create(CSSStorage* storage, std::unique_ptr<CSSStream>* out, uint32_t options);
  ~CSSStream();

  int AttachReadBuffer();
  void Bind(uint32_t entry, const uint8_t* raw);
  int BindByIndex(uint32_t entry);
  uint32_t GetSize() const { return size_; }
  uint32_t GetEntryIndex() const { return entry_; }
  bool IsMini() const { return mini_; }
  CSSStorage* Storage() const { return storage_; }
  uint32_t StartSector() const { return start_; }
  // True when the last SectorAt that answered kChainEnds met a broken link
  // (a marker other than the end of chain, or a sector past the file end)
  // rather than the chain's own end.
  bool ChainBroken() const { return broken_; }

  int ReadAt(uint32_t offset, void* buffer, uint32_t count, uint32_t* got);
  int ReadBuffered(uint32_t offset, void* buffer, uint32_t count, uint32_t* got);
  int Map(uint32_t offset, uint32_t length, uint64_t* fileOffset, uint32_t* mapped);
  int SectorAt(uint32_t position, uint32_t* sector);

  // In-place changes (cfbwrite.cpp).
  int WriteAt(uint32_t offset, const void* data, uint32_t count, uint32_t* put);
  int ZeroFill(uint32_t offset, uint32_t count);
  int MoveBytes(uint32_t from, uint32_t to, uint32_t count);
  int Grow(uint32_t newSize);
  int Truncate(uint32_t newSize);

 private:
  friend class CSSStorage;
  CSSStream() = default;
  void BindInternal(uint32_t start, uint64_t size, bool mini);
  void EmptyReadBuffer() { bufferStart_ = bufferLength_ = 0; }
  int NextSector(uint32_t current, uint32_t* next);
  // Whether a chain's link names a sector of this stream's sector space.
  inline bool ValidAt(uint32_t sector) const;

  CSSStorage* storage_ = nullptr;
  bool mini_ = false;
  uint32_t entry_ = kNoId;
  uint32_t start_ = kFreeSector;
  uint32_t size_ = 0;
  uint32_t cachedPosition_ = kNoId;
  uint32_t cachedSector_ = 0;
  bool broken_ = false;
  std::unique_ptr<CSSRunMap> runMap_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t bufferStart_ = 0;
  uint32_t bufferLength_ = 0;
};

class CSSStorage {
 public:
  // Cache options: bits 0-3 directory cache slots (0: 2), bits 4-7 FAT cache
  // slots (0: 4). Answers 0 and the storage, or 1.
  static int Open(std::unique_ptr<CSSStorage>* out, SSHost* host, uint32_t cacheOptions);
  ~CSSStorage();

  SSHost* Host() const { return host_; }
  uint32_t SectorSize() const { return sectorSize_; }
  uint32_t SectorShift() const { return sectorShift_; }
  uint32_t MajorVersion() const { return LoadU16(header_ + 26); }
  uint64_t FileSize() const { return fileSize_; }
  const uint8_t* Header() const { return header_; }
  uint8_t* MutableHeader() { return header_; }

  // Directory (cfbdirectory.cpp).
  int LoadDirectory();
  uint32_t EntryCount() const { return static_cast<uint32_t>(entries_.size()); }
  CSSDirectoryEntry* Entry(uint32_t index) {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }
  const CSSDirectoryEntry* Entry(uint32_t index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }
  int GetEntry(uint32_t index, const uint8_t** raw) const;
  int GetChildId(uint32_t index, uint32_t* child) const;
  int EnumerateEntries(const EnumCallback& callback, uint32_t* position, CSSStream* stream);
  int SearchTree(const SearchCallback& callback, CSSEntryStack* stack, CSSStream* stream);
  int WalkTree(const SearchCallback& visitor, CSSEntryStack* stack);
  int FindParent(uint32_t target, uint32_t* storage, uint32_t* child);
  // Sibling or child links changed: holders are found afresh.
  void InvalidateParents() { parentsBuilt_ = false; }
  int FindSiblingByName(uint32_t entry, const uint16_t* name, uint32_t* found);
  // The start of an entry's sibling-tree search for a UTF-16 stream name in
  // the storage whose child id is given: 0 and the entry, or 1.
  int FindStreamInTree(uint32_t child, const uint16_t* name, uint32_t* found);

  // Cache internals, shared with the in-place writer.
  int GetFatSector(uint32_t fatEntry, uint8_t** sector);
  int GetMiniFatSector(uint32_t ordinal, uint8_t** sector);
  int LocateFatSector(uint32_t ordinal, uint32_t* sectorNumber);
  bool ValidSector(uint32_t sector) const {
    return sector < kFirstSpecial && (uint64_t{sector} + 1) * sectorSize_ < fileSize_;
  }

  // In-place writing (cfbwrite.cpp).
  int PutFatSector(uint32_t fatEntry, const uint8_t* sector);
  int PutMiniFatSector(uint32_t miniFatEntry, const uint8_t* sector);
  int PutDirectorySector(uint32_t entry);
  int GetFatSectorOffset(uint32_t fatEntry, uint64_t* offset);
  int WriteHeader();
  int SetEntrySize(uint32_t entry, uint32_t size);
  int RemoveEntry(uint32_t parent, uint32_t entry);

 private:
  friend class CSSStream;
  CSSStorage() = default;

  struct SectorCache {
    uint32_t slots = 0;
    uint32_t counter = 1;
    // At most 15 slots (four bits of the cache options). The sectors'
    // buffers are not cleared: a slot's bytes are read only once a sector
    // was read into it whole.
    static constexpr uint32_t kMaxSlots = 16;
    std::array<uint32_t, kMaxSlots> stamps{};
    std::array<uint32_t, kMaxSlots> ordinals{};
    std::array<uint8_t, kMaxSlots> kinds{};  // 1 = mini FAT sector
    std::unique_ptr<uint8_t[]> buffers;
    void Init(uint32_t count, uint32_t sectorSize);
    uint32_t Victim() const;
    uint32_t Find(uint32_t ordinal, uint8_t kind) const;
    void Stamp(uint32_t slot) { stamps[slot] = counter++; }
  };

  int SetGeometry(uint32_t major);
  void BuildParents();
  int GetDirectorySector(uint32_t ordinal, uint8_t** sector, uint32_t* slot);
  int ReadFile(uint64_t offset, void* buffer, uint32_t count);
  int WriteFile(uint64_t offset, const void* buffer, uint32_t count);
  int AppendSector(const uint8_t* data, uint32_t* sectorNumber);
  int AddFatSector(uint32_t fatEntry);
  int AppendDifatSector(uint32_t* sectorNumber);
  int GetDifatSector(uint32_t n, std::vector<uint8_t>* sector, uint64_t* offset);
  int MarkFatSectors(uint32_t first, uint32_t depth);
  int MarkDifatSectors();
  int SetFatEntry(uint32_t sector, uint32_t value);
  // Reads the FAT sector of `ordinal` (at sector `number`) into `out`,
  // with the FAT sectors that follow it in the file into the read-ahead.
  int ReadFatSector(uint32_t ordinal, uint32_t number, uint8_t* out);
  int FatEntryOf(uint32_t sector, uint32_t* value);

  SSHost* host_ = nullptr;
  uint8_t header_[512] = {};
  SectorCache dirCache_;
  SectorCache fatCache_;
  // Where the FAT sectors past the header's 109 are, as the DIFAT chain
  // said: the chain's sectors in order and each ordinal found (kNoId not
  // yet). Every write forgets them.
  std::vector<uint32_t> difatChain_;
  std::vector<uint32_t> fatSectorOf_;
  // FAT sectors read ahead: a file is read through its FAT one sector after
  // the other, and the FAT sectors mostly lie one after the other too, so a
  // miss reads the run of them that follows in one read. `fatAheadCount_`
  // sectors from ordinal `fatAheadFirst_` at sector `fatAheadNumber_`;
  // every write forgets them.
  std::vector<uint8_t> fatAhead_;
  uint32_t fatAheadFirst_ = 0;
  uint32_t fatAheadNumber_ = 0;
  uint32_t fatAheadCount_ = 0;
  CSSStream miniFat_;
  CSSStream miniStream_;
  CSSStream dirStream_;
  uint32_t sectorSize_ = 512;
  uint32_t sectorShift_ = 9;
  uint32_t dirPerSectorLog2_ = 2;
  uint32_t dirMask_ = 3;
  uint32_t fatPerSector_ = 128;
  uint32_t fatPerSectorLog2_ = 7;
  uint32_t fatMask_ = 127;
  uint64_t fileSize_ = 0;
  // One block for the whole directory, reserved once in LoadDirectory before
  // any entry is added, so entry pointers stay valid until the next load.
  std::vector<CSSDirectoryEntry> entries_;
  std::vector<uint32_t> parentOf_;
  bool parentsBuilt_ = false;
};

inline bool CSSStream::ValidAt(uint32_t sector) const {
  if (sector >= kFirstSpecial) return false;
  if (mini_) return uint64_t{sector} * 64 < storage_->miniStream_.size_;
  return storage_->ValidSector(sector);
}

// 1 when the 512 header bytes pass the signature and version tests of Open.
int IsCompoundFileHeader(const uint8_t* header);

// Utilities.
int CompareWideN(const uint16_t* a, const uint16_t* b, uint32_t n);
// The entry's name as UTF-16 units (at most 32, up to the first NUL).
std::vector<uint16_t> EntryName(const uint8_t* raw);
bool EntryNameIs(const uint8_t* raw, const char16_t* name);
uint8_t ToLower1252(uint8_t c);
uint8_t ToUpper1252(uint8_t c);
uint32_t ReadU32Order(const uint8_t* p, bool littleEndian);
uint16_t ReadU16Order(const uint8_t* p, bool littleEndian);

}  // namespace KorCfb
