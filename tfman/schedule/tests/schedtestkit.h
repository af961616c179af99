// Shared by the schedule's unit tests: a Schedule key of fixed values, a
// log sink that keeps its lines, and local times under Europe/Berlin.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tfman/schedule/schedulekey.h"
#include "tfman/settings/tflog.h"

namespace schedtest {

class MemoryKeys : public tfman::IScheduleKeySource {
 public:
  std::map<std::string, uint32_t> values;
  bool exists = true;
  bool failStores = false;
  int writes = 0;
  // Workers of the schedule manager reach the key from their own threads.
  std::mutex lock;

  std::unique_ptr<tfman::IScheduleKey> Open(bool create) override {
    std::lock_guard<std::mutex> hold(lock);
    if (!exists && !create) return nullptr;
    exists = true;
    return std::make_unique<Key>(this);
  }
  uint32_t Get(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = values.find(name);
    return it == values.end() ? 0xDEADBEEFu : it->second;
  }

 private:
  struct Key : tfman::IScheduleKey {
    explicit Key(MemoryKeys* owner) : owner(owner) {}
    uint32_t ReadDword(const char* name, uint32_t defaultValue) override {
      std::lock_guard<std::mutex> hold(owner->lock);
      auto it = owner->values.find(name);
      return it == owner->values.end() ? defaultValue : it->second;
    }
    void WriteDword(const char* name, uint32_t value) override {
      std::lock_guard<std::mutex> hold(owner->lock);
      auto it = owner->values.find(name);
      if (it != owner->values.end() && it->second == value) return;
      owner->values[name] = value;
      ++owner->writes;
    }
    int32_t QueryDword(const char* name, uint32_t* value) override {
      std::lock_guard<std::mutex> hold(owner->lock);
      auto it = owner->values.find(name);
      if (it == owner->values.end()) return 2;
      *value = it->second;
      return 0;
    }
    int32_t StoreDword(const char* name, uint32_t value) override {
      std::lock_guard<std::mutex> hold(owner->lock);
      if (owner->failStores) return 5;
      owner->values[name] = value;
      ++owner->writes;
      return 0;
    }
    MemoryKeys* owner;
  };
};

class LogLines : public IDebugLog {
 public:
  LogLines() { tfman::SetTfLogSink(this); }
  ~LogLines() { tfman::SetTfLogSink(nullptr); }
  void Log(int level, const char* module, const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::to_string(level) + " " + module + " " + text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Local time in Europe/Berlin (set for the whole test program).
inline std::chrono::system_clock::time_point Berlin(int year, int month, int day, int hour, int minute,
                                                    int second) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

inline uint32_t MinutesOf(std::chrono::system_clock::time_point t) {
  return uint32_t(std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count());
}

}  // namespace schedtest
