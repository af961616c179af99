// The 7z folder decoder: one folder's coder graph (a main coder, a main
// coder and a filter, or three main coders feeding BCJ2) decoded into a
// memory buffer or, for folders too large for memory, into a temporary
// file, with the engine's size limit, abort flag and ratio test inside the
// decoding loops; and the extraction of one item through a cache that
// holds the last folder decoded.
#pragma once

#include <cstdint>
#include <memory>

#include "decomposer/codecs/szcoders/szdec.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/sevenzip/szarchive.h"

namespace sevenzip {

// The 7z engine's settings (size limit; abort flag and ratio test are
// mirrored into Sz7zLimits() for the shared bzip2 and deflate coders).
DecEngineGlobals& SevenZipGlobals();

// The own results of the decoder beyond the SDK's numbering.
constexpr SRes SZ_DEC_SIZE_LIMIT = 13;
constexpr SRes SZ_DEC_TEMP_WRITE = int32_t(0x80040297u);
constexpr SRes SZ_DEC_NO_MANAGER = int32_t(0x8004026eu);

// One folder to decode.
struct FolderRequest {
  const SzDatabase* db = nullptr;
  uint32_t folder = 0;
  DecFile stream = nullptr;
  uint8_t* output = nullptr;       // memory mode
  uint32_t outputSize = 0;
  const char* outputPath = nullptr;  // temporary-file mode
  bool tempMode = false;
  ITempFileManager* manager = nullptr;
  bool header = false;             // an encoded archive header: no ratio test
};

SRes SzDecodeFolder(const FolderRequest& request);

// The decoded folder kept between items.
struct FolderCache {
  int64_t folder = -1;
  uint8_t* buffer = nullptr;  // memory mode, from the main allocator
  uint32_t size = 0;
  // Temporary-file mode: the caller tests the item's CRC as it copies the
  // item out of the shared file, which is then read once.
  bool sharedCrcByCaller = false;
};

// A folder of one LZMA or LZMA2 coder decoded front to back as its items
// are asked for, each item's bytes straight into the caller's buffer: a
// solid folder too large for memory is never written out whole and read
// back. The coder's state is kept between items; an item before the point
// reached starts the folder again.
class SzFolderCursor {
 public:
  SzFolderCursor();
  ~SzFolderCursor();
  SzFolderCursor(const SzFolderCursor&) = delete;
  SzFolderCursor& operator=(const SzFolderCursor&) = delete;

  // Whether the folder can be decoded so: one LZMA or LZMA2 coder whose
  // dictionary (held until the walk leaves the archive) is at most
  // `maxDictionary` bytes, and no folder CRC for the database to test
  // (that is tested on the whole folder before any of its items).
  static bool Applies(const SzDatabase& db, uint32_t folder, uint64_t maxDictionary);
  // `size` bytes of the folder's output from `offset` into `out`, with the
  // ratio test and the abort flag after each step; the decoder's result.
  SRes Read(const SzDatabase& db, DecFile stream, uint32_t folder, uint64_t offset, uint8_t* out, size_t size);
  // Lets go of the coder and its dictionary.
  void Reset();

  // The coder and the tests of the folder under way (defined beside the
  // coders).
  struct State {
    virtual ~State() = default;
  };

 private:
  SRes Restart(const SzDatabase& db, DecFile stream, uint32_t folder);
  SRes Pull(uint8_t* out, size_t size);

  std::unique_ptr<State> state_;
  int64_t folder_ = -1;
  uint64_t position_ = 0;
  SRes failed_ = SZ_OK;
};

// Extracts one item: decodes its folder unless the cache holds it, then
// answers the item's offset and size in the cache and tests its CRC when
// the database enforces CRCs.
SRes SzDecExtract(const SzDatabase& db, DecFile stream, uint32_t item, FolderCache& cache, ITempFileManager* manager,
                  bool tempMode, uint32_t* offset, uint32_t* size, const ISzAlloc* mainAlloc,
                  const ISzAlloc* tempAlloc);
// Drops the cache (buffer freed; in temporary-file mode the shared file is
// deleted by the manager's owner).
void SzFreeCache(FolderCache& cache, const ISzAlloc* alloc);

// PPMd (variant H) of a folder: 5 property bytes (order, memory size).
// `output` in memory mode, else the bytes go to `file`.
SRes SzDecodePpmd(const uint8_t* props, uint32_t propsSize, uint64_t packedSize, const ISeqInStream* input,
                  uint8_t* output, uint32_t outputSize, DecFile file, uint64_t archiveSize, bool header);

}  // namespace sevenzip
