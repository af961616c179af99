// Engine 48: 7z archives, also behind a start offset inside another file
// (self-extractors). Each file of the archive becomes a child, named from
// its UTF-16 name; folders are decoded once for all their files, in memory
// or, when larger than the memory allowance, in a temporary file. The
// archive is never rebuilt.
#pragma once

#include <cstdint>
#include <string>

#include "decomposer/codecs/szcoders/tempfiles.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/sevenzip/szfolder.h"

// One open archive: its database, the decoded-folder cache and the shared
// temporary file of temporary-file mode.
class C7zFile : public CDecTempFileManager {
 public:
  C7zFile(CDecEngine* engine, IDecomposerEx* decomposer, bool enforceCRC);
  ~C7zFile() override;

  // Reads the database of the archive at `start` of the open stream; a
  // decomposer code: 0, DECERR_OUT_OF_MEMORY, DECERR_CHILD_DECRYPT, or
  // DECERR_GENERIC when this is no (readable) 7z archive.
  DECRESULT Open(DecFile stream, const char* path, int64_t start, uint32_t startOffset);
  const sevenzip::SzDatabase& Database() const { return db_; }
  bool GetUseTempFile() const { return tempMode_; }
  void SetUseTempFile(bool on) { tempMode_ = on; }
  // The item's modification time, UTC; DECERR_GENERIC (all zeros) without one.
  DECRESULT GetItemTime(uint32_t item, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                        uint32_t* minute, uint32_t* second) const;
  // Writes the item into the file at path; a decomposer code.
  DECRESULT ExtractItem(uint32_t item, const char* path);
  SRes LastResult() const { return lastResult_; }

 private:
  DECRESULT CopyFromSharedFile(DecFile out, uint32_t offset, uint32_t size);
  // ExtractItem for an item that is its folder's whole output: the folder
  // decoded into the item's file.
  DECRESULT ExtractWholeFolder(uint32_t item, const char* path);

  sevenzip::SzDatabase db_;
  DecFile stream_ = nullptr;
  sevenzip::FolderCache cache_;
  bool tempMode_ = false;
  SRes lastResult_ = 0;
};

class C7zEngine : public CDecSkeletonEngine {
 public:
  C7zEngine();
  DECRESULT AbortProcess(uint8_t flag) override;
  // The decoder's result as a decomposer code.
  static DECRESULT MapResult(SRes result);
  // The MiB allowance of option 1042 and the folder sizes: true when the
  // archive is decoded through a temporary file.
  static bool NeedsTempFile(const sevenzip::SzDatabase& db, uint32_t allowanceMiB);

 protected:
  void ReadOwnOptions(IDecomposerEx* decomposer) override;
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;

 private:
  uint8_t enforceCRC_ = 0;
  uint8_t extendedMalformity_ = 0;
  uint32_t tempAllowanceMiB_ = 0;
  DECRESULT optionError_ = 0;
};
