// CZipFile: the state of one ZIP archive for one Decompose call of the ZIP
// engine: the archive opened through the archive class library, its
// directory, and the extraction of one member into a temporary file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/engines/zip/archive/alarchive.h"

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
  al::ALEntry* FirstEntry() const { return entries_ ? entries_->GetFirstEntry() : nullptr; }
  al::ALEntry* FindEntry(const char* name) const;
  // The DOS attribute bits of an entry.
  static uint32_t GetEntryAttributes(al::ALEntry* entry);
  // A decomposer code: 0, or why the member could not be extracted. A
  // member whose bytes overlap one extracted before is not extracted again
  // (0x80040223).
  DECRESULT ExtractEntry(al::ALEntry* entry, const char* path);
  // Members are never written back here: 1 (nothing changed).
  DECRESULT Close();

  bool odfEncrypted = false;
  uint8_t odfParts = 0;
  bool ooxml = false;

 private:
  // Where a stored member's data ends: the nearest higher local header or
  // the directory, less a data descriptor.
  int64_t StoredDataEnd(al::ALEntry* entry, int64_t dataStart);
  bool Overlaps(int64_t start, int64_t end) const;

  bool enforceCrc_;
  bool malformityDetection_;
  std::unique_ptr<al::ALPkArchive> archive_;
  std::unique_ptr<al::ALEntryCollection> entries_;
  std::vector<int64_t> headerOffsets_;  // sorted
  std::map<int64_t, int64_t> extracted_;  // byte ranges already extracted
};
