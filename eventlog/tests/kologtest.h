// Shared helpers of the event-log tests: a debug sink that keeps its lines,
// a settable clock, file helpers and record content derived from a number.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "eventlog/ckolog.h"
#include "eventlog/filetime.h"
#include "eventlog/kolog.h"

namespace kor::kolog::test {

class CaptureLog : public IDebugLog {
 public:
  void Log(int level, const char* module, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(level) + " " + module + " " + text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A clock the tests set; restored to the wall clock at the end of scope.
class TestClock {
 public:
  explicit TestClock(uint64_t now) {
    now_ = now;
    previous_ = filetime::SetSource(&Now);
  }
  ~TestClock() { filetime::SetSource(previous_); }
  void Set(uint64_t now) { now_ = now; }
  void AddDays(int64_t days) { now_ += static_cast<uint64_t>(days * 86400 * static_cast<int64_t>(kFileTimePerSecond)); }
  static uint64_t Now() { return now_.load(); }

 private:
  static inline std::atomic<uint64_t> now_{0};
  filetime::Source previous_;
};

// 2026-06-01 12:00:00 UTC.
inline constexpr uint64_t kNoon = kFileTimeUnixEpoch + 1780315200ull * kFileTimePerSecond;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

struct Content {
  std::string text, source, data;
};

// Content of record `number` of `seed`: lengths vary, data holds CR LF.
inline Content ContentFor(uint64_t seed, uint64_t number) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + number * 0xbf58476d1ce4e5b9ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  Content c;
  size_t t = next() % 90;
  for (size_t i = 0; i < t; ++i) c.text.push_back(static_cast<char>('a' + next() % 26));
  c.source = "src" + std::to_string(number % 1000);
  size_t d = next() % 40;
  for (size_t i = 0; i < d; ++i) c.data.push_back(static_cast<char>(next() & 0xff));
  if (d >= 2) c.data.replace(d / 2, 2, "\r\n");
  return c;
}

inline int WriteNumbered(IKoLog* log, uint64_t seed, uint64_t number) {
  Content c = ContentFor(seed, number);
  return log->WriteSystemEvent(static_cast<uint32_t>(number), 7, c.source.c_str(), 1, c.text.c_str(), c.data.data(),
                               static_cast<uint32_t>(c.data.size()));
}

// Writes the next record (numbered as the log will number it).
inline int WriteNext(IKoLog* log, uint64_t seed) {
  uint64_t first = 0;
  log->GetFirstRecordNumber(0, &first);
  return WriteNumbered(log, seed, first + log->GetRecordCount(0));
}

// Checks that every record present holds the content of its number;
// returns the numbers present.
inline std::vector<uint64_t> CheckRecords(IKoLog* log, uint64_t seed) {
  std::vector<uint64_t> numbers;
  uint64_t first = 0;
  log->GetFirstRecordNumber(0, &first);
  uint32_t count = log->GetRecordCount(0);
  auto rec = std::make_unique<KoLogEventRecord>();
  for (uint64_t n = first; n < first + count; ++n) {
    int rc = log->ReadRecord(n, rec.get());
    EXPECT_EQ(rc, 0) << "record " << n;
    if (rc != 0) continue;
    Content c = ContentFor(seed, n);
    EXPECT_EQ(rec->eventId, static_cast<uint32_t>(n));
    EXPECT_EQ(std::string(rec->text), c.text) << "record " << n;
    EXPECT_EQ(std::string(rec->source), c.source);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec->data), rec->dataLength), c.data) << "record " << n;
    numbers.push_back(n);
  }
  return numbers;
}

}  // namespace kor::kolog::test
