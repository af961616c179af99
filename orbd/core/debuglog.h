// The daemon's IDebugLog for code that does not link the logging library
// (the event-log library, the plug-ins): every line goes to the category
// "orb.DebugLogManager" as "[" time tag "[" module "]" text.
#pragma once

#include "eventlog/idebuglog.h"
#include "orbd/include/orbplugin.h"

namespace orb {

class DebugLog : public IDebugLog {
 public:
  void Log(int level, const char* module, const char* text) override;
  virtual ~DebugLog() = default;
};

class DebugLogManager {
 public:
  // Configures logging from <path 0>/log4j.properties, with
  // <path 1>/Logs/debug.log as the fallback log; null when paths is null or
  // logging cannot be configured. Later calls return the same object.
  static DebugLog* Create(IPathProvider* paths);
  static DebugLog* GetDebugLog();
  static void Destroy();
};

}  // namespace orb
