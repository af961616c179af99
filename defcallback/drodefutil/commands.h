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

// A command's result and, for a failure the code alone does not explain,
// its cause in words naming the object ("/srv/defs: No such file or
// directory").
struct Outcome {
  int code = 0;
  std::string cause;
};

// The line a failure prints on standard error: "Command failed: TEXT.\n"
// with the result's text (results above 20: "An unspecified error
// occured"), the cause after the text when there is one ("Command failed:
// TEXT: CAUSE.\n"); "" for result 0.
std::string FailureLine(const Outcome& outcome);

// -g: 4 with the cause when the AppId's set cannot be found in the store or
// is not a readable directory; 5 (the store unusable: with its cause).
Outcome GetCurrentDefsCommand(const CommandLine& line);
// -i: the source directory is looked at first: a missing, unreadable or
// plain path, or one without definitions files, gives 11 with its cause
// and leaves the store alone.
Outcome InstallCommand(const CommandLine& line);
int UninstallCommand(const CommandLine& line);
int NewestCommand(const CommandLine& line);
int MicroDefsCommand(const CommandLine& line);
int RestoreCommand(const CommandLine& line);
// 0 authentic (and the message printed), 19 not authentic, 18 not checked
// (with the cause: the path, or the utilities' result).
Outcome CheckCommand(const CommandLine& line);
// Prints the definitions utilities' version; 0, or 5 when unknown.
int LibVersionCommand();

// (year - 2000) * 10000000 + month * 100000 + day * 1000 + revision for a
// plausible date, else 0.
long DefinitionsVersionNumber(unsigned year, unsigned month, unsigned day, unsigned revision);

}  // namespace drodefutil
