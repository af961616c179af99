// Encoded MMS messages (the OMA encapsulation, WSP-encoded header values):
// the header is walked and checked field by field, only its content type
// and part count kept; body parts are parsed one at a time, in order, into
// their data's offset, length and Content-Location name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/datasource/dataaccessor.h"
#include "decomposer/engines/common/engineskeleton.h"

struct CMMSEntry {
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string name;  // at most 1023 characters
  uint32_t extract = 1;
};

class CMMSFile {
 public:
  static constexpr size_t kTextBuffer = 1024;  // 1022 characters and the zero fit
  static constexpr uint32_t kCopyBlock = 0x8000;

  explicit CMMSFile(DecEngineGlobals& globals) : globals_(globals) {}
  CMMSFile(const CMMSFile&) = delete;
  CMMSFile& operator=(const CMMSFile&) = delete;

  // Opens the message at the decomposer path; `dataSize` is its length.
  // 0, or DECERR_CONTAINER_OPEN, 0x80040228, 0x80040223, 0x80040222,
  // DECERR_GENERIC, DECERR_OUT_OF_MEMORY.
  DECRESULT Open(const char* path, uint64_t dataSize);
  CMMSEntry* FirstEntry();
  // The next part, parsed now; null after the last one or at a part that
  // cannot be parsed.
  CMMSEntry* NextEntry();
  // Copies the part's data into a new file at `path`.
  DECRESULT ExtractEntry(const CMMSEntry& entry, const char* path);
  void Close();

  uint8_t EntryCount() const { return entryCount_; }
  uint8_t ContentType() const { return contentType_; }

 private:
  DECRESULT ParseHeaders();
  DECRESULT ParseContentType();
  DECRESULT ParseEntry();

  // One octet at the cursor, which moves on; false at the end of the data.
  bool Octet(uint8_t* out);
  // A zero-ended text; the character count, or DECERR_GENERIC at the
  // 1023rd character, 0x80040228 when the data ended before.
  DECRESULT ReadTextString(std::string* out);
  // The value, or 0x80040223 (a 6th octet, a value past 32 bits),
  // 0x80040228 (end of data).
  int64_t ReadUintvar(uint32_t* count);
  int64_t ReadValueLength(bool* isLength);
  DECRESULT ReadLongInteger();
  int64_t ReadEncodedString();

  DecEngineGlobals& globals_;
  std::unique_ptr<dataSource::DataAccessor> accessor_;
  std::vector<std::unique_ptr<CMMSEntry>> entries_;
  int32_t index_ = 0;
  uint8_t entryCount_ = 0;
  uint8_t contentType_ = 0;
  uint64_t cursor_ = 0;
  uint64_t dataSize_ = 0;
  bool ended_ = false;  // a read failed at the end of the data
};

// Decodes the text after "=?windows-1252?Q?=": hexadecimal pairs, "="
// between them, "?=" at the end; the bytes are kept as they are.
std::string MMSDecodeQ(const std::string& rest);
