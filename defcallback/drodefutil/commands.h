// drodefutil's commands over the definitions utilities: each makes its own
// CDefUtils on the utilities' configuration file and gives the tool's result
// code (0 success, 1 to 20 the failures of kResultTexts).
#pragma once

#include <string>

#include "defcallback/drodefutil/options.h"

namespace drodefutil {

inline constexpr const char* kToolVersion = "4.21.1.5";

// The text of a result 1 to 20; null otherwise.
const char* ResultText(int result);

// Help page and version line as the tool prints them.
std::string HelpPage();
std::string VersionLine();

int GetCurrentDefsCommand(const CommandLine& line);
int InstallCommand(const CommandLine& line);
int UninstallCommand(const CommandLine& line);
int NewestCommand(const CommandLine& line);
int MicroDefsCommand(const CommandLine& line);
int RestoreCommand(const CommandLine& line);
// 0 authentic (and the message printed), 19 not authentic, 18 not checked.
int CheckCommand(const CommandLine& line);
// Prints the definitions utilities' version; 0, or 5 when unknown.
int LibVersionCommand();

// (year - 2000) * 10000000 + month * 100000 + day * 1000 + revision for a
// plausible date, else 0.
long DefinitionsVersionNumber(unsigned year, unsigned month, unsigned day, unsigned revision);

}  // namespace drodefutil
