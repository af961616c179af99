// cvetool's commands over the link's files and documents:
//   state get|put KEY [VALUE] --data-dir D   the settings store "state.xml"
//   store md5|delete FILE                    a file data store
//   xml check KIND FILE                      read, write, read again; print
//   xml current KIND FILE MD5                IsMD5Current of a stored file
//   dirs [--config-dir C] [--data-dir D] ... resolved paths, directory check
//   hostinfo [--root DIR] [--kolink F] [--no-encode]
//                                            the registration request built
//                                            from this host's data
#pragma once

#include <string>
#include <vector>

namespace cvetool {

// True when args[0] names one of these commands.
bool IsFileCommand(const std::string& name);
// Returns the exit status: 0 done, 1 failed (or not current), 2 bad usage.
int RunFileCommand(const std::vector<std::string>& args);
// The usage lines of these commands.
const char* FileCommandsUsage();
// The whole file as text; false when it cannot be opened.
bool ReadFileText(const std::string& path, std::string& out);

}  // namespace cvetool
