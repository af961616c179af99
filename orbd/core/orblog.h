// Log lines of orbd: each module writes to its log4cpp category ("orb.ORB",
// "orb.PluginManager", ...) in the daemon's one line form, "[" local time
// "] [LEVEL] " text; a line is built only when its category admits it.
#pragma once

#include <string>

namespace orb::log {

// Until the debug log is configured, lines have nowhere to go: nothing
// reaches the terminal but what the daemon utility prints itself.
void HoldUntilConfigured();

void Error(const char* category, const std::string& text);
void Warn(const char* category, const std::string& text);
void Info(const char* category, const std::string& text);
void Debug(const char* category, const std::string& text);

}  // namespace orb::log
