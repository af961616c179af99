// The signature list that mkdefs reads: one signature per line,
//
//   <id> <name> <categories> <flags> <data>
//
// separated by blanks. id: 1 to 2147483647. name: no blanks. categories:
// comma-separated numbers 0 to 255. flags: comma-separated words file,
// macro, boot, repair, delete, or "-" for none. data: the pattern as hex
// digits (optionally "hex:" first), or "sha256:" and the 64 hex digits of a
// whole-file digest. Empty lines and lines starting with '#' are skipped.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "standins/engine/src/defs_format.h"

namespace umbr {

// Appends the signatures of the list; false with "line N: reason".
bool ReadSignatureList(std::istream& in, std::vector<Signature>* out, std::string* error);

}  // namespace umbr
