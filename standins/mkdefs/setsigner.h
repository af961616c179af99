// Signs a written definitions set: a guard file "defs.grd" listing the
// SHA-256 of each named file, and a detached DER PKCS#7 signature "defs.sig"
// over the guard's bytes, made with a PEM certificate and key.
#pragma once

#include <string>
#include <vector>

namespace mkdefs {

bool SignSet(const std::string& dir, const std::vector<std::string>& files, const std::string& certPath,
             const std::string& keyPath, std::string* error);

}  // namespace mkdefs
