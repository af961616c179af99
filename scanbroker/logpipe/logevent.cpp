#include "scanbroker/logpipe/logevent.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>

#include "base/text/strings.h"
#include "scanbroker/logpipe/results.h"

namespace kor::logpipe {

namespace {

// Field of the log session ID, and the process-wide counter of the dummy
// identifiers given to lines whose session ID is empty.
constexpr uint32_t kSessionField = 56;
std::atomic<uint64_t> gDummySessionCounter{0};

// Copies text (with its terminator) under the event's size protocol.
int CopyOutEventText(const std::string& text, char* buffer, uint32_t* size) {
  uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  if (*size == 0 || !buffer) {
    *size = needed;
    return kSbOk;
  }
  if (*size < needed) {
    *size = needed;
    return kSbBadArg;
  }
  memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return kSbOk;
}

}  // namespace

CVelLogEvent* CVelLogEvent::Create() { return new (std::nothrow) CVelLogEvent(); }

int CVelLogEvent::QueryInterface(const KorGuid& iid, void** out) {
  if (!out) return kSbBadArg;
  if (memcmp(&iid, &kIidKorBase, sizeof iid) == 0 || memcmp(&iid, &kIidVelLogEvent, sizeof iid) == 0) {
    *out = static_cast<IVelLogEvent*>(this);
    AddRef();
    return kSbOk;
  }
  *out = nullptr;
  return kSbNoInterface;
}

int32_t CVelLogEvent::Release() {
  int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

int CVelLogEvent::SetLogLine(const char* text, uint32_t length) {
  line_.clear();
  rebuilt_.clear();
  sessionId_.clear();
  if (!text) return kSbBadArg;
  // The text ends at its length or at an earlier zero byte. The field table
  // describes this line only: offsets into an earlier line must not remain.
  line_.assign(text, strnlen(text, length));
  fields_.clear();
  overrides_.clear();

  const uint32_t end = static_cast<uint32_t>(line_.size());
  auto addField = [&](uint32_t fieldStart, uint32_t stop, bool quoted) {
    if (quoted) {
      // The text between the quotes; a field of one quote is empty.
      uint32_t start = fieldStart + 1;
      uint32_t length = stop - fieldStart >= 2 ? stop - fieldStart - 2 : 0;
      if (start > end) start = end;
      fields_.push_back({true, start, length});
    } else {
      fields_.push_back({false, fieldStart, stop - fieldStart});
    }
  };
  uint32_t fieldStart = 0;
  bool quoted = end > 0 && line_[0] == '"';
  bool inQuotes = quoted;
  bool sawComma = false;
  for (uint32_t i = 0; i < end; ++i) {
    char c = line_[i];
    if (inQuotes) {
      if (c == '"' && i != fieldStart) inQuotes = false;
      continue;
    }
    if (c == ',') {
      sawComma = true;
      addField(fieldStart, i, quoted);
      fieldStart = i + 1;
      quoted = fieldStart < end && line_[fieldStart] == '"';
      inQuotes = quoted;
    }
  }
  if (sawComma) addField(fieldStart, end, quoted);

  if (fields_.size() > kSessionField) {
    sessionId_ = FieldText(kSessionField);
    if (sessionId_.empty()) {
      char dummy[64];
      unsigned long long n = ++gDummySessionCounter;
      SafeSnprintf(dummy, sizeof dummy, "DUMMY_LOG_SESSION_GUID_%llu", n);
      sessionId_ = dummy;
    }
  }
  return kSbOk;
}

std::string CVelLogEvent::FieldText(uint32_t index) const {
  const Field& f = fields_[index];
  return line_.substr(f.start, f.length);
}

int CVelLogEvent::GetLogLine(char* buffer, uint32_t* size) {
  if (!size) return kSbBadArg;
  return CopyOutEventText(line_, buffer, size);
}

int CVelLogEvent::GetField(uint32_t index, char* buffer, uint32_t* size) {
  if (!size) return kSbBadArg;
  if (index >= fields_.size()) return kSbFail;
  std::string text = FieldText(index);
  if (index == kSessionField && text.empty()) text = sessionId_;
  return CopyOutEventText(text, buffer, size);
}

int CVelLogEvent::GetTabField(const char* text, uint32_t index, char* buffer, uint32_t* size) {
  if (!text || !buffer || !size) return kSbBadArg;
  const char* piece = text;
  for (uint32_t i = 0;; ++i) {
    const char* tab = strchr(piece, '\t');
    if (!tab) return kSbOk;  // fewer pieces than asked for: nothing touched
    if (i == index) {
      size_t length = static_cast<size_t>(tab - piece);
      if (length + 1 > *size) return kSbFail;
      memcpy(buffer, piece, length);
      buffer[length] = '\0';
      *size = static_cast<uint32_t>(length);
      return kSbOk;
    }
    piece = tab + 1;
  }
}

int CVelLogEvent::SetField(uint32_t index, const char* text) {
  if (!text) return kSbBadArg;
  overrides_[index] = text;
  return kSbOk;
}

int CVelLogEvent::RebuildLogLine() {
  rebuilt_.clear();
  for (uint32_t i = 0; i < fields_.size(); ++i) {
    auto it = overrides_.find(i);
    rebuilt_ += it != overrides_.end() ? it->second : FieldText(i);
    rebuilt_ += ',';
  }
  return kSbOk;
}

int CVelLogEvent::SetCount(int32_t count) {
  count_ = count;
  return kSbOk;
}

int CVelLogEvent::GetBeginTime(const char** out) {
  if (!out) return kSbBadArg;
  *out = beginTime_.c_str();
  return kSbOk;
}

int CVelLogEvent::SetBeginTime(const char* text) {
  if (!text) return kSbBadArg;
  beginTime_ = text;
  return kSbOk;
}

int CVelLogEvent::GetEndTime(const char** out) {
  if (!out) return kSbBadArg;
  *out = endTime_.c_str();
  return kSbOk;
}

int CVelLogEvent::SetEndTime(const char* text) {
  if (!text) return kSbBadArg;
  endTime_ = text;
  return kSbOk;
}

int ReadEventField(IVelLogEvent* event, uint32_t index, uint32_t capacity, std::string& out) {
  out.clear();
  if (!event) return kSbBadArg;
  uint32_t size = 0;
  int rc = event->GetField(index, nullptr, &size);
  if (rc != kSbOk) return rc;
  if (size > capacity) return kSbOk;  // does not fit: reads as empty
  std::string buffer(size, '\0');
  rc = event->GetField(index, buffer.data(), &size);
  if (rc != kSbOk) return rc;
  out.assign(buffer.c_str());
  return kSbOk;
}

int ReadTabField(IVelLogEvent* event, const std::string& text, uint32_t index, uint32_t capacity,
                 std::string& out) {
  out.clear();
  if (!event || capacity == 0) return kSbBadArg;
  std::string buffer(capacity, '\0');
  uint32_t size = capacity;
  int rc = event->GetTabField(text.c_str(), index, buffer.data(), &size);
  if (rc != kSbOk) return rc;
  out.assign(buffer.c_str());
  return kSbOk;
}

}  // namespace kor::logpipe
