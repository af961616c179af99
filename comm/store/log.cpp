/*
 * Passes the link's log lines to log4cpp, calling the logging engine's CheckInit before a category
 * is fetched or its level queried, and puts local time and a level tag before each message.
 */
#include "comm/store/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "bexutil/logging.h"

namespace cve::logline {

log4cpp::Category& Category(const char* name) {
  util::logging::LoggingEngine::CheckInit();
  return log4cpp::Category::getInstance(name);
}

bool Enabled(log4cpp::Category& category, log4cpp::Priority::Value level) {
  util::logging::LoggingEngine::CheckInit();
  return category.isPriorityEnabled(level);
}

void Write(log4cpp::Category& category, log4cpp::Priority::Value level, const std::string& message) {
  // In log4cpp a larger number is less severe, so the tests run from DEBUG downwards. NOTICE,
  // between INFO and WARN, gets the WARN tag; anything more severe than WARN keeps ERROR.
  const char* tag = "] [ERROR] ";
  if (level >= log4cpp::Priority::DEBUG) tag = "] [DEBUG] ";
  else if (level >= log4cpp::Priority::INFO) tag = "] [INFO ] ";
  else if (level >= log4cpp::Priority::WARN) tag = "] [WARN ] ";
  std::string line = "[" + boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time()) +
                     tag + message;
  // The text goes as the message, never as a format.
  category.log(level, line);
}

}  // namespace cve::logline
