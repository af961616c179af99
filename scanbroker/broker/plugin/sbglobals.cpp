/*
 * Holds the host pointers and the product key as atomics, since both the host's threads and the
 * forwarder thread read them. Messages pass from LogF through DebugLogHook to the host's log.
 */
#include "scanbroker/broker/plugin/sbglobals.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/registry/regutil.h"

namespace sb {
namespace {

std::atomic<IDebugLog*> gSbDebugLog{nullptr};
std::atomic<IPathProvider*> gSbPathProvider{nullptr};
std::atomic<HKEY> gSbProductKey{0};

}  // namespace

void SetDebugLog(IDebugLog* log) { gSbDebugLog = log; }
IDebugLog* GetDebugLog() { return gSbDebugLog; }
void SetPathProvider(IPathProvider* paths) { gSbPathProvider = paths; }
IPathProvider* GetPathProvider() { return gSbPathProvider; }

void OpenProductKey() {
  HKEY key = 0;
  // Only the first successful open counts; after a failure the key stays 0 and a later call tries
  // again.
  if (gSbProductKey.load() == 0 && RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, kProductKeyPath, &key) == ERROR_SUCCESS) {
    gSbProductKey = key;
    // The plug-in carries its own copy of the registry helpers: their
    // "Common" fallback reads below this key.
    hMainKey = key;
  }
}

HKEY ProductKey() { return gSbProductKey; }

std::string HomeDirectory() {
  char buffer[4096] = {};
  GetRegStringUtf8(ProductKey(), "Home Directory", buffer, sizeof(buffer), kDefaultHome);
  return buffer;
}

void LogF(const char* format, ...) {
  char text[2056];
  va_list args;
  va_start(args, format);
  // Longer texts are cut to 2055 characters plus the terminator.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  DebugLogHook().Log(text);
}

}  // namespace sb

void DebugLogHook::Log(const char* text) {
  // Loaded once, so the pointer checked for null is the same one that is called.
  IDebugLog* log = sb::GetDebugLog();
  if (!text || !*text || !log) return;
  log->Log(0, "ScanBroker", text);
}
