// CZipFile: the state of one ZIP archive for one Decompose call of the ZIP
// engine: the archive opened through the archive class library, its
// directory, and the extraction of one member into a temporary file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/engines/zip/archive/alarchive.h"
#include "decomposer/engines/zip/archive/alwriter.h"
#include "decomposer/io/deccalls.h"

// The byte ranges of an archive already extracted, by their start: one
// kernel of bytes under many entries is extracted once. Entries nearly
// always come in the order of their data: those go to the end of a sorted
// array (no block of their own each; a start and a 4-byte length, a range
// of 4 GiB or more keeping its end apart); one out of order goes into a
// tree, so that no order of the entries costs more than the tree alone
// would.
class CZipRanges {
 public:
  // Whether the range that starts last before `end` ends past `start`.
  bool Overlaps(int64_t start, int64_t end) const;
  // Notes the range; a start noted before takes the new end.
  void Note(int64_t start, int64_t end);
  // Room for `count` ranges noted in order.
  void Reserve(size_t count);
  void Clear();

 private:
  static constexpr uint32_t kLongLength = 0xffffffffu;  // the end is in longEnds_
  int64_t EndAt(size_t i) const;
  void SetEnd(size_t i, int64_t end);

  std::vector<uint32_t> starts_;        // sorted, each below 4 GiB
  std::vector<uint32_t> lengths_;       // of the range at each start
  std::map<size_t, int64_t> longEnds_;  // by index, for kLongLength
  std::map<int64_t, int64_t> others_;   // starts not in starts_ (4 GiB or more, or out of order)
};

class CZipFile {
 public:
  CZipFile(bool enforceCrc, bool malformityDetection)
      : enforceCrc_(enforceCrc), malformityDetection_(malformityDetection) {}
  ~CZipFile();
  CZipFile(const CZipFile&) = delete;
  CZipFile& operator=(const CZipFile&) = delete;

  // 0 an archive (with the OOXML flag when it holds "[Content_Types].xml"),
  // 1 not an archive, or a decomposer code.
  DECRESULT Open(const char* path, bool recoverDirectory, bool* ooxml);
  // Before Open: the directory's names are kept in `table` (the walk's
  // table of the container's member names, which outlives this file), not
  // in a block of the directory's own.
  void KeepNamesIn(DecNameCounts* table) { sharedNames_ = table; }
  al::ALEntry* FirstEntry() const { return entries_ ? entries_->GetFirstEntry() : nullptr; }
  al::ALEntry* FindEntry(const char* name) const;
  // The DOS attribute bits of an entry.
  static uint32_t GetEntryAttributes(al::ALEntry* entry);
  // A decomposer code: 0, or why the member could not be extracted. A
  // member whose bytes overlap one extracted before is not extracted again
  // (0x80040223).
  DECRESULT ExtractEntry(al::ALEntry* entry, const char* path);
  // Rebuild after member changes: the new archive is written into the
  // output file (made by the engine before the first change) as changes
  // come: the old prefix first (a self-extractor's program, replaced by
  // our placeholder when it carries the marker), then each replacing
  // member compressed at once; the unchanged members are copied raw when
  // the container closes. 0 or 0x80004005 (the container stays as it was).
  DECRESULT ReplaceEntry(al::ALEntry* entry, const char* dataPath, const char* newName);
  DECRESULT DeleteEntry(al::ALEntry* entry);
  void SetOutputPath(const char* path);
  bool Changed() const { return changed_; }
  // No rebuild may come of this archive: its directory disagrees with
  // itself, or the file is another container as well. A member acted on
  // is then acted on with the whole container.
  bool RebuildRefused() const { return refused_ || (archive_ && archive_->Inconsistent()); }
  void RefuseRebuild() { refused_ = true; }
  // Ends a rebuild without an output (the walk failed).
  void AbandonRebuild();
  // 0 when the rebuilt archive is in the output file, 1 when nothing
  // changed, 0x80004005 or 0x80040221 when the rebuild failed (the output
  // file is removed). Releases the archive either way.
  DECRESULT Close();

  // A prefix longer than this is not read into memory: the rebuild fails.
  static constexpr int64_t kMaxPrefix = 64ll << 20;
  // The placeholder put in front of a rebuilt self-extractor whose prefix
  // carries the marker: 38,400 bytes, an "MZ" header and padding.
  static const std::string& SelfExtractorStub();

  bool odfEncrypted = false;
  uint8_t odfParts = 0;
  bool ooxml = false;

 private:
  // ExtractEntry's work; ExtractEntry notes the library's detail text of a
  // failure for the host.
  DECRESULT ExtractEntryBytes(al::ALEntry* entry, const char* path);
  // Where a stored member's data ends: the nearest higher local header or
  // the directory, less a data descriptor.
  int64_t StoredDataEnd(al::ALEntry* entry, int64_t dataStart);
  bool Overlaps(int64_t start, int64_t end) const;
  // In an archive whose offsets were moved (data put in front of it), a
  // member whose local header is not at its moved offset but at the one
  // its record gives is read there.
  void PlaceLocalHeader(al::ALEntry* entry);

  DECRESULT StartRebuild();
  DECRESULT FinishRebuild();

  struct Removed {
    std::string name;
    int64_t offset;
  };
  std::string archivePath_;
  std::string outputPath_;
  bool changed_ = false;
  bool refused_ = false;
  std::vector<Removed> removed_;
  std::unique_ptr<decABICompatibleClasses::IDecomposerFileHandle, int (*)(decABICompatibleClasses::IDecomposerFileHandle*)>
      output_{nullptr, nullptr};
  std::unique_ptr<al::ALZipWriter> writer_;
  bool enforceCrc_;
  bool malformityDetection_;
  std::unique_ptr<al::ALPkArchive> archive_;
  // The archive stays open from the first member extracted to Close(): an
  // open (and its stat and clock look-ups) per member cost more than the
  // member's own reading in an archive of many small ones.
  std::unique_ptr<al::ALOpenGuard> sourceOpen_;
  std::unique_ptr<al::ALEntryCollection> entries_;
  DecNameCounts* sharedNames_ = nullptr;
  // The nearest local header above `entry`'s, or -1 (none).
  int64_t NextHeaderOffset(al::ALEntry* entry);
  std::vector<int64_t> headerOffsets_;  // sorted, when the directory's order is not theirs
  bool headerOffsetsMade_ = false;
  bool headersInOrder_ = false;
  int64_t nextHeaderFrom_ = -1;  // the last answer's header and its answer
  int64_t nextHeader_ = -1;
  CZipRanges extracted_;  // byte ranges already extracted
};
