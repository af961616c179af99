/*
 * Passes lines from IDebugLog callers on to one log4cpp category and owns the single DebugLog
 * object. Create must succeed first, since it configures logging before making the object; until
 * then GetDebugLog returns null.
 */
#include "orbd/core/debuglog.h"

#include <log4cpp/Category.hh>

#include <string>

#include "bexutil/logging.h"

namespace orb {

namespace {
DebugLog* debugLogInstance = nullptr;
}

void DebugLog::Log(int level, const char* module, const char* text) {
  // Levels 1 to 3 map to INFO, WARN and ERROR; 0 or a number out of range stays DEBUG.
  log4cpp::Priority::Value priority = log4cpp::Priority::DEBUG;
  if (level == 1) priority = log4cpp::Priority::INFO;
  else if (level == 2) priority = log4cpp::Priority::WARN;
  else if (level == 3) priority = log4cpp::Priority::ERROR;
  log4cpp::Category& category = log4cpp::Category::getInstance("orb.DebugLogManager");
  if (!category.isPriorityEnabled(priority)) return;
  util::logging::LoggingEngine::CheckInit();
  const std::string message = std::string("[") + (module ? module : "") + "]" + (text ? text : "");
  category.log(priority, util::logging::ComposeLine(priority, message));
}

DebugLog* DebugLogManager::Create(IPathProvider* paths) {
  if (!paths) return nullptr;
  if (debugLogInstance) return debugLogInstance;
  const std::string properties = std::string(paths->GetPath(0)) + "/log4j.properties";
  const std::string fallback = std::string(paths->GetPath(1)) + "/Logs/debug.log";
  // A failure leaves no instance behind, so a later Create tries the configuration again.
  if (!util::LogFallbackConfigurator::Configure(properties, fallback)) return nullptr;
  debugLogInstance = new DebugLog();
  return debugLogInstance;
}

DebugLog* DebugLogManager::GetDebugLog() { return debugLogInstance; }

void DebugLogManager::Destroy() {
  delete debugLogInstance;
  debugLogInstance = nullptr;
}

}  // namespace orb
