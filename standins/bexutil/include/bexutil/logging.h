// Start-up of the log4cpp engine used by the link libraries. Callers compose
// their own line ("[" time "] [LEVEL] " message); the engine only prints it.
//
// CheckInit configures once per process: from the properties file named by
// ConfigPath() when it exists, else one appender on standard error for WARN
// and above (the level KOR_LINK_LOG_LEVEL=DEBUG|INFO|WARN|ERROR names).
#pragma once

#include <string>

namespace util::logging {

class LoggingEngine {
 public:
  static bool CheckInit();
  static const char* ConfigPath();
};

}  // namespace util::logging

namespace util {

// Configures the engine for a daemon: from the properties file when it is a
// readable regular file, else one appender writing the fallback log file
// (its directories made 0755, the file 0600) at the level that
// KOR_LINK_LOG_LEVEL names (INFO by default). Either way the engine counts
// as configured afterwards (LoggingEngine::CheckInit changes nothing). True
// when logging is usable.
class LogFallbackConfigurator {
 public:
  static bool Configure(const std::string& propertiesFile, const std::string& fallbackLogFile);
};

}  // namespace util

#include <log4cpp/Priority.hh>

namespace util::logging {

// "[" local time with microseconds "] [LEVEL] " message: the one line form
// of the link libraries.
std::string ComposeLine(log4cpp::Priority::Value level, const std::string& message);

}  // namespace util::logging
