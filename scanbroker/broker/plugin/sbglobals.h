// What every part of the scan broker plug-in shares inside the host's
// process: the host's debug log, the product key "\Korvalis Bexguard\AV",
// the host's path provider, and the debug sink through which all of the
// plug-in's messages reach the host's debug log (module "ScanBroker", debug
// level).
#pragma once

#include <string>

#include "base/registry/registry.h"
#include "eventlog/idebuglog.h"
#include "orbd/include/orbplugin.h"

namespace sb {

inline constexpr char kProductKeyPath[] = "\\Korvalis Bexguard\\AV";
inline constexpr char kDefaultHome[] = "/var/log/vel";

void SetDebugLog(IDebugLog* log);
IDebugLog* GetDebugLog();
void SetPathProvider(IPathProvider* paths);
IPathProvider* GetPathProvider();
// Opens the product key (failure not examined: reads fall back to their
// defaults) and makes it the main key of the "Common" fallback.
void OpenProductKey();
HKEY ProductKey();

// "Home Directory" of the product key, or /var/log/vel.
std::string HomeDirectory();

// Formats with one of the plug-in's own fixed formats and logs the text.
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sb

class IVelDebugSink {
 public:
  virtual ~IVelDebugSink() = default;
  virtual void Log(const char* text) = 0;
};

class DebugLogHook : public IVelDebugSink {
 public:
  // Null or empty texts, or no host debug log: nothing is sent.
  void Log(const char* text) override;
};
