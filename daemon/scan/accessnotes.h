// What an on-access scan could not read whole (a member that could not be
// extracted: damaged, or coded with a method no engine reads; a walk
// limit), told in the day's log as a scan tells it, without letting a
// user who opens such files in a loop fill the log: at most one line a file
// (by device and inode) an hour and 60 lines a minute in all; past that,
// the lines held back are counted and said in one line when the next line
// goes. The open's verdict is not changed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "daemon/engine/veapi.h"

struct ScanContext;

class AccessNoteLimiter {
 public:
  static constexpr int64_t kPerFileSeconds = 3600;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr uint32_t kPerWindow = 60;
  static constexpr size_t kMaxFiles = 4096;

  struct Decision {
    bool write = false;
    uint64_t heldBack = 0;  // lines held back by the rate before this one, to be said first
  };
  // Whether the line of the file goes out at `now` (seconds, any monotonic
  // clock).
  Decision Take(uint64_t device, uint64_t inode, int64_t now);

 private:
  struct FileKey {
    uint64_t device, inode;
    bool operator==(const FileKey&) const = default;
  };
  struct FileKeyHash {
    size_t operator()(const FileKey& key) const { return std::hash<uint64_t>()(key.device * 0x9E3779B97F4A7C15ull ^ key.inode); }
  };
  std::mutex mutex_;
  std::unordered_map<FileKey, int64_t, FileKeyHash> lastWritten_;
  int64_t windowStart_ = INT64_MIN;
  uint32_t inWindow_ = 0;
  uint64_t heldBack_ = 0;
};

// The on-access line of a file not fully scanned ("Container scan of F not
// fully scanned: ..."), through the process's limiter.
void LogOnAccessNote(ScanContext* request, const std::string& text);

// An on-access walk whose members could not all be extracted: its line,
// with the count and the first error's name.
void ReportOnAccessExtractionErrors(ScanContext* request, const VEFILEINFO& info);
