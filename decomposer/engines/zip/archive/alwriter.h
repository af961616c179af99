// ZIP archive writing of the archive class library: a writer that builds a
// new archive in an open file (after a prefix it may hold), members copied
// raw from a source archive with their local and directory records as they
// were (only offsets moved), new members compressed (deflate level 6) and,
// when a crypto object is given, encrypted again; then the directory with
// ZIP64 records wherever a value needs them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/engines/zip/archive/alcrypto.h"
#include "decomposer/io/decpread.h"
#include "decomposer/io/fileops.h"

namespace al {

// One central directory record of a source archive, kept whole.
struct ALCentralRecord {
  std::string raw;              // the record's bytes
  std::string name;
  uint64_t localOffset = 0;     // in the file (the reader's shift applied)
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint16_t flags = 0;
};

// Reads `count` central records (at most the directory's size) from the
// file position; the reader's offset shift is added to each local offset.
// 0 or a library code.
int32_t ALReadCentralRecords(DecFile file, int64_t directoryOffset, int64_t directorySize, int64_t shift,
                             std::vector<ALCentralRecord>* records);

// What a new member takes from the entry it replaces.
struct ALNewMember {
  std::string name;
  std::string comment;
  bool utf8 = false;
  uint16_t dosTime = 0, dosDate = 0;
  uint8_t dosAttributes = 0;
};

class ALZipWriter {
 public:
  // The archive starts at the file's current end, which is `base` bytes
  // from its start (a prefix already written).
  ALZipWriter(DecFile out, uint64_t base) : out_(out), position_(base) {}

  // Copies a member's local record, data and data descriptor raw. Members
  // that share one local record (one kernel under several names) keep
  // sharing its one copy. Raw copies never add up to more than `limit`
  // bytes (the source archive's size: members of a sound archive do not
  // overlap): AL_SIZE_LIMIT then.
  int32_t CopyMember(DecFile source, const ALCentralRecord& record, uint64_t limit);
  // Compresses a file into a new member (deflate level 6); with a crypto
  // object its data is encrypted (flag bits 0 and 3, a data descriptor).
  int32_t AddMember(const char* dataPath, const ALNewMember& member, ALCrypto* crypto);
  // Writes the directory and the end records.
  int32_t Finish(const std::string& comment);
  uint64_t Count() const { return records_.size(); }

 private:
  int32_t Write(const void* p, size_t n);
  // `n` bytes of the source archive at `at`: through our positional reader
  // where the source allows it (the members lie one after another, so a
  // buffer serves many), else by the stream's own seek and read.
  bool ReadSource(DecFile source, uint64_t at, void* p, size_t n);
  std::vector<std::string> records_;
  DecFile readerSource_ = nullptr;
  std::unique_ptr<DecPositionalReader> reader_;
  std::unique_ptr<uint8_t[]> copyBlock_;
  std::map<uint64_t, uint64_t> copied_;  // source local offset -> new offset
  uint64_t copiedBytes_ = 0;
  DecFile out_;
  uint64_t position_;
};

}  // namespace al
