// An event log that records what the sender writes and answers as scripted.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "eventlog/kolog.h"

namespace sblogtest {

struct SentEvent {
  bool extension;
  std::string technology;  // extension events
  uint64_t begin = 0, end = 0;
  uint32_t count = 0;
  uint32_t number = 0, category = 0, severity = 0;  // system events
  std::string source, text;
  bool hasText = false;
  std::string line;
};

class FakeKoLog : public IKoLog {
 public:
  uint32_t GetMaxLogAge(uint32_t) override { return 0; }
  uint32_t GetMaxLogSize(uint32_t) override { return 0; }
  void Flush() override {}
  int SetMaxLogSize(uint32_t, uint32_t) override { return 0; }
  int SetMaxLogAge(uint32_t, uint32_t) override { return 0; }
  int ClearLog(uint32_t) override { return 0; }
  int GetLogInfo(void*, uint32_t) override { return 0; }
  uint32_t GetRecordCount(uint32_t) override { return 0; }
  int GetFirstRecordNumber(uint32_t, uint64_t*) override { return 0; }
  int WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source, uint32_t severity, const char* text,
                       const void* data, uint32_t dataLength) override {
    SentEvent e{false, "", 0, 0, 0, eventId, category, severity, source ? source : "", text ? text : "",
                text != nullptr, std::string(static_cast<const char*>(data), dataLength)};
    sent.push_back(e);
    return 0;
  }
  int AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2, uint32_t type,
                                  uint32_t length, const void* data) override {
    ++extensionCalls;
    if (!answers.empty()) {
      int answer = answers.front();
      answers.pop_front();
      if (answer != 0) return answer;
    }
    SentEvent e{true, technology, time1, time2, type, 0, 0, 0, "", "", false,
                std::string(static_cast<const char*>(data), length)};
    sent.push_back(e);
    return 0;
  }
  int ReadRecord(uint64_t, KoLogEventRecord*) override { return 0; }
  int ReloadIndex(uint32_t) override { return 0; }
  int GetFileSize(uint32_t, uint32_t*) override { return 0; }
  int IsLogEnabled(uint32_t) override { return 1; }
  int SetLogEnabled(int, uint32_t) override { return 0; }
  int CreateTechnologyExtensions(const char**, int, const char*) override { return 0; }
  void ReleaseTechnologyExtensions() override {}
  int GetTechnologyExtensionMap(ITechnologyExtensionMap**) override { return 0; }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& e : sent) lines.push_back(e.line);
    return lines;
  }

  std::deque<int> answers;  // for the next extension events (0: store)
  int extensionCalls = 0;
  std::vector<SentEvent> sent;
};

}  // namespace sblogtest
