#include "bexutil/logging.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <sys/stat.h>

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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

std::string ComposeLine(log4cpp::Priority::Value level, const std::string& message) {
  const char* tag = "] [ERROR] ";
  if (level >= log4cpp::Priority::DEBUG) tag = "] [DEBUG] ";
  else if (level >= log4cpp::Priority::INFO) tag = "] [INFO ] ";
  else if (level >= log4cpp::Priority::WARN) tag = "] [WARN ] ";
  // boost's simple form: 2026-Dec-14 16:35:01.123456
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%s-%02d %02d:%02d:%02d.%06ld", local.tm_year + 1900, kMonths[local.tm_mon],
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec));
  return std::string("[") + stamp + tag + message;
}

}  // namespace util::logging
