/*
 * Sets up the log4cpp root category for the process and builds the text of log lines. Setup comes
 * from a properties file when there is a usable one, otherwise from a single appender to standard
 * error or to a fallback file. CheckInit does this once on demand;
 * LogFallbackConfigurator::Configure does it on each call and also uses up the shared once-flag,
 * so a later CheckInit leaves its setup alone. The built-in layouts print the bare message, so the
 * time and level come from ComposeLine.
 */
#include "bexutil/logging.h"

#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <sys/stat.h>

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace util::logging {

namespace {

// Names must match exactly in upper case; "debug", an unknown name or an unset variable gives the
// fallback.
log4cpp::Priority::Value LevelFromEnvironment(log4cpp::Priority::Value fallback = log4cpp::Priority::WARN) {
  const char* level = getenv("KOR_LINK_LOG_LEVEL");
  std::string text = level ? level : "";
  if (text == "DEBUG") return log4cpp::Priority::DEBUG;
  if (text == "INFO") return log4cpp::Priority::INFO;
  if (text == "ERROR") return log4cpp::Priority::ERROR;
  if (text == "WARN") return log4cpp::Priority::WARN;
  return fallback;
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
  // A configure call that threw may already have attached appenders; without this, lines could
  // come out twice.
  root.removeAllAppenders();
  root.addAppender(appender);
  root.setPriority(LevelFromEnvironment());
  return true;
}

}  // namespace

static std::once_flag engineOnce;
static bool engineConfigured = false;

const char* LoggingEngine::ConfigPath() { return "/etc/korvalis/bex/log4cpp.properties"; }

bool LoggingEngine::CheckInit() {
  // Concurrent first callers wait here until the setup is finished, so the flag is read only after
  // it has been written.
  std::call_once(engineOnce, [] { engineConfigured = Configure(); });
  return engineConfigured;
}

}  // namespace util::logging

namespace util {

namespace {

bool MakeParents(const std::string& file) {
  // The search starts at 1 to pass over the leading slash. For "/var/log/a.log" it creates "/var"
  // and "/var/log" but not the file itself; directories that exist are accepted through EEXIST.
  for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    const std::string dir = file.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool LogFallbackConfigurator::Configure(const std::string& propertiesFile, const std::string& fallbackLogFile) {
  // Claims the once-flag without running the default setup, so that a first CheckInit afterwards
  // cannot replace what is configured below.
  std::call_once(logging::engineOnce, [] { logging::engineConfigured = true; });
  struct stat info;
  if (stat(propertiesFile.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    try {
      log4cpp::PropertyConfigurator::configure(propertiesFile);
      return true;
    } catch (const std::exception&) {
      // The fallback log below.
    }
  }
  if (!MakeParents(fallbackLogFile)) return false;
  try {
    // Opens for appending, and a newly created file is accessible to its owner only.
    auto* appender = new log4cpp::FileAppender("fallback", fallbackLogFile, true, 0600);  // owned by the category
    auto* layout = new log4cpp::PatternLayout();                                      // owned by the appender
    layout->setConversionPattern("%m%n");
    appender->setLayout(layout);
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    root.addAppender(appender);
    // The fallback file logs from INFO when the environment names no level, while standard error
    // starts at WARN.
    root.setPriority(logging::LevelFromEnvironment(log4cpp::Priority::INFO));
  } catch (const std::exception&) {
    return false;
  }
  // The result depends on the file being there and writable, not merely on the appender having
  // been constructed.
  return access(fallbackLogFile.c_str(), W_OK) == 0;
}

}  // namespace util

namespace util::logging {

std::string ComposeLine(log4cpp::Priority::Value level, const std::string& message) {
  const char* tag = "] [ERROR] ";
  // log4cpp numbers fall as severity rises, so the tests run from the least severe down. NOTICE
  // lies between INFO and WARN and gets the WARN tag; anything more severe than WARN keeps ERROR.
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
  // Microseconds are padded to six digits, so 1234 prints as ".001234". tm_mon counts from 0 and
  // indexes the month table directly.
  snprintf(stamp, sizeof stamp, "%04d-%s-%02d %02d:%02d:%02d.%06ld", local.tm_year + 1900, kMonths[local.tm_mon],
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec));
  return std::string("[") + stamp + tag + message;
}

}  // namespace util::logging
