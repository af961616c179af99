// Archive classes of the archive class library: the member record ALEntry,
// the collection that holds a directory's members in order, and ALArchive /
// ALPkArchive, which open an archive over a storage object, read its ZIP
// central directory and check a member's local header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decomposer/core/blockarena.h"
#include "decomposer/core/rebuild/namecounts.h"
#include "decomposer/engines/zip/archive/alengine.h"

namespace al {

class ALEntryCollection;

// What the directory tells of a member besides its place and method: its
// name, size, time and attributes. A plain record: the directory of an
// archive of many small members makes one per member, and a storage object
// (a file handle, a buffer, an error state) would cost more than reading
// the record. The time is kept as the directory's DOS words (4 bytes, not
// six fields of two), from which every field is read as it was stored.
class ALMemberInfo {
 public:
  const char* Name() const { return name_; }
  int64_t Size() const { return size_; }
  void SetSize(int64_t size) { size_ = size; }
  ALDateTime Time() const;
  void SetDosTime(uint16_t time, uint16_t date) {
    dosTime_ = time;
    dosDate_ = date;
  }
  ALAttributeBits& Attributes() { return attributes_; }

 private:
  friend class ALEntryCollection;
  const char* name_ = "";  // in the collection's arena (ALEntryCollection::SetName)
  int64_t size_ = -1;
  uint16_t dosTime_ = 0;
  uint16_t dosDate_ = 0;
  ALAttributeBits attributes_;
};

class ALEntry {
 public:
  // decompressorType: the prototype type that makes the member's
  // decompressor (ALEntryCollection::DecompressorFor), asked for when the
  // member is extracted. Entries are made by their collection (NewEntry).
  ALEntry(int32_t decompressorType, std::unique_ptr<ALCrypto> crypto, bool utf8);
  ~ALEntry() = default;
  ALEntry(const ALEntry&) = delete;
  ALEntry& operator=(const ALEntry&) = delete;

  ALMemberInfo* Info() { return &info_; }
  int32_t DecompressorType() const { return decompressorType_; }
  ALCrypto* Crypto() const { return extras_ ? extras_->crypto.get() : nullptr; }
  void SetCrypto(std::unique_ptr<ALCrypto> crypto);
  // The next member of the collection, or null after the last.
  ALEntry* GetNextEntry() const { return next_; }
  int32_t SetComment(const char* text);
  const std::string& Comment() const;

  bool IsMarked() const { return flags_ & 1; }
  void SetMark(bool on) { flags_ = uint8_t(on ? flags_ | 1 : flags_ & ~1); }
  bool IsEncrypted() const { return flags_ & 2; }
  void SetEncrypted(bool on) { flags_ = uint8_t(on ? flags_ | 2 : flags_ & ~2); }

  // The compressed size and the local header's offset, -1 when unknown.
  // A setter is false without memory (a value of 4 GiB or more, or
  // negative but -1, is held apart and may need room).
  int64_t CompressedSize() const { return Wide(compressed_, &Extras::compressedSize); }
  [[nodiscard]] bool SetCompressedSize(int64_t value) { return SetWide(&compressed_, &Extras::compressedSize, value); }
  int64_t LocalHeaderOffset() const { return Wide(headerOffset_, &Extras::headerOffset); }
  [[nodiscard]] bool SetLocalHeaderOffset(int64_t value) { return SetWide(&headerOffset_, &Extras::headerOffset, value); }

  // The fields are laid out without holes, and what few members have (a
  // comment, a cipher, a ZIP64 size or offset) is held apart: an archive of
  // many small members keeps one record per member for its whole walk.
  uint32_t crc = 0;  // register form: the complement of the stored CRC-32
  uint16_t zipFlags = 0xffff;   // general-purpose flags, bit 0 removed
  uint16_t zipMethod = 0xffff;

 private:
  friend class ALEntryCollection;
  struct Extras {
    std::string comment;
    std::unique_ptr<ALCrypto> crypto;
    int64_t compressedSize = -1;
    int64_t headerOffset = -1;
  };
  // The entry's extras, made at their first use; null without memory.
  Extras* TakeExtras();
  // A 64-bit value in 32 bits: below kHeldApart as it is, kUnknown for -1,
  // kHeldApart for any other, whose value is the extras' `field`.
  static constexpr uint32_t kUnknown = 0xffffffffu;
  static constexpr uint32_t kHeldApart = 0xfffffffeu;
  int64_t Wide(uint32_t narrow, int64_t Extras::*field) const {
    if (narrow < kHeldApart) return int64_t(narrow);
    return narrow == kUnknown ? -1 : extras_.get()->*field;
  }
  bool SetWide(uint32_t* narrow, int64_t Extras::*field, int64_t value);

  uint32_t compressed_ = kUnknown;
  uint32_t headerOffset_ = kUnknown;

  int32_t decompressorType_;
  uint8_t flags_ = 1;

 public:
  bool utf8Name = false;
  bool descriptor = false;

 private:
  ALEntry* next_ = nullptr;         // the list is singly linked: members are rarely taken out
  std::unique_ptr<Extras> extras_;  // none while the entry has no comment or cipher
  ALMemberInfo info_;
};

class ALEntryCollection {
 public:
  explicit ALEntryCollection(const ALPrototypeSet& prototypes);
  ~ALEntryCollection();
  ALEntryCollection(const ALEntryCollection&) = delete;
  ALEntryCollection& operator=(const ALEntryCollection&) = delete;

  // A new entry at the end of the collection, held in the collection's own
  // blocks: a directory of many small members makes one per member, and a
  // heap block each would add its header and rounding to every one. Null
  // without memory. An entry ends with DeleteEntry (which looks for the
  // entry before it: the list is singly linked) or with the collection.
  ALEntry* NewEntry(int32_t decompressorType, std::unique_ptr<ALCrypto> crypto, bool utf8);
  void DeleteEntry(ALEntry* entry);
  ALEntry* GetFirstEntry() const { return first_; }
  ALEntry* NextOf(const ALEntry* entry) const { return entry->next_; }
  uint64_t Count() const { return count_; }
  int32_t SetMarks(const char* name, bool value);
  int32_t ToggleMarks();
  int32_t DeleteUnmarked();
  const ALPrototypeSet& Prototypes() const { return prototypes_; }
  // The decompressor of a prototype type, made at its first use and kept
  // for the collection's life: the members are extracted one at a time,
  // and a decoder may keep its allocations from one member to the next.
  // None when no prototype answers the type (or without memory).
  ALDecompressor* DecompressorFor(int32_t type);
  ALErrorState& Error() { return error_; }
  // Names an entry of the collection: a NUL-terminated copy of `name` in
  // the collection's block arena, kept as long as the collection (a renamed
  // member's old name too), or in the shared table.
  void SetName(ALEntry* entry, std::string_view name);
  // The names are kept in `table` from now on (each name once there, read
  // by the entries that bear it), for at least the collection's life: a
  // walk's table of the member names it met shares them so.
  void KeepNamesIn(DecNameCounts* table) { sharedNames_ = table; }
  // Room for `count` more names in the shared table (a directory's count,
  // bounded by what its bytes can hold): it is made once, not doubled.
  void ExpectNames(size_t count);

 private:
  // Takes `entry`, which follows `before` (null: the first), out of the
  // list, ends it and frees its slot.
  void Remove(ALEntry* before, ALEntry* entry);

  union Slot {
    Slot() {}
    ~Slot() {}
    ALEntry entry;
    Slot* nextFree;
  };
  static constexpr size_t kSlotsPerBlock = 256;

  ALEntry* first_ = nullptr;
  ALEntry* last_ = nullptr;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  size_t usedInLast_ = kSlotsPerBlock;  // slots of the last block handed out
  Slot* free_ = nullptr;                // slots of deleted entries
  ALPrototypeSet prototypes_;
  std::vector<std::pair<int32_t, std::unique_ptr<ALDecompressor>>> decompressors_;
  ALErrorState error_;
  uint64_t count_ = 0;
  DecBlockArena names_;
  DecNameCounts* sharedNames_ = nullptr;
};

// A collection over the ZIP prototype set (the deflate arguments of the
// writer are not used by a reader).
std::unique_ptr<ALEntryCollection> NewZipEntryCollection();

class ALArchive {
 public:
  virtual ~ALArchive();
  ALArchive(const ALArchive&) = delete;
  ALArchive& operator=(const ALArchive&) = delete;

  virtual int32_t ReadDirectory(ALEntryCollection* collection) = 0;
  // Before an entry's data is read, with the storage at its local header.
  virtual int32_t BeforeReadingEntry(ALEntry*) { return 0; }
  virtual void AfterReadingEntry(ALEntry*) {}

  ALStorage* Storage() const { return storage_; }
  ALErrorState& Error() { return error_; }
  const ALNameString& Comment() const { return comment_; }
  bool StorageMissing() const { return storageMissing_; }
  int64_t DirectoryOffset() const { return directoryOffset_; }
  int64_t TotalCompressedSize(ALEntryCollection* collection);
  // Sizes still unknown are not learnt by opening names taken from the
  // archive: -1 then.
  int64_t TotalUncompressedSize(ALEntryCollection* collection);

 protected:
  ALArchive(ALStorage* storage, bool owns);
  ALStorage* storage_;
  ALNameString comment_;
  int64_t directoryOffset_ = -1;
  bool ownsStorage_;
  ALErrorState error_;
  bool storageMissing_ = false;
};

// What a member's local header says of its data: its flags and, unless
// they announce a data descriptor, its CRC and sizes (ZIP64 ones from its
// extra field).
struct ALLocalHeader {
  uint16_t flags = 0;
  uint32_t crc = 0;  // as stored
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  // The sizes are in the header (no data descriptor, none left at all ones
  // without a ZIP64 field giving it).
  bool sizesKnown = false;
};

class ALPkArchive : public ALArchive {
 public:
  // The most central directory records read; a larger directory fails
  // with -1995 rather than growing without bound.
  static constexpr uint64_t kMaxEntries = 1000000;

  ALPkArchive(ALStorage* storage);
  ALPkArchive(const char* fileName, int32_t recoverDirectory);

  int32_t ReadDirectory(ALEntryCollection* collection) override;
  int32_t BeforeReadingEntry(ALEntry* entry) override { return ReadLocalHeader(entry); }
  // Checks the local header at the storage's position and leaves the
  // storage at the member's first data byte: 0, -1980 when the method
  // differs from the directory's, or a read error. With `local`, what the
  // header says of the data.
  int32_t ReadLocalHeader(ALEntry* entry, ALLocalHeader* local = nullptr);

  int64_t EndRecordOffset() const { return endRecordOffset_; }
  int64_t DirectorySize() const { return directorySize_; }
  int64_t TotalEntries() const { return totalEntries_; }
  int64_t OffsetShift() const { return offsetShift_; }
  // The directory read disagrees with itself: a count that is not what was
  // read (one stored modulo 65,536 aside), records past the directory's
  // size, or two end records with directories of their own. Its members are
  // walked, but a rebuild cannot say which of them another reader lists.
  bool Inconsistent() const { return countDisagrees_ || twoDirectories_; }

 private:
  int32_t LocateEndOfDirectory();
  int32_t ReadEndOfDirectory();
  void RecoverDirectory();
  int32_t ParseExtra(ALEntryCollection* collection, ALEntry* entry, int32_t length);
  int32_t FindOtherEndRecord(int64_t* other);
  int32_t WalkOneDirectory(ALEntryCollection* collection, std::vector<int64_t>* seen);
  int32_t ReadCentralRecord(ALEntryCollection* collection, const ALPrototypeSet& prototypes);
  int32_t SkipCentralRecord();

  int64_t endRecordOffset_ = -1;
  int64_t zip64EndOffset_ = 0;
  int32_t thisDisk_ = 0;
  int32_t directoryDisk_ = 0;
  int64_t entriesOnDisk_ = 0;
  int64_t totalEntries_ = 0;
  int64_t directorySize_ = 0;
  int64_t offsetShift_ = 0;
  // Kept as the caller asked; the ZIP file itself decides what a shifted
  // directory means (CZipFile::Open).
  [[maybe_unused]] int32_t recoverDirectory_ = 0;
  bool countFromZip64_ = false;
  bool countDisagrees_ = false;
  bool twoDirectories_ = false;
};

}  // namespace al
