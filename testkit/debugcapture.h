// Collects, for the span of a test, what the code writes through the host
// program's debug print routine (base/debugprint.h).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/platform/debugprint.h"

namespace testkit {

class DebugCapture {
 public:
  DebugCapture() { previous_ = SetHostDebugPrint(&Print); }
  ~DebugCapture() {
    SetHostDebugPrint(previous_);
    Clear();
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  static void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[8192];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += buffer;
  }
  static inline std::mutex mutex_;
  static inline std::string text_;
  HostDebugPrintFn previous_;
};

}  // namespace testkit
