// MIMEWarnings: the format problems the MIME reader meets while it reads a
// message (line breaks of another style, malformed header lines, broken
// boundaries). Each one counts for the identification decision and, when
// the engine's LogWarnings setting is on, is appended as a record to a
// ".wrn" work file, which lives as long as this object:
//   u32 code, u32 input offset, u32 line number, u32 argument,
//   u32 text length N, N bytes of the text at fault (little-endian).
// Once the message's headers were recognised, a warning also marks the
// container as malformed MIME.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "decomposer/core/scratch.h"
#include "decomposer/io/fileops.h"

class IDecContainerObjectEx;

namespace mimewarn {

// Warning codes.
enum : uint32_t {
  kUnexpectedToken = 10000,
  kUnexpectedSpecial = 10001,
  kClosingOutOfOrder = 10002,
  kTooManyBoundaries = 10003,
  kMainHeaderToken = 10004,
  kPartHeaderToken = 10013,
  kCrLineBreak = 10015,
  kLfLineBreak = 10016,
  kEmptyBoundary = 10017,
  kBoundaryAlreadySet = 10021,
  kMalformedBoundary = 10022,
  kOuterNeverClosed = 10023,
  kInnerNotClosed = 10024,
  kBoundariesDiffer = 10025,
};

inline constexpr uint32_t kMaxRecords = 101;
inline constexpr uint32_t kMaxMainHeaderRecords = 5;
inline constexpr uint32_t kRecordHeaderSize = 20;

class MIMEWarnings : public decomposer::DecRecycled<MIMEWarnings> {
 public:
  // creator makes the empty work file and gives its path (false: no file).
  using Creator = std::function<bool(std::string* path)>;
  MIMEWarnings(bool logWarnings, Creator creator, IDecContainerObjectEx* container)
      : log_(logWarnings), creator_(std::move(creator)), container_(container) {}
  ~MIMEWarnings();
  MIMEWarnings(const MIMEWarnings&) = delete;
  MIMEWarnings& operator=(const MIMEWarnings&) = delete;

  // headersSeen: the message's headers were recognised.
  void Add(uint32_t code, uint32_t argument, uint32_t offset, uint32_t line, const char* text, uint32_t length,
           bool headersSeen);
  // Closes the file; it stays on disk until this object goes.
  void Close();

  // Warnings go to a work file (false: they are only counted).
  bool logs() const { return log_; }
  uint32_t counted() const { return counted_; }
  uint32_t written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  bool log_;
  Creator creator_;
  IDecContainerObjectEx* container_;
  DecFile file_ = nullptr;
  std::string path_;
  bool givenUp_ = false;
  bool lineBreakSeen_ = false;
  uint32_t counted_ = 0;
  uint32_t written_ = 0;
  uint32_t mainHeaderWritten_ = 0;
};

}  // namespace mimewarn
