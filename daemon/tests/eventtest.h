// Test helpers of the event modules: the settings, home directory, debug
// output and service state the modules read.
#pragma once

#include <string>

#include "daemon/eventdeps.h"

namespace evtest {

// Opens (creating) a key below the product key's root; an open handle.
HKEY CreateKey(const std::string& path);
void SetDword(HKEY key, const std::string& name, DWORD value);
void SetString(HKEY key, const std::string& name, const std::string& value);
void SetBinary(HKEY key, const std::string& name, const std::string& bytes);
// Makes "\Korvalis Bexguard\AV" the daemon's product key; returns it.
HKEY UseProductKey();
// True while the handle is open.
bool KeyOpen(HKEY key);

void SetHomeDir(const std::string& path);
void SetSystemRunning(bool running);

// Debug output written so far (flags are set with debug[0]).
std::string DebugOutput();

}  // namespace evtest
