// Where component libraries are loaded from and whether a file may be loaded:
// only absolute paths, and only files that root owns and nobody else can
// change, in a directory of the same kind.
#pragma once

#include <string>

namespace cx::Util {

// The product library directory set at build time.
std::string ProductLibraryDirectory();

// True when `path` may be loaded; otherwise false with the reason.
bool CheckModuleTrust(const std::string& path, std::string* reason);

}  // namespace cx::Util
