#include "bexutil/logging.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

namespace util::logging {

namespace {

log4cpp::Priority::Value LevelFromEnvironment() {
  const char* level = getenv("KOR_LINK_LOG_LEVEL");
  std::string text = level ? level : "";
  if (text == "DEBUG") return log4cpp::Priority::DEBUG;
  if (text == "INFO") return log4cpp::Priority::INFO;
  if (text == "ERROR") return log4cpp::Priority::ERROR;
  return log4cpp::Priority::WARN;
}

bool Configure() {
  struct stat info;
  if (stat(LoggingEngine::ConfigPath(), &info) == 0 && S_ISREG(info.st_mode)) {
    try {
      log4cpp::PropertyConfigurator::configure(LoggingEngine::ConfigPath());
      return true;
    } catch (const std::exception&) {
      // Fall back to standard error below.
    }
  }
  log4cpp::Category& root = log4cpp::Category::getRoot();
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);  // owned by the category
  auto* layout = new log4cpp::PatternLayout();                          // owned by the appender
  layout->setConversionPattern("%m%n");
  appender->setLayout(layout);
  root.removeAllAppenders();
  root.addAppender(appender);
  root.setPriority(LevelFromEnvironment());
  return true;
}

}  // namespace

const char* LoggingEngine::ConfigPath() { return "/etc/korvalis/bex/log4cpp.properties"; }

bool LoggingEngine::CheckInit() {
  static std::once_flag once;
  static bool configured = false;
  std::call_once(once, [] { configured = Configure(); });
  return configured;
}

}  // namespace util::logging
