// The content-type rows of the built-in typer definitions, in the notation
// the rows are maintained in: each pattern is an offset and a byte string
// written as quoted text ("RIFF") and two-digit hexadecimal bytes (FF D8),
// each range check an offset, a width and inclusive limits. Standard
// library only: the build-time generator of the image uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DecTyper {
namespace builtin {

struct PatternRow {
  uint32_t offset;
  const char* bytes;  // quoted text and hexadecimal bytes
};

struct RangeRow {
  uint32_t offset;
  uint32_t width;
  uint32_t minimum;
  uint32_t maximum;
};

struct TypeRow {
  const char* contentClass;
  const char* type;
  const char* subtype;
  bool bigEndian;
  std::vector<PatternRow> patterns;
  std::vector<RangeRow> ranges;
};

const std::vector<TypeRow>& BuiltinRows();

// The bytes of a pattern written in the row notation; false on a syntax
// error.
bool PatternBytes(const char* notation, std::string& out);

}  // namespace builtin
}  // namespace DecTyper
