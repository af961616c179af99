#include "decomposer/engines/zip/archive/alarchive.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace al {

// One record per member for the whole walk: kept to a cache line.
static_assert(sizeof(ALEntry) <= 64);

ALDateTime ALMemberInfo::Time() const {
  ALDateTime t;
  t.year = int16_t(1980 + (dosDate_ >> 9));
  t.month = int16_t((dosDate_ >> 5) & 15);
  t.day = int16_t(dosDate_ & 31);
  t.hour = int16_t(dosTime_ >> 11);
  t.minute = int16_t((dosTime_ >> 5) & 63);
  t.second = int16_t((dosTime_ & 31) * 2);
  return t;
}

ALEntry::ALEntry(int32_t decompressorType, std::unique_ptr<ALCrypto> crypto, bool utf8)
    : decompressorType_(decompressorType), utf8Name(utf8) {
  SetCrypto(std::move(crypto));
  if (Crypto()) flags_ |= 2;
}

ALEntry::Extras* ALEntry::TakeExtras() {
  if (!extras_) extras_.reset(new (std::nothrow) Extras());
  return extras_.get();
}

bool ALEntry::SetWide(uint32_t* narrow, int64_t Extras::*field, int64_t value) {
  if (value >= 0 && value < int64_t(kHeldApart)) {
    *narrow = uint32_t(value);
  } else if (value == -1) {
    *narrow = kUnknown;
  } else {
    Extras* extras = TakeExtras();
    if (!extras) return false;
    extras->*field = value;
    *narrow = kHeldApart;
  }
  return true;
}

void ALEntry::SetCrypto(std::unique_ptr<ALCrypto> crypto) {
  if (!crypto && !extras_) return;
  if (Extras* extras = TakeExtras()) extras->crypto = std::move(crypto);
}

int32_t ALEntry::SetComment(const char* text) {
  if (!text || !*text) {
    if (extras_) extras_->comment.clear();
    return 0;
  }
  Extras* extras = TakeExtras();
  if (!extras) return AL_NO_MEMORY;
  extras->comment = text;
  return 0;
}

const std::string& ALEntry::Comment() const {
  static const std::string kNone;
  return extras_ ? extras_->comment : kNone;
}

ALEntryCollection::ALEntryCollection(const ALPrototypeSet& prototypes) : prototypes_(prototypes) {}

ALEntryCollection::~ALEntryCollection() {
  for (ALEntry* e = first_; e;) {
    ALEntry* next = e->next_;
    e->~ALEntry();
    e = next;
  }
}

ALEntry* ALEntryCollection::NewEntry(int32_t decompressorType, std::unique_ptr<ALCrypto> crypto, bool utf8) {
  Slot* slot = free_;
  if (slot) {
    free_ = slot->nextFree;
  } else {
    if (usedInLast_ == kSlotsPerBlock) {
      std::unique_ptr<Slot[]> block(new (std::nothrow) Slot[kSlotsPerBlock]);
      if (!block) return nullptr;
      try {
        blocks_.push_back(std::move(block));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      usedInLast_ = 0;
    }
    slot = &blocks_.back()[usedInLast_++];
  }
  ALEntry* entry = new (&slot->entry) ALEntry(decompressorType, std::move(crypto), utf8);
  (last_ ? last_->next_ : first_) = entry;
  last_ = entry;
  ++count_;
  return entry;
}

void ALEntryCollection::DeleteEntry(ALEntry* entry) {
  if (!entry) return;
  ALEntry* before = nullptr;
  for (ALEntry* e = first_; e != entry; before = e, e = e->next_) {
    if (!e) return;  // not one of ours
  }
  Remove(before, entry);
}

void ALEntryCollection::Remove(ALEntry* before, ALEntry* entry) {
  (before ? before->next_ : first_) = entry->next_;
  if (last_ == entry) last_ = before;
  --count_;
  entry->~ALEntry();
  Slot* slot = reinterpret_cast<Slot*>(entry);
  slot->nextFree = free_;
  free_ = slot;
}

void ALEntryCollection::SetName(ALEntry* entry, std::string_view name) {
  if (sharedNames_) {
    entry->info_.name_ = sharedNames_->Keep(name);
    return;
  }
  char* copy = names_.Take(name.size() + 1);
  memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  entry->info_.name_ = copy;
}

void ALEntryCollection::ExpectNames(size_t count) {
  if (sharedNames_) sharedNames_->Reserve(count);
}

ALDecompressor* ALEntryCollection::DecompressorFor(int32_t type) {
  for (auto& [made, decompressor] : decompressors_) {
    if (made == type) return decompressor.get();
  }
  std::unique_ptr<ALDecompressor> made = prototypes_.CreateDecompressor(type);
  if (!made) return nullptr;
  decompressors_.emplace_back(type, std::move(made));
  return decompressors_.back().second.get();
}

int32_t ALEntryCollection::SetMarks(const char* name, bool value) {
  int32_t n = 0;
  for (ALEntry* e = GetFirstEntry(); e; e = NextOf(e)) {
    if (name && strcmp(e->Info()->Name(), name) != 0) continue;
    e->SetMark(value);
    ++n;
  }
  return n;
}

int32_t ALEntryCollection::ToggleMarks() {
  int32_t n = 0;
  for (ALEntry* e = GetFirstEntry(); e; e = NextOf(e), ++n) e->SetMark(!e->IsMarked());
  return n;
}

int32_t ALEntryCollection::DeleteUnmarked() {
  int32_t n = 0;
  ALEntry* before = nullptr;
  for (ALEntry* e = first_; e;) {
    ALEntry* next = e->next_;
    if (!e->IsMarked()) {
      Remove(before, e);
      ++n;
    } else {
      before = e;
    }
    e = next;
  }
  return n;
}

std::unique_ptr<ALEntryCollection> NewZipEntryCollection() {
  ALPrototypeSet prototypes = MakeZipPrototypes();
  return std::unique_ptr<ALEntryCollection>(new (std::nothrow) ALEntryCollection(prototypes));
}

ALArchive::ALArchive(ALStorage* storage, bool owns) : storage_(storage), ownsStorage_(owns) {
  if (!storage_) storageMissing_ = true;
}

ALArchive::~ALArchive() {
  if (ownsStorage_) delete storage_;
}

int64_t ALArchive::TotalCompressedSize(ALEntryCollection* collection) {
  int64_t total = 0;
  for (ALEntry* e = collection->GetFirstEntry(); e; e = e->GetNextEntry()) {
    if (!e->IsMarked()) continue;
    if (e->CompressedSize() < 0) return -1;
    total += e->CompressedSize();
  }
  return total;
}

int64_t ALArchive::TotalUncompressedSize(ALEntryCollection* collection) {
  int64_t total = 0;
  for (ALEntry* e = collection->GetFirstEntry(); e; e = e->GetNextEntry()) {
    if (!e->IsMarked()) continue;
    if (e->Info()->Size() < 0) return -1;
    total += e->Info()->Size();
  }
  return total;
}

ALPkArchive::ALPkArchive(ALStorage* storage) : ALArchive(storage, false) {}

namespace {

ALFile* NewArchiveFile(const char* fileName) {
  ALFile* file = new (std::nothrow) ALFile(fileName, kArchiveBufferSize, 0);
  if (file) file->SetLargeReads(kArchiveLargeRead);
  return file;
}

}  // namespace

ALPkArchive::ALPkArchive(const char* fileName, int32_t recoverDirectory)
    : ALArchive(NewArchiveFile(fileName), true), recoverDirectory_(recoverDirectory) {}

int32_t ALPkArchive::LocateEndOfDirectory() {
  const int64_t size = storage_->Size();
  const int64_t window = size < 66000 ? size : 66000;
  const int64_t windowStart = size - window;
  uint8_t chunk[256 + 4] = {};
  int64_t end = size;  // end of the next chunk to read
  while (end > windowStart) {
    int64_t start = end - 256 < windowStart ? windowStart : end - 256;
    size_t n = size_t(end - start);
    // The first four bytes of the chunk read before follow this one.
    memmove(chunk + n, chunk, 4);
    if (storage_->Seek(start) < 0 || storage_->ReadBuffer(chunk, n) == 0) {
      return error_.SetError(AL_READ_DECODE, "Cannot read the ZIP file %s", storage_->Name());
    }
    for (size_t i = n; i-- > 0;) {
      if (chunk[i] == 'P' && chunk[i + 1] == 'K' && chunk[i + 2] == 5 && chunk[i + 3] == 6) {
        endRecordOffset_ = start + int64_t(i);
        return 0;
      }
    }
    end = start;
  }
  endRecordOffset_ = -1;
  return error_.SetError(AL_BAD_STRUCTURE, "Can't locate end of central directory in ZIP file %s", storage_->Name());
}

int32_t ALPkArchive::ReadEndOfDirectory() {
  ALStorage* s = storage_;
  s->Error().mark = 0;
  if (s->Seek(endRecordOffset_ + 4) < 0) return s->Status();
  thisDisk_ = int16_t(s->ReadLittleEndian16());
  directoryDisk_ = int16_t(s->ReadLittleEndian16());
  entriesOnDisk_ = int16_t(s->ReadLittleEndian16());
  totalEntries_ = int16_t(s->ReadLittleEndian16());
  directorySize_ = int32_t(s->ReadLittleEndian32());
  uint32_t offset = s->ReadLittleEndian32();
  directoryOffset_ = offset == 0xffffffffu ? -1 : int64_t(offset);
  if (directoryOffset_ > endRecordOffset_ + directorySize_) return AL_BAD_END_RECORD;
  uint16_t commentLength = s->ReadLittleEndian16();
  if (s->Error().mark) return AL_BAD_END_RECORD;
  if (commentLength) s->ReadString(&comment_, commentLength);
  if (thisDisk_ == -1 || directoryDisk_ == -1 || entriesOnDisk_ == -1 || totalEntries_ == -1 || directorySize_ == -1 ||
      directoryOffset_ == -1) {
    if (endRecordOffset_ < 20 || s->Seek(endRecordOffset_ - 20) < 0) return AL_BAD_END_RECORD;
    if (s->ReadLittleEndian32() != 0x07064b50) return AL_BAD_END_RECORD;
    s->ReadLittleEndian32();
    zip64EndOffset_ = int64_t(s->ReadLittleEndian64());
    if (zip64EndOffset_ < 0 || s->Seek(zip64EndOffset_) < 0) return AL_BAD_END_RECORD;
    if (s->ReadLittleEndian32() != 0x06064b50) return AL_BAD_END_RECORD;
    s->ReadLittleEndian64();
    s->ReadLittleEndian32();
    int32_t d = int32_t(s->ReadLittleEndian32());
    if (thisDisk_ == -1) thisDisk_ = d;
    d = int32_t(s->ReadLittleEndian32());
    if (directoryDisk_ == -1) directoryDisk_ = d;
    int64_t v = int64_t(s->ReadLittleEndian64());
    if (entriesOnDisk_ == -1) entriesOnDisk_ = v;
    v = int64_t(s->ReadLittleEndian64());
    if (totalEntries_ == -1) {
      totalEntries_ = v;
      countFromZip64_ = true;
    }
    v = int64_t(s->ReadLittleEndian64());
    if (directorySize_ == -1) directorySize_ = v;
    v = int64_t(s->ReadLittleEndian64());
    if (directoryOffset_ == -1) directoryOffset_ = v;
    if (s->Error().mark) return AL_BAD_END_RECORD;
  }
  return 0;
}

// A directory that is not where the end record says is taken to end where
// the end record starts, and the local header offsets move with it (data
// put before the archive), as unzip and Python's zipfile read such a file;
// with or without the recover flag.
void ALPkArchive::RecoverDirectory() {
  offsetShift_ = 0;
  for (int round = 0; round < 2; ++round) {
    uint8_t sig[4];
    // A comment that ran past the end of the file is no reason to stop.
    storage_->Error().Clear();
    if (storage_->Seek(directoryOffset_) < 0 || storage_->ReadBuffer(sig, 4) < 4) {
      // An offset past the end of the file is put right as a wrong one is.
      storage_->Error().Clear();
      if (round == 1) return;
      sig[0] = 0;
    }
    if (sig[0] == 'P' && sig[1] == 'K' && sig[2] == 1 && sig[3] == 2) return;
    // Where the directory would start if its size is right: only a size
    // within the bytes before the end record names a place (a ZIP64
    // record may give any 64-bit size, 2^63 and more read as negative).
    const bool sizeFits = directorySize_ >= 0 && directorySize_ <= endRecordOffset_;
    int64_t candidate = sizeFits ? endRecordOffset_ - directorySize_ : -1;
    if (sig[0] == 'P' && sig[1] == 'K' && sig[2] == 5 && sig[3] == 6) {
      // An offset at an end record stands for an empty directory, unless
      // the directory's size leads to records before it (Python's zipfile
      // reads them there).
      uint8_t there[4];
      const bool records = directorySize_ > 0 && candidate >= 0 && candidate != directoryOffset_ &&
                           storage_->Seek(candidate) >= 0 && storage_->ReadBuffer(there, 4) == 4 &&
                           there[0] == 'P' && there[1] == 'K' && there[2] == 1 && there[3] == 2;
      storage_->Error().Clear();
      if (!records) return;
    }
    if (!sizeFits) {
      // No place to move to: the directory cannot be read (its seek fails).
      offsetShift_ = 0;
      directoryOffset_ = -1;
      return;
    }
    // Both are within the file here (the offset read as a negative 64-bit
    // value at worst): the difference is taken without overflow.
    offsetShift_ = directoryOffset_ < 0 ? 0 : candidate - directoryOffset_;
    directoryOffset_ = candidate;
    if (round == 1) offsetShift_ = 0;
  }
}

// Out of memory for a member's ZIP64 size or offset, recorded on the
// storage that was being read.
static int32_t NoMemory(ALStorage* s) {
  return s->Error().SetError(AL_NO_MEMORY, "Failure holding a ZIP64 value when reading directory in ZIP file %s",
                             s->Name());
}

int32_t ALPkArchive::ParseExtra(ALEntryCollection* collection, ALEntry* entry, int32_t length) {
  ALStorage* s = storage_;
  int32_t used = 0;
  while (length - used > 0) {
    int32_t blockSize;
    uint16_t id = 0;
    if (length - used < 4) {
      blockSize = length - used;
    } else {
      id = s->ReadLittleEndian16();
      blockSize = s->ReadLittleEndian16();
      used += 4;
      if (blockSize > length - used) blockSize = length - used;
    }
    if (id >= 0x8000 && blockSize == 0) {
      s->Skip(length - used);
      return 0;
    }
    int32_t consumed = 0;
    if (id == 0x7075) {
      if (blockSize < 5) return s->Error().SetError(AL_CORRUPT, "Corrupt Data present in Extra Field");
      s->Skip(5);
      ALNameString name;
      s->ReadString(&name, blockSize - 5);
      collection->SetName(entry, name.str());
      entry->utf8Name = true;
      consumed = blockSize;
    } else if (id == 1) {
      if (blockSize >= 8 && entry->Info()->Size() == -1) {
        entry->Info()->SetSize(int64_t(s->ReadLittleEndian64()));
        consumed += 8;
      }
      if (blockSize - consumed >= 8 && entry->CompressedSize() == -1) {
        if (!entry->SetCompressedSize(int64_t(s->ReadLittleEndian64()))) return NoMemory(s);
        consumed += 8;
      }
      if (blockSize - consumed >= 8 && entry->LocalHeaderOffset() == -1) {
        // Wrapping, not overflowing, for a value that is no offset.
        if (!entry->SetLocalHeaderOffset(int64_t(s->ReadLittleEndian64() + uint64_t(offsetShift_))))
          return NoMemory(s);
        consumed += 8;
      }
    }
    s->Skip(blockSize - consumed);
    used += blockSize;
    if (used < 0) break;
  }
  return 0;
}

int32_t ALPkArchive::ReadDirectory(ALEntryCollection* collection) {
  if (error_.Code() == AL_NO_MEMORY) return AL_NO_MEMORY;
  if (!storage_) return error_.SetError(AL_OPEN_ERROR);
  ALOpenGuard guard(storage_);
  if (storage_->Status() < 0) return error_.CopyError(storage_->Error()).Code();
  if (LocateEndOfDirectory() < 0) return error_.Code();
  // A second end record that reaches the end of the file as well (one at
  // the end of the other's comment) names a directory of its own: readers
  // differ in which one they take, so the members of both are walked.
  const int64_t nearest = endRecordOffset_;
  int64_t other = -1;
  int32_t r = FindOtherEndRecord(&other);
  if (r < 0) return r;
  std::vector<int64_t> seen;
  if (other >= 0) {
    twoDirectories_ = true;
    endRecordOffset_ = other;
    if ((r = WalkOneDirectory(collection, &seen)) != 0) return r;
    const int64_t otherDirectory = directoryOffset_;
    std::sort(seen.begin(), seen.end());
    endRecordOffset_ = nearest;
    if ((r = WalkOneDirectory(collection, &seen)) != 0) return r;
    // The members' data ends where the lower of the two starts.
    if (otherDirectory >= 0 && otherDirectory < directoryOffset_) directoryOffset_ = otherDirectory;
    return error_.Code();
  }
  r = WalkOneDirectory(collection, nullptr);
  return r != 0 ? r : error_.Code();
}

// Reads the end record at endRecordOffset_ and the central records of its
// directory. Records are parsed one after another from the directory's
// offset as long as they lie within its size, and on as long as the end
// record's count asks for more (whichever reads further: Python's zipfile
// stops at the size, unzip at the count), never found by a signature
// search. A count that disagrees with what was read (but for one stored
// modulo 65,536) is noted. With `seen`, the file positions of records
// already read (sorted) are passed over, and those read are added. 0, or
// the code that ends the reading.
int32_t ALPkArchive::WalkOneDirectory(ALEntryCollection* collection, std::vector<int64_t>* seen) {
  int32_t r = ReadEndOfDirectory();
  if (r < 0) {
    storage_->Error().SetError(0);
    return r;
  }
  RecoverDirectory();
  ALStorage* s = storage_;
  s->Error().mark = 0;
  if (s->Seek(directoryOffset_) < 0) return error_.CopyError(s->Error()).Code();
  // The directory's end, held within 64 bits: a ZIP64 size may be any.
  const int64_t regionEnd = directorySize_ <= 0 || directoryOffset_ < 0 ? directoryOffset_
                            : directorySize_ > INT64_MAX - directoryOffset_ ? INT64_MAX
                                                                            : directoryOffset_ + directorySize_;
  // The count as stored: 16 bits unless the ZIP64 record gave it.
  const bool wideCount = totalEntries_ > 0xffff || countFromZip64_;
  const int64_t count = wideCount ? totalEntries_ : int64_t(uint16_t(totalEntries_));
  const size_t seenBefore = seen ? seen->size() : 0;
  const ALPrototypeSet& prototypes = collection->Prototypes();
  // Room for the names the count announces, as many as the bytes from the
  // directory on can hold (a central record takes 46 at least).
  const int64_t bytes = (regionEnd > directoryOffset_ ? regionEnd : s->Size()) - directoryOffset_;
  const int64_t room = std::max<int64_t>(0, bytes) / 46;
  collection->ExpectNames(size_t(std::min<int64_t>({count, room, int64_t(kMaxEntries)})));
  int64_t read = 0;
  for (;;) {
    const int64_t position = s->Tell();
    const bool inRegion = position < regionEnd;
    if (!inRegion && read >= count) break;
    uint8_t sig[4];
    if (s->ReadBuffer(sig, 4) < 4) {
      // The file ended inside the records: the entries read so far stand.
      if (s->Status() < 0) return error_.CopyError(s->Error()).Code();
      break;
    }
    const bool central = sig[0] == 'P' && sig[1] == 'K' && sig[2] == 1 && sig[3] == 2;
    if (!central) {
      if (sig[0] == 'P' && sig[1] == 'K' && (sig[2] == 5 || sig[2] == 6) && sig[3] == sig[2] + 1) break;
      if (!inRegion || read >= count) break;  // the count and the size disagree; noted below
      return error_.SetError(AL_BAD_STRUCTURE, "Bad record in central directory of ZIP file %s", s->Name());
    }
    ++read;
    if (uint64_t(collection->Count()) >= kMaxEntries) {
      return error_.SetError(AL_OPEN_ERROR, "Too many entries in ZIP file %s", s->Name());
    }
    if (seen && std::binary_search(seen->begin(), seen->begin() + std::ptrdiff_t(seenBefore), position)) {
      if ((r = SkipCentralRecord()) < 0) return r;
      if (s->Error().mark) break;
      continue;
    }
    if (seen) seen->push_back(position);
    if ((r = ReadCentralRecord(collection, prototypes)) < 0) return r;
    if (s->Error().mark) break;
  }
  if (read != count && (wideCount || uint64_t(read) % 65536 != uint64_t(count))) countDisagrees_ = true;
  return 0;
}

int32_t ALPkArchive::SkipCentralRecord() {
  ALStorage* s = storage_;
  if (s->Skip(24) < 0) return error_.CopyError(s->Error()).Code();
  const uint16_t nameLength = s->ReadLittleEndian16();
  const uint16_t extraLength = s->ReadLittleEndian16();
  const uint16_t commentLength = s->ReadLittleEndian16();
  if (s->Skip(12 + int32_t(nameLength) + extraLength + commentLength) < 0) return error_.CopyError(s->Error()).Code();
  return 0;
}

int32_t ALPkArchive::FindOtherEndRecord(int64_t* other) {
  *other = -1;
  const int64_t size = storage_->Size();
  const int64_t window = size < 66000 ? size : 66000;
  if (window < 44) return 0;
  std::vector<uint8_t> tail(size_t(window), 0);
  if (storage_->Seek(size - window) < 0 || storage_->ReadBuffer(tail.data(), tail.size()) != tail.size()) {
    storage_->Error().SetError(0);
    return 0;
  }
  const int64_t base = size - window;
  auto le16 = [&](size_t at) { return uint32_t(tail[at] | tail[at + 1] << 8); };
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  auto centralAt = [&](int64_t offset) {
    uint8_t sig[4];
    if (offset < 0 || offset + 4 > size) return false;
    if (offset >= base) {
      memcpy(sig, &tail[size_t(offset - base)], 4);
    } else if (storage_->Seek(offset) < 0 || storage_->ReadBuffer(sig, 4) != 4) {
      storage_->Error().SetError(0);
      return false;
    }
    return sig[0] == 'P' && sig[1] == 'K' && sig[2] == 1 && sig[3] == 2;
  };
  // An end record that reaches the end of the file with its comment, and
  // whose directory starts with a central record where it says or right
  // before it (data put in front of the archive).
  auto consistent = [&](size_t at) {
    if (at + 22 > tail.size() || at + 22 + le16(at + 20) != tail.size()) return false;
    const uint32_t count = le16(at + 10), dirSize = le32(at + 12), dirOffset = le32(at + 16);
    if (count == 0 && dirSize == 0) return true;
    return centralAt(int64_t(dirOffset)) || centralAt(base + int64_t(at) - int64_t(dirSize));
  };
  const size_t nearest = size_t(endRecordOffset_ - base);
  if (!consistent(nearest)) return 0;
  int found = 0;
  for (size_t i = nearest; i-- > 0;) {
    if (!(tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6) || !consistent(i)) continue;
    if (++found == 1) {
      *other = base + int64_t(i);
    } else {
      return error_.SetError(AL_BAD_STRUCTURE, "More than two end records in ZIP file %s", storage_->Name());
    }
  }
  return 0;
}

int32_t ALPkArchive::ReadCentralRecord(ALEntryCollection* collection, const ALPrototypeSet& prototypes) {
  ALStorage* s = storage_;
  s->ReadLittleEndian32();  // versions
  uint16_t flags = s->ReadLittleEndian16();
  uint16_t method = s->ReadLittleEndian16();
  bool encrypted = flags & 1;
  flags &= uint16_t(~1u);
  int32_t type = 100 + method;
  if (method == 8) type += (flags >> 1) & 3;
  if (method == 9) type = 209 + ((flags >> 1) & 3);
  std::unique_ptr<ALCrypto> crypto = encrypted ? prototypes.CreateCrypto(-1) : nullptr;
  ALEntry* entry = collection->NewEntry(type, std::move(crypto), (flags & 0x800) != 0);
  if (!entry) {
    return error_.SetError(AL_NO_MEMORY, "Failure creating ALEntry object when reading directory in ZIP file %s",
                           s->Name());
  }
  auto noMemory = [&] {
    NoMemory(s);
    return error_.CopyError(s->Error()).Code();
  };
  ALMemberInfo* ms = entry->Info();
  entry->SetEncrypted(encrypted);
  entry->zipFlags = flags;
  entry->zipMethod = method;
  uint16_t time = s->ReadLittleEndian16();
  uint16_t date = s->ReadLittleEndian16();
  ms->SetDosTime(time, date);
  entry->crc = ~s->ReadLittleEndian32();
  uint32_t csize = s->ReadLittleEndian32();
  uint32_t usize = s->ReadLittleEndian32();
  if (!entry->SetCompressedSize(csize == 0xffffffffu ? -1 : int64_t(csize))) return noMemory();
  ms->SetSize(usize == 0xffffffffu ? -1 : int64_t(usize));
  uint16_t nameLength = s->ReadLittleEndian16();
  uint16_t extraLength = s->ReadLittleEndian16();
  uint16_t commentLength = s->ReadLittleEndian16();
  s->ReadLittleEndian32();  // disk number start, internal attributes
  uint32_t external = s->ReadLittleEndian32();
  ms->Attributes().FromDos(uint8_t(external));
  uint32_t offset = s->ReadLittleEndian32();
  if (!entry->SetLocalHeaderOffset(offset == 0xffffffffu ? -1 : int64_t(offset) + offsetShift_)) return noMemory();
  ALNameString name;
  if (s->ReadString(&name, nameLength) < 0) return error_.CopyError(s->Error()).Code();
  collection->SetName(entry, name.str());
  if (ParseExtra(collection, entry, extraLength) < 0) return error_.CopyError(s->Error()).Code();
  if (commentLength) {
    ALNameString comment;
    s->ReadString(&comment, commentLength);
    entry->SetComment(comment.c_str());
  }
  if (s->Status() < 0) return error_.CopyError(s->Error()).Code();
  return 0;
}

int32_t ALPkArchive::ReadLocalHeader(ALEntry* entry, ALLocalHeader* local) {
  ALStorage* s = storage_;
  int32_t r = s->Skip(6);
  if (r < 0) return r;
  const uint16_t flags = s->ReadLittleEndian16();
  uint16_t method = s->ReadLittleEndian16();
  if ((r = s->Skip(4)) < 0) return r;
  const uint32_t crc = s->ReadLittleEndian32();
  const uint32_t compressed = s->ReadLittleEndian32();
  const uint32_t uncompressed = s->ReadLittleEndian32();
  uint16_t nameLength = s->ReadLittleEndian16();
  uint16_t extraLength = s->ReadLittleEndian16();
  if (s->Error().mark) return AL_END_OF_FILE;
  if ((r = s->Skip(nameLength)) < 0) return r;
  constexpr uint32_t kAllOnes = 0xffffffffu;
  if (local) {
    *local = ALLocalHeader();
    local->flags = flags;
    local->crc = crc;
    local->compressedSize = compressed;
    local->uncompressedSize = uncompressed;
    local->sizesKnown = (flags & 8) == 0;
  }
  if (local && local->sizesKnown && (compressed == kAllOnes || uncompressed == kAllOnes)) {
    // The 64-bit sizes are in the ZIP64 field: the uncompressed one first,
    // each only where the header has all ones.
    std::vector<uint8_t> extra(extraLength);
    if (s->ReadBuffer(extra.data(), extra.size()) != extra.size()) return AL_END_OF_FILE;
    bool found = false;
    for (size_t at = 0; at + 4 <= extra.size();) {
      const uint16_t id = uint16_t(extra[at] | extra[at + 1] << 8);
      const uint16_t length = uint16_t(extra[at + 2] | extra[at + 3] << 8);
      if (at + 4 + length > extra.size()) break;
      if (id == 1) {
        auto value = [&](size_t from) {
          uint64_t v = 0;
          for (int i = 7; i >= 0; --i) v = (v << 8) | extra[at + 4 + from + size_t(i)];
          return v;
        };
        size_t used = 0;
        if (uncompressed == kAllOnes && used + 8 <= length) local->uncompressedSize = value(used), used += 8;
        if (compressed == kAllOnes && used + 8 <= length) local->compressedSize = value(used), found = true;
        if (compressed != kAllOnes) found = true;
        break;
      }
      at += 4 + size_t(length);
    }
    local->sizesKnown = found;
  } else if ((r = s->Skip(extraLength)) < 0) {
    return r;
  }
  return method == entry->zipMethod ? 0 : AL_BAD_STRUCTURE;
}

}  // namespace al
