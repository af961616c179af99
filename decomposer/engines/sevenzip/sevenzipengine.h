// Engine 48: 7z archives, also behind a start offset inside another file
// (self-extractors). Each file of the archive becomes a child, named from
// its UTF-16 name; folders are decoded once for all their files, in memory
// or, when larger than the memory allowance, in a temporary file; a folder
// of one LZMA or LZMA2 coder past the allowance is decoded front to back as
// its files are handed out, each straight into its own file. The archive
// is never rebuilt.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/uniquefd.h"
#include "decomposer/codecs/szcoders/tempfiles.h"
#include "decomposer/io/decstream.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/sevenzip/szfolder.h"

class IDecIO;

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
  // Lets go of the shared file's reader first: a memory file is not
  // removed while a stream of it is open.
  int32_t DeleteTempFile(uint8_t* deleted) override;

 private:
  // The item's bytes copied out of the shared file, opened anew for it:
  // what an IO filter that watches the file calls sees.
  DECRESULT CopyFromSharedFile(DecFile out, uint32_t offset, uint32_t size);
  // The same where nothing watches the calls: the shared file stays open
  // for all the items of its folder and is read at offsets through one
  // descriptor, and `crc` (when given) is tested on the bytes as they go
  // by. A decomposer code of the copy; a failed CRC test (a read that
  // failed, or another CRC) is the decoder's result in *crcResult.
  DECRESULT CopyFromSharedReader(DecFile out, uint32_t offset, uint32_t size, const uint32_t* crc, SRes* crcResult);
  // `size` bytes from `offset` of the shared file; false when not all came.
  bool ReadShared(uint64_t offset, uint8_t* out, uint32_t size);
  void DropSharedReader();
  // ExtractItem for an item that is its folder's whole output: the folder
  // decoded into the item's file.
  DECRESULT ExtractWholeFolder(uint32_t item, const char* path);
  // ExtractItem for an item of a folder the cursor decodes front to back
  // (temporary-file mode): no shared file.
  DECRESULT ExtractFromCursor(uint32_t item, const char* path);
  // Before an item of a folder decoded front to back (by the cursor, or
  // whole into memory), the bytes of its folder between the last item
  // taken out of it and this one: decoded and not kept, they count
  // against the walk's budget. False once it ran out.
  bool TakeBytesPassedOver(const sevenzip::SzItem& it);

  sevenzip::SzDatabase db_;
  DecFile stream_ = nullptr;
  sevenzip::FolderCache cache_;
  sevenzip::SzFolderCursor cursor_;
  DecStream sharedIn_;
  kor::UniqueFd sharedFd_;      // sharedIn_'s file, where the file calls allow one
  IDecIO* sharedIO_ = nullptr;  // the current IO object when sharedFd_ was taken
  DecFillBuffer fill_;          // an item's bytes, which its memory file may take as they are
  std::unique_ptr<uint8_t[]> piece_;  // pieces of the larger items
  bool tempMode_ = false;
  SRes lastResult_ = 0;
  int64_t passedFolder_ = -1;  // the folder TakeBytesPassedOver last saw
  uint64_t passedEnd_ = 0;     // and the end of its last item taken out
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
