// Writes a KTyDef image from content-type rows: file header, the
// little-endian section, the shared pattern and name pools, the index built
// over the rows' first patterns, then the big-endian section. Each row
// becomes one content type with one rule of base offset 0. Standard library
// only: the build-time generator of the built-in image uses it, and tests
// use it to make images of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/typer/builtin/tydefrows.h"

namespace DecTyper {
namespace builtin {

struct SectionLayout {
  uint32_t header = 0, types = 0, rules = 0, patterns = 0, ranges = 0, nodes = 0, candidates = 0;
};

struct ImageLayout {
  SectionLayout little, big;
  uint32_t patternPool = 0, patternPoolSize = 0, namePool = 0, namePoolSize = 0;
  uint32_t typeCount = 0, patternCount = 0, rangeCount = 0;
  std::vector<uint32_t> nodeOffsets;  // data offset of each index node
  uint32_t candidateWords = 0;
  uint32_t listCount = 0;
  uint32_t totalSize = 0;
};

// False with a reason when a row cannot be written (a bad pattern, a
// pattern or name over 255 bytes, a row without patterns).
bool BuildImage(const std::vector<TypeRow>& rows, std::vector<uint8_t>& image, ImageLayout& layout,
                std::string& error);

}  // namespace builtin
}  // namespace DecTyper
