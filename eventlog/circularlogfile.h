// One extension log: a 55-byte header line and record lines used as a queue.
// Reading an entry gives its bytes back to the free space; records not yet
// read are never overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eventlog/idebuglog.h"
#include "eventlog/klfile.h"
#include "eventlog/kologlock.h"

namespace kor::kolog {

inline constexpr uint32_t kExtHeaderSize = 55;
inline constexpr uint32_t kExtRecordFixedSize = 71;  // line bytes besides the data

struct ExtHeader {
  uint32_t maxSize = 0;
  uint32_t freeBytes = 0;
  uint32_t entryCount = 0;
  int64_t lastRead = -1;
  int64_t lastWritten = -1;
  uint32_t maxAge = 0;
};

std::string FormatExtHeader(const ExtHeader& header);

class CircularLogFile {
 public:
  // file: owned by the caller and open for the object's lifetime (or invalid).
  CircularLogFile(KlFile* file, int maximumAge, int maximumSize, IDebugLog* debugLog);
  CircularLogFile(const CircularLogFile&) = delete;
  CircularLogFile& operator=(const CircularLogFile&) = delete;

  int AddEvent(uint64_t time1, uint64_t time2, uint32_t type, uint32_t dataLength, const void* data);
  int ReadRecord(uint64_t index, char* buffer, uint64_t* size);
  bool GetRecordRange(uint64_t ignored, uint64_t* recordCount, uint64_t* byteCount);
  int64_t LastReadIndex();
  bool IsOpen();

  struct Entry {
    uint32_t offset;
    uint32_t length;  // whole line; 0 for an entry whose record is gone
  };
  // For tests and diagnosis; call without concurrent writers.
  const std::vector<Entry>& entries() const { return entries_; }
  ExtHeader header() const;
  uint64_t dataStart() const { return dataStart_; }

 private:
  bool Usable() const;
  void ReadHeaderAndEntries();
  bool BuildEntries(uint64_t fileSize);
  bool WriteHeader();
  void Debug(const std::string& text) const;

  KlFile* file_;
  IDebugLog* debugLog_;
  uint32_t maxSize_ = 0;
  uint32_t freeBytes_ = 0;
  int64_t lastRead_ = -1;
  int64_t lastWritten_ = -1;
  uint32_t maxAge_ = 0;
  uint64_t dataStart_ = 0;
  uint32_t headerEntryCount_ = 0;
  std::vector<Entry> entries_;
  KoLogLock lock_{__FILE__, __LINE__};
};

}  // namespace kor::kolog
