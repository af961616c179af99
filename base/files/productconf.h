// The product configuration file, where the installation records settings
// such as BaseDir, and the PATH entry built from one of its directories.
#pragma once

#include <string>

// The file read when no other is named.
inline constexpr char kProductConfFile[] = "/etc/Korvalis.conf";

// Reads a "name = value" setting (lines starting with "#" are comments,
// blanks around name and value are trimmed, names are case-sensitive, an
// empty value does not count). The value is emptied first. True when found.
bool GetConfFileValue(const char* name, std::string& value, const char* file = nullptr);

// Puts the directory that the setting names at the front of PATH (nothing
// changes when it is already first). False when the setting is missing or
// memory runs out; PATH is then as it was. Meant for start-up, before other
// threads read the environment.
bool AddConfDirToPath(const char* name, const char* file = nullptr);

// Puts back the PATH entry that was in force before the first change. False
// when no change was saved.
bool RestoreSavedPath();
