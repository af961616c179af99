// Which definitions utilities configuration the engine's metadata may pick:
// a root-owned regular file, not group- or world-writable, inside the
// callback library's own directory or /etc/korvalis (after resolving links
// and ".."). Anything else falls back to the default file.
#pragma once

#include <string>

namespace pivexcallback {

// `requested` resolved (relative to `libraryDir` when it does not begin
// with "/") and checked; "" when it may not be used, with the reason.
std::string AcceptedConfigFile(const std::string& requested, const std::string& libraryDir, std::string* reason);

// As above, with the trusted directories given (tests).
std::string AcceptedConfigFileIn(const std::string& requested, const std::string& libraryDir,
                                 const std::string& etcDir, std::string* reason);

}  // namespace pivexcallback
