/*
 * Turns a path into a decimal id by hashing its bytes, and hands out one constant as the binary
 * value, whatever element or attributes are passed.
 */
#include "tfman/translator/pathutils.h"

#include <cstdint>

PT_NAMESPACE_BEGIN

const char kGlobalExceptionFilterValue[] =
    "00540100011d00433a5c57494e444f57535c73797374656d33325c63737273732e65786501000101000110000a0000000b000000170000"
    "001800000000000100000400b75677450d004d792046696c7465724e616d65";

// The base class offers no value: empty text and type -1, still with result 0.
int PathUtils::PathToBinary(const char*, const char**, std::string* out, int* type) {
  out->clear();
  *type = -1;
  return 0;
}

int CorePathUtils::PathToId(std::string* out, const std::string& input) {
  if (input.empty()) return 1;
  // Wraps modulo 2^32, so different paths can share an id. "A" (65) gives 65 ^ 1234321 =
  // "1234384".
  uint32_t h = 0;
  for (char c : input) {
    // Bytes count as signed: 0x80-0xFF add c - 256 (modulo 2^32).
    h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  *out = std::to_string(h ^ 1234321u);
  return 0;
}

int CorePathUtils::PathToBinary(const char*, const char**, std::string* out, int* type) {
  *out = kGlobalExceptionFilterValue;
  *type = 1;
  return 0;
}

PT_NAMESPACE_END
