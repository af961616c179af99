// Prints a foundation object (string, memory, collections and what they
// hold) as an indented tree.
#pragma once

#include <ostream>

#include "sdk/cx/include/cx_interfaces.h"

namespace cxtool {

void PrintObject(std::ostream& out, cx::IKorBase* object, int indent);

}  // namespace cxtool
