// Log lines of the link libraries: one log4cpp category per component, a
// line composed only when its level is enabled, in the form
// "[" local time "] [LEVEL] " message.
#pragma once

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <string>

namespace cve::logline {

// Sets the engine up once, then returns the category of that name.
log4cpp::Category& Category(const char* name);
bool Enabled(log4cpp::Category& category, log4cpp::Priority::Value level);
void Write(log4cpp::Category& category, log4cpp::Priority::Value level, const std::string& message);

}  // namespace cve::logline

#define KOR_LINK_LOG(category, LEVEL, message)                                   \
  do {                                                                           \
    if (::cve::logline::Enabled(category, ::log4cpp::Priority::LEVEL))           \
      ::cve::logline::Write(category, ::log4cpp::Priority::LEVEL, (message));    \
  } while (0)
