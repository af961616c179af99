/*
 * Passes log lines to one process-wide sink held in an atomic pointer; while it is null, lines are
 * dropped.
 */
#include "tfman/settings/tflog.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace tfman {

namespace {
std::atomic<IDebugLog*> tfLogSinkPointer{nullptr};
}  // namespace

void SetTfLogSink(IDebugLog* sink) { tfLogSinkPointer.store(sink); }

IDebugLog* GetTfLogSink() { return tfLogSinkPointer.load(); }

void TfLog(int level, const char* className, const char* format, ...) {
  // Loaded once into a local, so a concurrent SetTfLogSink(nullptr) cannot slip between the check
  // and the call. The sink object itself must outlive calls in progress.
  IDebugLog* sink = tfLogSinkPointer.load();
  if (!sink) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string module = std::string("tfman.") + (className ? className : "");
  sink->Log(level, module.c_str(), text);
}

void TfLogModule(int level, const char* module, const char* text) {
  IDebugLog* sink = tfLogSinkPointer.load();
  if (sink) sink->Log(level, module ? module : "", text ? text : "");
}

}  // namespace tfman
