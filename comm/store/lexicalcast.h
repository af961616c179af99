// Text to number as the link reads numeric response headers: leading white
// space skipped, trailing characters ignored, nothing read or out of range
// raises IllegalArgumentException.
#pragma once

#include <locale>
#include <sstream>
#include <string>

#include "comm/store/exceptions.h"

namespace util {

template <typename T>
T LexicalCast(const std::string& text);

template <>
inline int LexicalCast<int>(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  int value = 0;
  in >> value;
  if (in.fail()) throw IllegalArgumentException();
  return value;
}

}  // namespace util
