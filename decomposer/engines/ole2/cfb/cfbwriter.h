// Writing a new compound file (version 3: 512-byte sectors, 64-byte mini
// sectors) from a list of directory entries: an embedded object's storage
// subtree made a standalone file, or a whole document rebuilt from its
// working directory, where entries may be deleted or take their data from a
// replacement file. The source file is never changed; the output is written
// strictly forward, in one pass.
#pragma once

#include <cstdint>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"

namespace KorCfb {

// The writer's results are the decomposer's codes.
inline constexpr uint32_t kWriteOutOfMemory = 0x80040250;
inline constexpr uint32_t kWriteSourceRead = 0x8004021f;   // a source stream could not be read
inline constexpr uint32_t kWriteOpen = 0x8004023e;
inline constexpr uint32_t kWriteReplacementRead = 0x8004023f;
inline constexpr uint32_t kWriteOutput = 0x80040240;
inline constexpr uint32_t kWriteGeneric = 0x800402c8;
inline constexpr uint32_t kWriteBadEntry = 0x80040223;      // a link to no entry, or to one met before

// Buffered forward-only output over a host.
class CompoundFileWriter {
 public:
  explicit CompoundFileWriter(SSHost* out) : out_(out) { buffer_.reserve(kCapacity); }
  uint32_t Write(const void* data, size_t length);
  uint32_t WriteU16(uint16_t v);
  uint32_t WriteU32(uint32_t v);
  // count copies of one byte.
  uint32_t Fill(uint64_t count, uint8_t byte);
  uint32_t Flush();
  uint64_t Written() const { return written_; }

 private:
  static constexpr size_t kCapacity = 65536;
  SSHost* out_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

// One object to write: the entries of a storage subtree (its top entry
// first) or of a whole working directory (the root first). An entry's data
// comes from the entry it was copied from (`source`, else the entry itself)
// in sourceStorage; in a rebuild, entries of state 3 are left out and those
// of state 4 take their data from the replacement at replacementOffset.
struct EmbeddedOLEObject {
  std::vector<CSSDirectoryEntry*> sourceEntries;
  uint32_t totalSize = 0;
  uint32_t origin = 0;        // 1 an "MBD" storage, 2 the whole file is an OLE1 package, 3 under "ObjectPool"
  uint32_t documentKind = 0;  // 1 a document kept whole; 9, 10, 11 a package; 0 other
  CSSStorage* sourceStorage = nullptr;
  SSHost* replacementFile = nullptr;

  void Add(CSSDirectoryEntry* entry) {
    sourceEntries.push_back(entry);
    totalSize += EntrySize(entry->raw);
  }
  // 0 or one of the codes above.
  uint32_t WriteStandalone(SSHost* out) const { return Write(out, false); }
  uint32_t WriteRebuilt(SSHost* out) const { return Write(out, true); }

 private:
  uint32_t Write(SSHost* out, bool rebuild) const;
};

// The checksums that lie with the writer (no engine calls them). CRC-32 of
// the reflected IEEE polynomial, continued from crc without inversion before
// or after; Crc32 starts from 0xFFFFFFFF; Crc32NoCase reads 'A'..'Z' as
// 'a'..'z'; Adler-32 continued from adler.
uint32_t Crc32Update(uint32_t length, const uint8_t* data, uint32_t crc);
uint32_t Crc32(uint32_t length, const uint8_t* data);
uint32_t Crc32NoCase(uint32_t length, const uint8_t* data);
uint32_t Adler32Update(uint32_t adler, const uint8_t* data, uint32_t length);

// Rewrites the length word of the 8-byte record header at position of the
// stream bound to `stream`, in place; true when both transfers moved 8 bytes.
bool PatchRecordLength(CSSStream* stream, uint32_t position, uint32_t length);

}  // namespace KorCfb
