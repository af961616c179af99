/*
 * Funnels the four level functions through Write, which drops a line its category does not admit
 * before any formatting is done.
 */
#include "orbd/core/orblog.h"

#include <log4cpp/Category.hh>

#include "bexutil/logging.h"

namespace orb::log {

namespace {

void Write(const char* category, log4cpp::Priority::Value level, const std::string& text) {
  log4cpp::Category& c = log4cpp::Category::getInstance(category);
  if (!c.isPriorityEnabled(level)) return;
  util::logging::LoggingEngine::CheckInit();
  c.log(level, util::logging::ComposeLine(level, text));
}

}  // namespace

void HoldUntilConfigured() {
  util::logging::LoggingEngine::CheckInit();
  // Categories without a priority of their own inherit the root's. EMERG ranks above ERROR, so
  // even Error lines from them are dropped until logging is configured.
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::EMERG);
}

void Error(const char* category, const std::string& text) { Write(category, log4cpp::Priority::ERROR, text); }
void Warn(const char* category, const std::string& text) { Write(category, log4cpp::Priority::WARN, text); }
void Info(const char* category, const std::string& text) { Write(category, log4cpp::Priority::INFO, text); }
void Debug(const char* category, const std::string& text) { Write(category, log4cpp::Priority::DEBUG, text); }

}  // namespace orb::log
