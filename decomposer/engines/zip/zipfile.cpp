#include "decomposer/engines/zip/zipfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/faildetail.h"
#include "decomposer/engines/zip/archive/alcrypto.h"

using namespace al;
using decomposer::DecErr;

namespace {

// A member's output: the extraction limits are checked at every buffer's
// worth of it; a large member is decoded into a batch at a time, which is
// then written to its file at once. A batch of 1 MiB: zlib copies its
// 32 KiB window at the end of every call, and each call and write has a
// cost of its own.
constexpr int32_t kOutputBuffer = 65536;
constexpr int64_t kOutputWriteBatch = int64_t(1) << 20;

}  // namespace

CZipFile::~CZipFile() { Close(); }

DECRESULT CZipFile::Open(const char* path, bool recoverDirectory, bool* ooxmlOut) {
  archivePath_ = path;
  headerOffsets_.clear();
  headerOffsetsMade_ = false;
  nextHeaderFrom_ = -1;
  archive_.reset(new (std::nothrow) ALPkArchive(path, recoverDirectory ? 1 : 0));
  if (!archive_ || archive_->StorageMissing() || !archive_->Storage() || archive_->Storage()->Status() < 0) {
    archive_.reset();
    return DecErr(0x80004005);
  }
  entries_ = NewZipEntryCollection();
  if (!entries_) {
    archive_.reset();
    return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
  }
  entries_->KeepNamesIn(sharedNames_);
  int32_t r = archive_->ReadDirectory(entries_.get());
  if (r < 0) {
    entries_.reset();
    archive_.reset();
    if (r == AL_NO_MEMORY) return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
    if (r == AL_OPEN_ERROR) return DecErr(decomposer::DECERR_CONTAINER_OPEN);
    return 1;
  }
  // Offsets that only read right once moved (data put in front of an
  // archive that was never adjusted to it): walked, but not rebuilt, since
  // the copy's adjusted offsets and prefix would make it another file to
  // the identification than the original was.
  if (archive_->OffsetShift() != 0 && !recoverDirectory) refused_ = true;
  // One range per member extracted: room for them all at once, not the
  // slack of doubling.
  extracted_.Reserve(size_t(entries_->Count()));
  if (FindEntry("[Content_Types].xml")) {
    ooxml = true;
    if (ooxmlOut) *ooxmlOut = true;
  }
  return 0;
}

ALEntry* CZipFile::FindEntry(const char* name) const {
  if (!entries_) return nullptr;
  size_t n = strlen(name);
  bool dotted = n > 0 && name[n - 1] == '.';
  size_t compare = dotted ? n - 1 : n;
  for (ALEntry* e = entries_->GetFirstEntry(); e; e = e->GetNextEntry()) {
    const char* entryName = e->Info()->Name();
    if (strncmp(entryName, name, compare) != 0) continue;
    const char* rest = entryName + compare;
    if (!dotted && *rest == 0) return e;
    if (dotted && (*rest == 0 || (rest[0] == '.' && rest[1] == 0))) return e;
  }
  return nullptr;
}

uint32_t CZipFile::GetEntryAttributes(ALEntry* entry) {
  ALAttributeBits& bits = entry->Info()->Attributes();
  uint32_t dos = 0;
  if (bits.Has(ALAttributeBits::kReadOnly)) dos |= 0x01;
  if (bits.Has(ALAttributeBits::kSystem)) dos |= 0x04;
  if (bits.Has(ALAttributeBits::kHidden)) dos |= 0x02;
  if (bits.Has(ALAttributeBits::kArchive)) dos |= 0x20;
  return dos;
}

int64_t CZipFile::NextHeaderOffset(ALEntry* entry) {
  const int64_t from = entry->LocalHeaderOffset();
  // Made at the first stored member: an archive of compressed members
  // never needs them. Nearly every directory lists its members in the
  // order of their headers, and its offsets never move (no shift to place
  // them by): the next higher header then follows in the directory, and no
  // sorted copy of the offsets is made.
  if (!headerOffsetsMade_) {
    headerOffsetsMade_ = true;
    int64_t last = -1;
    headersInOrder_ = archive_->OffsetShift() == 0;
    for (ALEntry* e = entries_->GetFirstEntry(); e && headersInOrder_; e = e->GetNextEntry()) {
      if (e->LocalHeaderOffset() < 0) continue;
      headersInOrder_ = e->LocalHeaderOffset() >= last;
      last = e->LocalHeaderOffset();
    }
    if (!headersInOrder_) {
      headerOffsets_.reserve(size_t(entries_->Count()));
      for (ALEntry* e = entries_->GetFirstEntry(); e; e = e->GetNextEntry()) {
        if (e->LocalHeaderOffset() >= 0) headerOffsets_.push_back(e->LocalHeaderOffset());
      }
      std::sort(headerOffsets_.begin(), headerOffsets_.end());
    }
  }
  if (!headersInOrder_) {
    auto next = std::upper_bound(headerOffsets_.begin(), headerOffsets_.end(), from);
    return next != headerOffsets_.end() ? *next : -1;
  }
  // Members of one header follow each other: the answer for the first
  // serves the rest, so that many of them cost one pass.
  if (nextHeaderFrom_ == from) return nextHeader_;
  int64_t next = -1;
  for (ALEntry* e = entry->GetNextEntry(); e; e = e->GetNextEntry()) {
    if (e->LocalHeaderOffset() > from) {
      next = e->LocalHeaderOffset();
      break;
    }
  }
  nextHeaderFrom_ = from;
  nextHeader_ = next;
  return next;
}

int64_t CZipFile::StoredDataEnd(ALEntry* entry, int64_t dataStart) {
  const int64_t next = NextHeaderOffset(entry);
  int64_t end = next >= 0 ? next : archive_->DirectoryOffset();
  if (end < 0) end = archive_->EndRecordOffset() - archive_->DirectorySize();
  if ((entry->zipFlags & 0x08) && end - dataStart >= 12) {
    // A data descriptor sits between the data and what follows: 12 bytes,
    // 16 with its signature, 24 in its ZIP64 form.
    ALStorage* s = archive_->Storage();
    int64_t cut = 12;
    for (int64_t size : {16, 24}) {
      if (end - dataStart < size || s->Seek(end - size) < 0) continue;
      if (s->ReadLittleEndian32() == 0x08074b50) {
        cut = size;
        break;
      }
    }
    s->Error().mark = 0;
    end -= cut;
  }
  return end;
}

int64_t CZipRanges::EndAt(size_t i) const {
  if (lengths_[i] != kLongLength) return int64_t(starts_[i]) + int64_t(lengths_[i]);
  return longEnds_.at(i);
}

void CZipRanges::SetEnd(size_t i, int64_t end) {
  const int64_t length = end - int64_t(starts_[i]);
  if (length >= 0 && length < int64_t(kLongLength)) {
    lengths_[i] = uint32_t(length);
    longEnds_.erase(i);
  } else {
    lengths_[i] = kLongLength;
    longEnds_[i] = end;
  }
}

bool CZipRanges::Overlaps(int64_t start, int64_t end) const {
  // The last start before `end` over both parts (no start is in both).
  bool found = false;
  int64_t lastStart = 0, lastEnd = 0;
  // An entry after all before it (the usual order) needs no search.
  auto v = !starts_.empty() && starts_.back() < end ? starts_.end()
                                                    : std::lower_bound(starts_.begin(), starts_.end(), end);
  if (v != starts_.begin()) {
    --v;
    found = true;
    lastStart = int64_t(*v);
    lastEnd = EndAt(size_t(v - starts_.begin()));
  }
  auto m = others_.lower_bound(end);
  if (m != others_.begin()) {
    --m;
    if (!found || m->first > lastStart) {
      found = true;
      lastEnd = m->second;
    }
  }
  return found && lastEnd > start;
}

void CZipRanges::Note(int64_t start, int64_t end) {
  if (!others_.empty()) {
    auto m = others_.find(start);
    if (m != others_.end()) {
      m->second = end;
      return;
    }
  }
  // A start of 4 GiB or more (or below 0) is one of the others.
  const bool narrow = start >= 0 && start <= int64_t(UINT32_MAX);
  if (narrow && (starts_.empty() || start > int64_t(starts_.back()))) {
    starts_.push_back(uint32_t(start));
    lengths_.push_back(0);
    SetEnd(starts_.size() - 1, end);
    return;
  }
  auto v = std::lower_bound(starts_.begin(), starts_.end(), start);
  if (narrow && v != starts_.end() && int64_t(*v) == start) {
    SetEnd(size_t(v - starts_.begin()), end);
    return;
  }
  others_[start] = end;
}

void CZipRanges::Reserve(size_t count) {
  try {
    starts_.reserve(count);
    lengths_.reserve(count);
  } catch (const std::exception&) {
    // Grown as it is noted instead.
  }
}

void CZipRanges::Clear() {
  starts_.clear();
  lengths_.clear();
  longEnds_.clear();
  others_.clear();
}

bool CZipFile::Overlaps(int64_t start, int64_t end) const { return extracted_.Overlaps(start, end); }

void CZipFile::PlaceLocalHeader(ALEntry* entry) {
  const int64_t shift = archive_->OffsetShift();
  if (shift == 0 || entry->LocalHeaderOffset() < 0) return;
  ALStorage* src = archive_->Storage();
  auto localHeaderAt = [src](int64_t at) {
    uint8_t sig[4] = {};
    const bool found = at >= 0 && src->Seek(at) >= 0 && src->ReadBuffer(sig, 4) == 4 && sig[0] == 'P' &&
                       sig[1] == 'K' && sig[2] == 3 && sig[3] == 4;
    src->Error().Clear();
    return found;
  };
  // A writer that left something out of its offsets (a data descriptor it
  // did not count) moves only the members after it: unzip reads the ones
  // before it where their records say, Python's zipfile the ones after it
  // where the move puts them; both are walked.
  // Without memory for a moved offset of 4 GiB or more, the record's stays.
  const int64_t at = entry->LocalHeaderOffset();
  if (!localHeaderAt(at) && localHeaderAt(at - shift)) (void)entry->SetLocalHeaderOffset(at - shift);
}

DECRESULT CZipFile::ExtractEntry(ALEntry* entry, const char* path) {
  // The library's detail text of a failure goes with it to the host: the
  // first of the decoder's, the output's, the archive file's and the
  // directory's that says anything.
  DecNoteFailureDetail(nullptr);
  const DECRESULT rc = ExtractEntryBytes(entry, path);
  // A walk its budget ended failed no write of its own: no cause.
  if (DecWalkStopped()) DecNoteFailureDetail(nullptr);
  if (rc < 0 && !DecWalkStopped() && !DecFailureDetailNoted()) {
    if (const char* detail = archive_->Storage()->Error().Detail()) {
      DecNoteFailureDetail(detail);
    } else if (const char* own = archive_->Error().Detail()) {
      DecNoteFailureDetail(own);
    }
  }
  return rc;
}

DECRESULT CZipFile::ExtractEntryBytes(ALEntry* entry, const char* path) {
  DECRESULT rc = DecErr(decomposer::DECERR_CHILD_EXTRACT);
  ALStorage* src = archive_->Storage();
  if (!sourceOpen_) sourceOpen_.reset(new (std::nothrow) ALOpenGuard(src));
  if (!sourceOpen_) return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
  ALDecompressor* decompressor = entries_->DecompressorFor(entry->DecompressorType());
  if (!decompressor) return DecErr(decomposer::DECERR_UNSUPPORTED_METHOD);
  ALCrypto* crypto = entry->IsEncrypted() ? entry->Crypto() : nullptr;
  if (entry->IsEncrypted() && !crypto) return DecErr(decomposer::DECERR_CHILD_DECRYPT);
  PlaceLocalHeader(entry);
  if (src->Status() < 0 || entry->LocalHeaderOffset() < 0 || src->Seek(entry->LocalHeaderOffset()) < 0) return rc;
  src->Error().mark = 0;
  ALLocalHeader localHeader;
  int32_t local = archive_->ReadLocalHeader(entry, &localHeader);
  if (local < 0 && local != AL_BAD_STRUCTURE) return rc;
  const int64_t dataStart = src->Tell();
  int64_t compressedLength = entry->CompressedSize();
  // The member's data is what its local header bounds (the directory may
  // say otherwise: a rebuild then refuses to copy it, see
  // ALZipWriter::CopyMember). Without sizes there (a data descriptor
  // follows the data) the directory's stand.
  if (localHeader.sizesKnown && localHeader.compressedSize <= uint64_t(INT64_MAX)) {
    compressedLength = int64_t(localHeader.compressedSize);
  }
  int64_t uncompressedLength = entry->Info()->Size();

  // One kernel of bytes under many entries is extracted once.
  int64_t rangeEnd = dataStart + std::max<int64_t>(compressedLength, 0);
  if (Overlaps(entry->LocalHeaderOffset(), rangeEnd)) {
    return DecErr(decomposer::DECERR_MALFORMED);
  }

  if (!crypto && decompressor->IsCopy()) {
    int64_t actual = StoredDataEnd(entry, dataStart) - dataStart;
    if (src->Seek(dataStart) < 0) return rc;
    if (compressedLength != uncompressedLength || actual != uncompressedLength) {
      if (actual < 0) return malformityDetection_ ? DecErr(decomposer::DECERR_MALFORMED) : rc;
      compressedLength = uncompressedLength = actual;
      rangeEnd = dataStart + actual;
    }
  }

  ALFile out(path, kOutputBuffer, uint32_t(uint64_t(std::max<int64_t>(compressedLength, 0))));
  // A large member gets few large decoder calls and writes; the announced
  // size only sizes the batch (a wrong one costs nothing but memory or
  // calls).
  if (uncompressedLength > kOutputBuffer) {
    out.SetWriteBatch(int32_t(std::min<int64_t>(uncompressedLength + kOutputBuffer - 1, kOutputWriteBatch) /
                              kOutputBuffer * kOutputBuffer));
  }
  if (out.Create(uncompressedLength) < 0) return rc;
  decompressor->SetZipFlags(entry->zipFlags);
  decompressor->Error().SetError(0);
  if (crypto) {
    int64_t before = src->Tell();
    if (crypto->ReadHeader(src, &out) < 0) return rc;
    compressedLength -= src->Tell() - before;
    src->SetCrypto(crypto);
    // Bytes already loaded after the header are read again, decrypted.
    if (src->Seek(src->Tell()) < 0) {
      src->SetCrypto(nullptr);
      return rc;
    }
  }
  int32_t decoded = decompressor->Decompress(src, &out, compressedLength, uncompressedLength);
  if (crypto) {
    crypto->FinishReading();
    src->SetCrypto(nullptr);
    src->Seek(src->Tell());
  }
  archive_->AfterReadingEntry(entry);
  out.Time() = entry->Info()->Time();
  out.Attributes() = entry->Info()->Attributes();
  out.Close();
  int32_t closed = out.Status();

  bool crcMatches = out.CrcRegister() == entry->crc;
  if (decoded >= 0 && closed >= 0) {
    if (crypto && !crcMatches) {
      rc = DecErr(decomposer::DECERR_CHILD_DECRYPT);
    } else if (!enforceCrc_ || crcMatches) {
      rc = 0;
    }
  }
  int32_t code = decoded < 0 ? decoded : closed;
  if (code < 0) {
    const char* detail = decoded < 0 ? decompressor->Error().Detail() : out.Error().Detail();
    DecNoteFailureDetail(detail ? detail : out.Error().Detail());
  } else if (rc < 0 && !crcMatches) {
    // A damaged stream ends with what it gave: the CRC tells.
    DecNoteFailureDetail("The member's CRC does not match its data");
  }
  switch (code) {
    case AL_SIZE_LIMIT:
      rc = DecErr(decomposer::DECERR_CHILD_SIZE_LIMIT);
      break;
    case AL_NO_MEMORY:
      return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
    case AL_ABORT:
      return DecErr(decomposer::DECERR_USER_CANCEL);
    case AL_RATIO_LIMIT:
      return DecErr(decomposer::DECERR_CHILD_RATIO_LIMIT);
    default:
      break;
  }
  if (malformityDetection_ && (local == AL_BAD_STRUCTURE || decoded == AL_CORRUPT)) {
    rc = DecErr(decomposer::DECERR_MALFORMED);
  }
  // A wrong password may be followed by another try of the same bytes.
  if (rc != DecErr(decomposer::DECERR_CHILD_DECRYPT)) {
    extracted_.Note(entry->LocalHeaderOffset(), rangeEnd);
  }
  return rc;
}

DECRESULT CZipFile::Close() {
  DECRESULT rc = 1;
  sourceOpen_.reset();
  if (changed_) {
    rc = FinishRebuild();
    if (rc < 0) AbandonRebuild();
  }
  writer_.reset();
  output_.reset();
  changed_ = false;
  removed_.clear();
  outputPath_.clear();
  entries_.reset();
  archive_.reset();
  headerOffsets_.clear();
  headerOffsetsMade_ = false;
  nextHeaderFrom_ = -1;
  extracted_.Clear();
  return rc;
}

const std::string& CZipFile::SelfExtractorStub() {
  static const std::string stub = [] {
    std::string s(38400, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    static const char kNote[] = "This self-extracting archive was rebuilt; open it with any unzip program.";
    memcpy(&s[64], kNote, sizeof kNote);
    return s;
  }();
  return stub;
}

void CZipFile::SetOutputPath(const char* path) {
  if (outputPath_.empty() && path) outputPath_ = path;
}

void CZipFile::AbandonRebuild() {
  writer_.reset();
  output_.reset();
  if (!outputPath_.empty()) dec_remove(outputPath_.c_str());
  changed_ = false;
  removed_.clear();
}

// Opens the output at the first change and writes the prefix into it.
DECRESULT CZipFile::StartRebuild() {
  if (writer_) return 0;
  if (!archive_ || outputPath_.empty()) return DecErr(0x80004005);
  int64_t prefix = -1;
  for (ALEntry* e = FirstEntry(); e; e = e->GetNextEntry()) {
    if (e->LocalHeaderOffset() >= 0 && (prefix < 0 || e->LocalHeaderOffset() < prefix)) prefix = e->LocalHeaderOffset();
  }
  if (prefix < 0) prefix = 0;
  if (prefix > kMaxPrefix) return DecErr(0x80004005);
  std::string bytes(size_t(prefix), '\0');
  if (prefix > 0) {
    DecFile in = dec_fopen(archivePath_.c_str(), "rb");
    if (!in) return DecErr(0x80004005);
    bool read = dec_fread(&bytes[0], 1, bytes.size(), in) == bytes.size();
    if (dec_fclose(in) != 0) return DecErr(decomposer::DECERR_CONTAINER_CLOSE);
    if (!read) return DecErr(0x80004005);
    if (bytes.find("WinZip(R)") != std::string::npos) {
      // Only our own placeholder ever goes into a rebuilt self-extractor.
      bytes = SelfExtractorStub();
      fprintf(stderr, "zip rebuild: the self-extractor program of %s is replaced by the placeholder\n",
              archivePath_.c_str());
    }
  }
  output_ = decltype(output_)(dec_fopen(outputPath_.c_str(), "w+b"), dec_fclose);
  if (!output_) return DecErr(0x80004005);
  if (!bytes.empty() && dec_fwrite(bytes.data(), 1, bytes.size(), output_.get()) != bytes.size()) {
    return DecErr(0x80004005);
  }
  writer_.reset(new (std::nothrow) ALZipWriter(output_.get(), bytes.size()));
  return writer_ ? 0 : DecErr(0x80004005);
}

DECRESULT CZipFile::ReplaceEntry(ALEntry* entry, const char* dataPath, const char* newName) {
  if (!entry || !dataPath) return DecErr(0x80004005);
  changed_ = true;
  bool renamed = newName && newName[0];
  if (renamed && ooxml) return DecErr(0x80004005);
  if (StartRebuild() < 0) return DecErr(0x80004005);
  ALMemberInfo* s = entry->Info();
  ALNewMember member;
  // The name is only taken over: no file is renamed or opened by it.
  member.name = renamed ? newName : s->Name();
  member.utf8 = renamed ? false : entry->utf8Name;
  member.comment = entry->Comment();
  member.dosTime = s->Time().DosTime();
  member.dosDate = s->Time().DosDate();
  member.dosAttributes = s->Attributes().ToDos();
  std::unique_ptr<ALCrypto> crypto;
  if (entry->IsEncrypted() && entry->Crypto()) {
    crypto = entry->Crypto()->Clone(-1);
    if (!crypto) return DecErr(0x80004005);
  }
  if (writer_->AddMember(dataPath, member, crypto.get()) < 0) return DecErr(0x80004005);
  removed_.push_back({s->Name(), entry->LocalHeaderOffset()});
  return 0;
}

DECRESULT CZipFile::DeleteEntry(ALEntry* entry) {
  if (!entry) return DecErr(0x80004005);
  changed_ = true;
  removed_.push_back({entry->Info()->Name(), entry->LocalHeaderOffset()});
  return 0;
}

// Copies every member that was neither replaced nor deleted, raw, then
// writes the directory. Every removed record must name a member.
DECRESULT CZipFile::FinishRebuild() {
  if (StartRebuild() < 0) return DecErr(0x80004005);
  // Refused before the directory is read again: nothing it holds could
  // let the copy stand.
  if (RebuildRefused()) return DecErr(0x80004005);
  DecFile in = dec_fopen(archivePath_.c_str(), "rb");
  if (!in) return DecErr(0x80004005);
  std::unique_ptr<decABICompatibleClasses::IDecomposerFileHandle, int (*)(decABICompatibleClasses::IDecomposerFileHandle*)>
      source(in, dec_fclose);
  std::vector<ALCentralRecord> records;
  if (ALReadCentralRecords(in, archive_->DirectoryOffset(), archive_->DirectorySize(), archive_->OffsetShift(),
                           &records) < 0) {
    return DecErr(0x80004005);
  }
  // Names as the reader holds them: up to the first zero byte.
  for (ALCentralRecord& record : records) record.name.resize(strnlen(record.name.c_str(), record.name.size()));
  // The directory read again must give every member the reader listed, in
  // its order, and no other: a record the reader never listed was never
  // scanned, and one it listed but the copy left out would be lost.
  size_t listed = 0;
  for (ALEntry* e = FirstEntry(); e; e = e->GetNextEntry()) ++listed;
  if (records.size() != listed) return DecErr(0x80004005);
  size_t index = 0;
  for (ALEntry* e = FirstEntry(); e; e = e->GetNextEntry(), ++index) {
    if (int64_t(records[index].localOffset) != e->LocalHeaderOffset()) return DecErr(0x80004005);
  }
  std::vector<bool> skip(records.size(), false);
  for (const Removed& r : removed_) {
    // By offset; where entries share one, by name too. Each removed member
    // takes a record of its own: two entries of one name and offset are two
    // records, and removing both must leave neither behind.
    size_t candidates = 0, first = records.size(), byName = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
      if (skip[i] || int64_t(records[i].localOffset) != r.offset) continue;
      ++candidates;
      if (first == records.size()) first = i;
      if (byName == records.size() && records[i].name == r.name) byName = i;
    }
    size_t match = candidates == 1 ? first : byName;
    if (match == records.size()) return DecErr(0x80004005);
    skip[match] = true;
  }
  // A member removed or replaced whose local header another record still
  // names would leave its old bytes in the copy under that other name: no
  // rebuild then (the container is handled whole).
  for (const Removed& r : removed_) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (!skip[i] && int64_t(records[i].localOffset) == r.offset) return DecErr(0x80004005);
    }
  }
  struct stat64 st {};
  if (dec_fstat64(in, &st) != 0) return DecErr(0x80004005);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!skip[i] && writer_->CopyMember(in, records[i], uint64_t(st.st_size)) < 0) return DecErr(0x80004005);
  }
  if (writer_->Finish(archive_->Comment().str()) < 0) return DecErr(0x80004005);
  writer_.reset();
  if (dec_fclose(output_.release()) != 0) return DecErr(decomposer::DECERR_CONTAINER_CLOSE);
  return 0;
}
