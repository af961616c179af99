// Both builds' entries, declared for programs that link the two libraries
// at once (korpolicy, the fuzz target) and include no build's headers.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#ifdef PT_BUILD_NS
#error "a build's own sources use its headers, not builds.h"
#endif

namespace PolicyTranslator {

#define PT_DECLARE_BUILD_ENTRIES(ns)                                                                      \
  namespace ns {                                                                                          \
  int TranslatePolicyToRegistry(const std::string& document, std::string* reason);                        \
  bool TranslatePolicyToStream(const char* text, size_t length, std::ostream& out, std::string* reason); \
  /* The registry form's key map, one line a value: key, name, type (1 string, 2 binary, 3 boolean, */  \
  /* 4 number) and text, separated by tabs; no commit. */                                                \
  bool WriteKeyMap(const char* text, size_t length, std::ostream& out, std::string* reason);              \
  }

PT_DECLARE_BUILD_ENTRIES(tf)
PT_DECLARE_BUILD_ENTRIES(sb)

#undef PT_DECLARE_BUILD_ENTRIES

}  // namespace PolicyTranslator
