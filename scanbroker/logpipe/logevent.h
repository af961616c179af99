// The scan-log event: one line of wardend's daily log split once into its
// comma-separated fields, with the occurrence count and the first and last
// time an aggregated event stands for. Every pipeline stage sees it through
// IVelLogEvent; the reference count is a plain integer (one thread).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kor::logpipe {

struct KorGuid {
  uint8_t bytes[16];
};

// {FF640AF5-BD27-49C9-8FD7-EA14446DC1FD}
inline constexpr KorGuid kIidVelLogEvent = {
    {0xF5, 0x0A, 0x64, 0xFF, 0x27, 0xBD, 0xC9, 0x49, 0x8F, 0xD7, 0xEA, 0x14, 0x44, 0x6D, 0xC1, 0xFD}};
inline constexpr KorGuid kIidKorBase = {{0}};

class IKorBase {
 public:
  virtual int QueryInterface(const KorGuid& iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IKorBase() = default;
};

// Copy-outs take a buffer and an in/out size: an in-size of 0 asks for the
// size (terminator included); a buffer too small gives 0x80010203 with the
// needed size stored and the buffer untouched.
class IVelLogEvent : public IKorBase {
 public:
  virtual int SetLogLine(const char* text, uint32_t length) = 0;
  virtual uint32_t GetFieldCount() = 0;
  virtual int GetLogLine(char* buffer, uint32_t* size) = 0;
  virtual int GetField(uint32_t index, char* buffer, uint32_t* size) = 0;
  // Piece `index` of the TAB-terminated pieces of `text` (not of the line).
  virtual int GetTabField(const char* text, uint32_t index, char* buffer, uint32_t* size) = 0;
  virtual int SetField(uint32_t index, const char* text) = 0;
  virtual int RebuildLogLine() = 0;
  virtual int32_t GetCount() = 0;
  virtual int SetCount(int32_t count) = 0;
  virtual int GetBeginTime(const char** out) = 0;
  virtual int SetBeginTime(const char* text) = 0;
  virtual int GetEndTime(const char** out) = 0;
  virtual int SetEndTime(const char* text) = 0;

 protected:
  ~IVelLogEvent() = default;
};

class CVelLogEvent final : public IVelLogEvent {
 public:
  // A new event with no reference; the creator calls AddRef once.
  static CVelLogEvent* Create();

  int QueryInterface(const KorGuid& iid, void** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override;
  int SetLogLine(const char* text, uint32_t length) override;
  uint32_t GetFieldCount() override { return static_cast<uint32_t>(fields_.size()); }
  int GetLogLine(char* buffer, uint32_t* size) override;
  int GetField(uint32_t index, char* buffer, uint32_t* size) override;
  int GetTabField(const char* text, uint32_t index, char* buffer, uint32_t* size) override;
  int SetField(uint32_t index, const char* text) override;
  int RebuildLogLine() override;
  int32_t GetCount() override { return count_; }
  int SetCount(int32_t count) override;
  int GetBeginTime(const char** out) override;
  int SetBeginTime(const char* text) override;
  int GetEndTime(const char** out) override;
  int SetEndTime(const char* text) override;

  // For tests and the dump tool.
  const std::string& line() const { return line_; }
  const std::string& rebuiltLine() const { return rebuilt_; }
  const std::string& sessionId() const { return sessionId_; }
  bool fieldQuoted(uint32_t index) const { return index < fields_.size() && fields_[index].quoted; }

 private:
  struct Field {
    bool quoted;
    uint32_t start;
    uint32_t length;
  };
  CVelLogEvent() = default;
  ~CVelLogEvent() = default;
  std::string FieldText(uint32_t index) const;

  int32_t refs_ = 0;
  std::string line_;
  std::string rebuilt_;
  std::string sessionId_;
  int32_t count_ = 0;
  std::string beginTime_;
  std::string endTime_;
  std::map<uint32_t, std::string> overrides_;
  std::vector<Field> fields_;
};

// Owns one reference to an event.
class EventRef {
 public:
  EventRef() = default;
  explicit EventRef(IVelLogEvent* event) : event_(event) {}  // adopts a reference
  EventRef(const EventRef&) = delete;
  EventRef& operator=(const EventRef&) = delete;
  ~EventRef() {
    if (event_) event_->Release();
  }
  IVelLogEvent* get() const { return event_; }
  IVelLogEvent* operator->() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }

 private:
  IVelLogEvent* event_ = nullptr;
};

// Reads one field into `out`. A value that does not fit `capacity` bytes
// (terminator included) reads as empty text, as the aggregation's field
// reads expect; other failures come back as the event's code.
int ReadEventField(IVelLogEvent* event, uint32_t index, uint32_t capacity, std::string& out);
// Sub-field `index` of `text` within `capacity` bytes; a piece that does
// not fit fails (0x8001ffff).
int ReadTabField(IVelLogEvent* event, const std::string& text, uint32_t index, uint32_t capacity,
                 std::string& out);

}  // namespace kor::logpipe
