// The standard anti-virus test string, put together at run time so that no
// source or object file of the project holds it whole.
#pragma once

#include <string>

namespace umbr {

inline std::string EicarTestString() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

// The signature that mkdefs --eicar puts first in a set.
inline constexpr unsigned kEicarVirusId = 1;
inline constexpr char kEicarName[] = "EICAR-Test-File";

}  // namespace umbr
