// Shared helpers of the pipeline's tests: daily-log lines in wardend's
// 64-field form, events made from them, recording listeners, sinks and
// settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/logevent.h"

namespace sblogtest {

struct LineFields {
  std::string stamp = "380B0F0C1E00";  // 15 Dec 2026 12:30:00
  std::string eventId = "5";
  std::string action = "4";
  std::string path = "/srv/eicar.com";
  std::string threat = "EICAR-Test-File";
  std::string text = "infected";
  std::string session;
  std::string sub = "a\tb\tc\td\te\tf\tg\th\ti\tj\tk\t";
};

inline std::string MakeLine(const LineFields& s) {
  std::vector<std::string> f(64);
  f[0] = s.stamp;
  f[1] = s.eventId;
  f[6] = s.threat;
  f[7] = s.path;
  f[10] = s.action;
  f[13] = s.text;
  f[17] = s.sub;
  f[19] = "1";
  f[54] = "2";
  f[56] = s.session;
  std::string line;
  for (size_t i = 0; i < f.size(); ++i) line += (i ? "," : "") + f[i];
  return line;
}

// An event of a line with one reference held by the returned owner.
inline kor::logpipe::IVelLogEvent* MakeEvent(const std::string& line) {
  auto* e = kor::logpipe::CVelLogEvent::Create();
  e->AddRef();
  e->SetLogLine(line.c_str(), static_cast<uint32_t>(line.size()));
  e->SetCount(1);
  return e;
}

inline std::string EventLine(kor::logpipe::IVelLogEvent* e) {
  uint32_t size = 0;
  e->GetLogLine(nullptr, &size);
  std::string buffer(size, '\0');
  e->GetLogLine(buffer.data(), &size);
  return buffer.c_str();
}

// Records what it receives (line, count); answers what it is told.
class RecordingListener : public kor::logpipe::IEventListener {
 public:
  int OnEvent(kor::logpipe::IVelLogEvent* e) override {
    if (answer != 0) {
      ++refused;
      return answer;
    }
    lines.push_back(EventLine(e));
    counts.push_back(e->GetCount());
    return 0;
  }
  int answer = 0;
  int refused = 0;
  std::vector<std::string> lines;
  std::vector<int32_t> counts;
};

class CollectingSink : public kor::logpipe::IVelDebugSink {
 public:
  void Log(const char* text) override { texts.emplace_back(text); }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& t : texts) n += t.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> texts;
};

class TableSettings : public kor::logpipe::ILogSettings {
 public:
  uint32_t GetDword(const char* path, uint32_t defaultValue) override {
    ++reads[path];
    auto it = values.find(path);
    return it == values.end() ? defaultValue : it->second;
  }
  std::map<std::string, uint32_t> values;
  std::map<std::string, int> reads;
};

inline void AppendText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02X ", v);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace sblogtest
