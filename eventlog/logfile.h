// One system or security log file: a 72-byte header line and record lines
// reused circularly inside the maximum size. The caller (the log object)
// holds its lock around every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eventlog/idebuglog.h"
#include "eventlog/klfile.h"
#include "eventlog/kolog.h"

namespace kor::kolog {

inline constexpr uint32_t kLogHeaderSize = 72;
inline constexpr uint32_t kRecordFixedSize = 66;
inline constexpr uint32_t kDefaultMaxSize = 0x80000;
inline constexpr uint32_t kDefaultMaxAge = 30;
inline constexpr uint64_t kMaxLogSizeLimit = 1ull << 31;

struct LogHeader {
  uint32_t logIndex = 0;
  uint32_t maxSize = kDefaultMaxSize;
  uint32_t gap = 0;
  uint32_t count = 0;
  uint32_t oldest = 0;
  uint64_t last = 0;
  uint32_t maxAge = kDefaultMaxAge;
};

std::string FormatLogHeader(const LogHeader& header);
// Parses the seven header fields; false when one cannot be read.
bool ParseLogHeader(const KlFile& file, LogHeader* header);

// Whole UTC days from the record's date to today's; 0 for a future date.
uint32_t AgeInDays(uint64_t recordTime, uint64_t now);

// The bytes of one record line (TABs already removed from text and source).
std::string FormatRecord(uint64_t time, const KoLogEventRecord& record, const std::string& text,
                         const std::string& source, uint32_t dataLength);

// Filler of n bytes: n - 2 TABs and CR LF, or one TAB.
void AppendFiller(std::string* out, uint64_t n);

class EventLogFile {
 public:
  EventLogFile(uint32_t logIndex, IDebugLog* debugLog) : logIndex_(logIndex), debugLog_(debugLog) {
    header_.logIndex = logIndex;
  }

  // Opens the file (creating a missing one), rolls back an interrupted
  // overwrite and reads the header (a fresh one when unreadable). Then
  // RebuildTable decides whether the content is sound.
  void Open(const std::string& path);
  // Opens an existing log for reading only, for diagnosis: nothing is
  // created, rolled back or rewritten, whatever the file holds (the log's
  // owner alone repairs or clears it). kNotALog when the header line is not
  // laid out as ours or the records cannot be found behind it.
  enum class ReadOpen { kOpened, kNotALog, kFailed };
  ReadOpen OpenForReading(const std::string& path);
  bool IsOpen() const { return file_.valid(); }
  const LogHeader& header() const { return header_; }
  const KlFile& file() const { return file_; }

  // Rebuilds the slot table from the file; false for a closed file or a
  // damaged header or record line.
  bool RebuildTable();
  // Rereads the header and rebuilds; failures are not reported.
  void Reload();

  int Append(const KoLogEventRecord& record);
  int Read(uint64_t number, KoLogEventRecord* out);
  int SetMaxSize(uint32_t size);
  int SetMaxAge(uint32_t days);
  int Clear();
  bool FileSize(uint32_t* out) const;

  // Slot table entry: where reading of the slot starts (may be filler in
  // front of the record), the record's first byte, its length and time.
  struct Slot {
    uint32_t offset;
    uint32_t start;
    uint32_t length;
    uint64_t time;
  };
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  enum class Keep { kBySize, kByAge };
  int Compact(Keep rule, uint32_t limit);
  bool WriteHeader(const LogHeader& header);
  bool WriteRecord(uint64_t offset, std::string* line, uint64_t filler);
  bool HeaderSound(uint64_t fileSize) const;
  void Debug(const char* text) const;

  uint32_t logIndex_;
  IDebugLog* debugLog_;
  std::string path_;
  KlFile file_;
  LogHeader header_;
  std::vector<Slot> slots_;
};

}  // namespace kor::kolog
