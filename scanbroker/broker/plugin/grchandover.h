// A server policy handed to the scanning daemon: translated into the
// settings text "GRC.AVP" in the daemon's home directory, put in place of
// "GRC.DAT" in one rename, then ProductControl\ProcessGRCNow = 1 tells the
// daemon to import it.
#pragma once

#include <cstddef>
#include <string>

namespace sb {

// 1 when GRC.DAT was replaced and the flag set, else 0.
int ApplyPolicySettings(const char* text, size_t length);
// False leaves the old final file whole and no temporary file behind.
bool WriteGrcDat(const char* text, size_t length, const std::string& directory, const char* temporaryName,
                 const char* finalName);
bool SetProcessGRCNow();

}  // namespace sb
