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

#include <log4cpp/Priority.hh>

namespace util::logging {

// "[" local time with microseconds "] [LEVEL] " message: the one line form
// of the link libraries.
std::string ComposeLine(log4cpp::Priority::Value level, const std::string& message);

}  // namespace util::logging
