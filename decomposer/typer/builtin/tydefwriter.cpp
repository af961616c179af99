/*
 * Serialises content-type rows into one binary image that holds the same tables twice, first in
 * little-endian and then in big-endian words. BuildImage collects records and two byte pools from
 * the rows, indexes the rows by the offset and first byte of their first pattern, and lays out the
 * sections once the sizes are known. The pools lie inside the first section and serve both, so
 * their place must be in the layout before WriteSection runs.
 */
#include "decomposer/typer/builtin/tydefwriter.h"

#include <cstring>
#include <map>

#include "decomposer/typer/ktydef.h"

namespace DecTyper {
namespace builtin {

using namespace ktydef;

namespace {

// The vectors are flat: a type takes 7 words, a rule 5, a pattern 2 and a range 4. The divisors in
// WriteSection must change together with what BuildImage appends.
struct Tables {
  std::vector<uint32_t> types, rules, patterns, ranges;  // records as words
  std::vector<uint32_t> nodes;                           // 257 words a node
  std::vector<uint32_t> candidates;
};

void PutWords(std::vector<uint8_t>& image, uint32_t at, const std::vector<uint32_t>& words, bool big) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (big)
      PutBe32(&image[at + 4 * i], words[i]);
    else
      PutLe32(&image[at + 4 * i], words[i]);
  }
}

// Writes one section at `at`; returns the offset past it.
uint32_t WriteSection(std::vector<uint8_t>& image, uint32_t at, const Tables& t, const ImageLayout& layout,
                      bool big, SectionLayout& s) {
  s.header = at;
  s.types = s.header + kSectionHeaderSize;
  s.rules = s.types + uint32_t(t.types.size()) * 4;
  s.patterns = s.rules + uint32_t(t.rules.size()) * 4;
  s.ranges = s.patterns + uint32_t(t.patterns.size()) * 4;
  uint32_t afterRanges = s.ranges + uint32_t(t.ranges.size()) * 4;
  // The little-endian section holds the pools between its tables and its
  // nodes; the big-endian section refers to the same pools.
  s.nodes = big ? afterRanges : layout.namePool + layout.namePoolSize;
  s.candidates = s.nodes + uint32_t(t.nodes.size()) * 4;
  uint32_t end = s.candidates + uint32_t(t.candidates.size()) * 4;
  // Must come before the writes, as PutWords does not check the size. In the little-endian pass it
  // also makes room for the pools, which lie below the nodes.
  if (image.size() < end) image.resize(end);
  std::vector<uint32_t> header = {s.types,
                                  uint32_t(t.types.size() / 7),
                                  s.rules,
                                  uint32_t(t.rules.size() / 5),
                                  s.patterns,
                                  uint32_t(t.patterns.size() / 2),
                                  s.ranges,
                                  uint32_t(t.ranges.size() / 4),
                                  layout.patternPool,
                                  layout.namePool,
                                  uint32_t(t.nodes.size() / 257),
                                  s.nodes,
                                  s.candidates};
  PutWords(image, s.header, header, big);
  PutWords(image, s.types, t.types, big);
  PutWords(image, s.rules, t.rules, big);
  PutWords(image, s.patterns, t.patterns, big);
  PutWords(image, s.ranges, t.ranges, big);
  PutWords(image, s.nodes, t.nodes, big);
  PutWords(image, s.candidates, t.candidates, big);
  return end;
}

}  // namespace

// The layout is reset at once, but the image is touched only after all rows have been accepted.
bool BuildImage(const std::vector<TypeRow>& rows, std::vector<uint8_t>& image, ImageLayout& layout,
                std::string& error) {
  layout = ImageLayout();
  Tables t;
  std::string patternPool, namePool;
  auto addName = [&](const char* text) -> bool {
    size_t n = strlen(text) + 1;
    // The count includes the terminating null and has to fit one byte, so 254 characters are the
    // most. "media" is stored as 6, its five letters and the null.
    if (n > 255) return false;
    uint32_t at = uint32_t(namePool.size());
    namePool.push_back(char(n));
    namePool.append(text, n);
    t.types.push_back(at);
    return true;
  };
  // Index: node per first-pattern position, byte -> ascending numbers.
  std::vector<uint32_t> nodeOffsets;
  std::vector<std::map<uint8_t, std::vector<uint32_t>>> nodeEntries;
  for (size_t number = 0; number < rows.size(); ++number) {
    const TypeRow& row = rows[number];
    if (row.patterns.empty()) {
      error = "row " + std::to_string(number) + " has no pattern";
      return false;
    }
    if (!addName(row.contentClass) || !addName(row.type) || !addName(row.subtype)) {
      error = "row " + std::to_string(number) + ": name over 254 characters";
      return false;
    }
    // Completes the record begun by the three name offsets from addName, so it has to follow them
    // directly.
    t.types.insert(t.types.end(), {row.bigEndian ? 1u : 0u, 0u, 1u, uint32_t(number)});
    // The pattern and range counts are taken before this row's own are appended, which makes them
    // the indexes of its first ones.
    t.rules.insert(t.rules.end(), {0u, uint32_t(row.patterns.size()), uint32_t(t.patterns.size() / 2),
                                   uint32_t(row.ranges.size()),
                                   row.ranges.empty() ? 0u : uint32_t(t.ranges.size() / 4)});
    std::string first;
    for (size_t i = 0; i < row.patterns.size(); ++i) {
      std::string bytes;
      if (!PatternBytes(row.patterns[i].bytes, bytes) || bytes.size() > 255) {
        error = "row " + std::to_string(number) + ": bad pattern \"" + row.patterns[i].bytes + "\"";
        return false;
      }
      if (i == 0) first = bytes;
      t.patterns.insert(t.patterns.end(), {row.patterns[i].offset, uint32_t(patternPool.size())});
      // The length goes into one byte ahead of the pattern, hence the limit of 255.
      patternPool.push_back(char(bytes.size()));
      patternPool += bytes;
    }
    for (const RangeRow& r : row.ranges) t.ranges.insert(t.ranges.end(), {r.offset, r.width, r.minimum, r.maximum});
    if (first.empty()) {
      error = "row " + std::to_string(number) + ": empty first pattern";
      return false;
    }
    uint32_t position = row.patterns[0].offset;
    size_t node = 0;
    while (node < nodeOffsets.size() && nodeOffsets[node] != position) ++node;
    if (node == nodeOffsets.size()) {
      nodeOffsets.push_back(position);
      nodeEntries.emplace_back();
    }
    // Rows are visited in order, so each list of numbers is ascending.
    nodeEntries[node][uint8_t(first[0])].push_back(uint32_t(number));
  }
  for (size_t k = 0; k < nodeOffsets.size(); ++k) {
    std::vector<uint32_t> node(257, 0);
    node[0] = nodeOffsets[k];
    for (const auto& [byte, numbers] : nodeEntries[k]) {
      // A byte that starts one row names it directly; a shared one points to a list in candidates
      // that a 0 word ends. The three PNG rows share byte 89 and so take four words. Bytes that
      // start no row keep 0.
      if (numbers.size() == 1) {
        node[1 + byte] = kEntryOne | numbers[0];
      } else {
        node[1 + byte] = kEntryList | uint32_t(t.candidates.size());
        for (uint32_t n : numbers) t.candidates.push_back(kEntryOne | n);
        t.candidates.push_back(0);
        ++layout.listCount;
      }
    }
    t.nodes.insert(t.nodes.end(), node.begin(), node.end());
  }

  layout.typeCount = uint32_t(rows.size());
  layout.patternCount = uint32_t(t.patterns.size() / 2);
  layout.rangeCount = uint32_t(t.ranges.size() / 4);
  layout.nodeOffsets = nodeOffsets;
  layout.candidateWords = uint32_t(t.candidates.size());
  layout.patternPoolSize = uint32_t(patternPool.size());
  layout.namePoolSize = uint32_t(namePool.size());
  // Has to match the order in WriteSection: the pools start where the little-endian ranges end.
  uint32_t tables = kFileHeaderSize + kSectionHeaderSize +
                    uint32_t(t.types.size() + t.rules.size() + t.patterns.size() + t.ranges.size()) * 4;
  layout.patternPool = tables;
  layout.namePool = tables + layout.patternPoolSize;

  image.assign(kFileHeaderSize, 0);
  uint32_t leEnd = WriteSection(image, kFileHeaderSize, t, layout, false, layout.little);
  // The pools can be copied only now, since the call above has grown the image over their place.
  memcpy(&image[layout.patternPool], patternPool.data(), patternPool.size());
  memcpy(&image[layout.namePool], namePool.data(), namePool.size());
  uint32_t end = WriteSection(image, leEnd, t, layout, true, layout.big);
  layout.totalSize = end;
  memcpy(&image[0], kSignature, sizeof kSignature);
  PutLe32(&image[8], kVersion);
  PutLe32(&image[12], end);
  // Each section's offset is written in the byte order of that section.
  PutLe32(&image[16], layout.little.header);
  PutBe32(&image[20], layout.big.header);
  return true;
}

}  // namespace builtin
}  // namespace DecTyper
