// Reading wardend's daily logs ("MMDDYYYY.log") in day order, line by line,
// with a read position that survives restarts as a position text, and one
// bounded pass from the logs to the listeners.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/platform/uniquefd.h"
#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/logevent.h"
#include "scanbroker/logpipe/results.h"

namespace kor::logpipe {

// {59057E59-7CF6-481D-9F07-15E60C2024B5}
inline constexpr KorGuid kIidVelLogFileEnumerator = {
    {0x59, 0x7E, 0x05, 0x59, 0xF6, 0x7C, 0x1D, 0x48, 0x9F, 0x07, 0x15, 0xE6, 0x0C, 0x20, 0x24, 0xB5}};

// Longest line handed out (characters, newline not counted).
inline constexpr size_t kMaxLogLine = 1546;
// Buffer the callers read the position text into.
inline constexpr uint32_t kPositionBuffer = 1543;

class IVelLogFileEnumerator : public IKorBase {
 public:
  virtual int SetLogDirectory(const char* directory) = 0;
  virtual int SetPosition(const char* text) = 0;
  // The position text without terminator; a size below its length plus one
  // is refused with 0x80010203 (the size is still reported).
  virtual int GetPosition(char* buffer, uint32_t* size) = 0;
  virtual int GetNextEvent(uint32_t reserved, IVelLogEvent** out, uint32_t* count) = 0;
  virtual void SetDirty(uint32_t dirty) = 0;
  virtual uint32_t IsDirty() = 0;
  // The clock that dates "today" (seconds since 1970; 0: the system clock),
  // and where skipped lines are reported.
  virtual void SetNow(int64_t now) = 0;
  virtual void SetDebugSink(IVelDebugSink* sink) = 0;

 protected:
  ~IVelLogFileEnumerator() = default;
};

// True for a daily-log shaped name: 12 characters, ".log" first found at 8.
bool IsDailyLogName(const std::string& name);
// The order of daily logs (by YYYYMMDD when both have the shape, else bytes).
bool DailyLogBefore(const std::string& a, const std::string& b);
// "MMDDYYYY.log" of the local day of `now`.
std::string DailyLogName(time_t now);

class CVelLogEnumerator final : public IVelLogFileEnumerator {
 public:
  static CVelLogEnumerator* Create();

  int QueryInterface(const KorGuid& iid, void** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override;
  int SetLogDirectory(const char* directory) override;
  int SetPosition(const char* text) override;
  int GetPosition(char* buffer, uint32_t* size) override;
  int GetNextEvent(uint32_t reserved, IVelLogEvent** out, uint32_t* count) override;
  void SetDirty(uint32_t dirty) override { dirty_ = dirty; }
  uint32_t IsDirty() override { return dirty_; }
  void SetNow(int64_t now) override { now_ = now; }
  void SetDebugSink(IVelDebugSink* sink) override { debugSink_ = sink; }

  const std::string& currentFile() const { return current_; }
  int64_t position() const { return position_; }
  const uint8_t* digest() const { return digest_; }

 private:
  enum class LineRead { kLine, kEnd, kError };
  CVelLogEnumerator() = default;
  ~CVelLogEnumerator() = default;
  std::string PositionText() const;
  std::vector<std::string> ListLogs(const std::string& today) const;
  int OpenCurrent();
  // The next complete line of the open file, over-long lines skipped; at
  // the end `line` may hold an unterminated tail.
  LineRead ReadLine(std::string& line, int64_t* lineEnd, bool* tail);
  // Reads more of the file behind the unread bytes; false on a read error.
  bool Fill();
  int HandOut(const std::string& line, int64_t lineEnd, IVelLogEvent** out);
  void Close();

  int32_t refs_ = 0;
  std::string directory_;
  std::string today_;
  UniqueFd fd_;
  std::string current_;
  int64_t position_ = 0;
  uint8_t digest_[16] = {};
  uint32_t dirty_ = 0;
  int64_t now_ = 0;
  IVelDebugSink* debugSink_ = nullptr;
  // Read buffer: bytes [begin_, end_) of buffer_ start at file offset
  // bufferOffset_ + begin_.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t bufferOffset_ = 0;
  bool eof_ = false;
  // Discarding the rest of a line that began before the position, or of a
  // line too long to hand out (skipFrom_: where that one began).
  bool midLine_ = false;
  bool overlong_ = false;
};

class CEventPublisher {
 public:
  virtual ~CEventPublisher() = default;
  virtual void AddListener(IEventListener* listener) { list_.AddListener(listener); }
  virtual void RemoveListener(IEventListener* listener) { list_.RemoveListener(listener); }
  virtual int Publish(IVelLogEvent* event) { return list_.Publish(event); }

 private:
  CAggregatePublisher list_;
};

class CVelLogParser {
 public:
  CVelLogParser() = default;
  CVelLogParser(const CVelLogParser&) = delete;
  CVelLogParser& operator=(const CVelLogParser&) = delete;
  virtual ~CVelLogParser();
  virtual int SetEnumerator(IVelLogFileEnumerator* enumerator);
  virtual void AddListener(IEventListener* listener) { publisher_.AddListener(listener); }
  virtual void RemoveListener(IEventListener* listener) { publisher_.RemoveListener(listener); }
  // One pass of at most the maximum number of events: 0x10000 when the
  // maximum was reached, 0x10001 when nothing more is available now or a
  // listener refused an event (the position then goes back before it).
  virtual int Run();
  virtual uint32_t GetMaxEvents() { return maxEvents_; }
  virtual void SetMaxEvents(uint32_t count) { maxEvents_ = count; }

  // Whether the last pass ended at an event a listener refused.
  bool lastRefused() const { return lastRefused_; }

 private:
  IVelLogFileEnumerator* enumerator_ = nullptr;
  CEventPublisher publisher_;
  uint32_t maxEvents_ = 0;
  bool lastRefused_ = false;
};

}  // namespace kor::logpipe
