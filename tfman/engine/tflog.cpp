#include "tfman/engine/tflog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<IDebugLog*> g_tfDebugLog{nullptr};

void TfLogAt(int level, const char* module, const char* format, va_list args) {
  if (!module || !*module || !format || !*format) return;
  char text[1024] = {};
  std::vsnprintf(text, sizeof text, format, args);
  if (IDebugLog* log = g_tfDebugLog.load(std::memory_order_acquire)) log->Log(level, module, text);
}

}  // namespace

void SetTfDebugLog(IDebugLog* log) { g_tfDebugLog.store(log, std::memory_order_release); }
IDebugLog* TfDebugLog() { return g_tfDebugLog.load(std::memory_order_acquire); }

void TfLogDebug(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TfLogAt(0, module, format, args);
  va_end(args);
}

void TfLogInfo(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TfLogAt(1, module, format, args);
  va_end(args);
}

void TfLogError(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TfLogAt(3, module, format, args);
  va_end(args);
}
