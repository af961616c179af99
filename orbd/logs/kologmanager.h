// The one event log of the daemon (system log "syslog.log" and security log
// "seclog.log" in <data dir>/Logs) with one extension log per loaded
// plug-in, and the writers of the daemon's own events.
#pragma once

#include <cstdint>
#include <string>

#include "eventlog/kolog.h"
#include "orbd/include/orbplugin.h"

namespace orb {

class PluginManager;

class KoLogManager {
 public:
  // Null for a null path provider; the existing log on later calls.
  static IKoLog* CreateKoLog(IPathProvider* paths, IDebugLog* debugLog);
  static IKoLog* GetKoLog();
  static void DeleteKoLog();
  static void CreateTechnologyExtensions(PluginManager* plugins, IPathProvider* paths);
  static void ReleaseTechnologyExtensions();
  static void SetLogLimits(int systemSize, int systemDays, int securitySize, int securityDays);
  static void WriteEvent(uint32_t eventId, uint32_t severity, const char* source, const char* text);
  static void WriteOrbEvent(uint32_t eventId, uint32_t severity, const std::string& text) {
    WriteEvent(eventId, severity, "Orb", text.c_str());
  }
  static void WriteKolinkEvent(uint32_t eventId, uint32_t severity, const std::string& text) {
    WriteEvent(eventId, severity, "KOLINK", text.c_str());
  }
};

}  // namespace orb
