/*
 * Compiles a short text notation for byte signatures into one flat table of 32-bit integers.
 * BuildQuickSignatureTable splits each pattern into tokens, ParseClass turns a token into 256
 * flags, and equal classes are stored once and shared by index. Signatures and classes are
 * collected apart and joined at the end, when the length of the signatures, and so the base of the
 * classes, is known.
 */
#include "decomposer/typer/builtin/quicksigs.h"

#include <array>
#include <map>

namespace DecTyper {
namespace builtin {
namespace {

using ByteSet = std::array<bool, 256>;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexByte(const std::string& s, size_t at, int& value) {
  if (at + 2 > s.size() || Hex(s[at]) < 0 || Hex(s[at + 1]) < 0) return false;
  value = Hex(s[at]) << 4 | Hex(s[at + 1]);
  return true;
}

// One token without its repeat suffix: a set of bytes; `any` for *.
bool ParseClass(const std::string& token, ByteSet& set, bool& any) {
  set.fill(false);
  any = token == "*";
  if (any) return true;
  if (token.size() == 3 && token[0] == '~') {
    int mask = 0;
    if (!HexByte(token, 1, mask)) return false;
    // ~08 takes the bytes with bit 3 clear, such as 00-07 and 10-17; a mask of several bits wants
    // them all clear.
    for (int b = 0; b < 256; ++b) set[b] = (b & mask) == 0;
    return true;
  }
  size_t at = 0;
  while (at < token.size()) {
    int low = 0, high = 0;
    if (!HexByte(token, at, low)) return false;
    high = low;
    at += 2;
    // Both ends of a range are included, so 00-0B sets 12 flags; a range that runs backwards is an
    // error.
    if (at < token.size() && token[at] == '-') {
      if (!HexByte(token, at + 1, high) || high < low) return false;
      at += 3;
    }
    for (int b = low; b <= high; ++b) set[b] = true;
    if (at < token.size()) {
      if (token[at] != '|') return false;
      ++at;
    }
  }
  return true;
}

}  // namespace

const std::vector<QuickSignatureRow>& QuickSignatureRows() {
  static const std::vector<QuickSignatureRow> rows = {
      {1, true, "*4 00 *2 2A 2A 41 43 45 2A 2A *2 00-0B"},
      {24, true, "* 00-01 00-03|09-0B|20-21 *4 10|18|20 *8 01-FF"},  // a Targa picture header
      {32, true, "01 05 00 00 02 00 00 00"},
      {31, false, "09|0A|0D|20-FF*64"},  // text
      {4, false, "1A"},
      {14, false, R"("(This file must be converted with BinHex")"},
      {7, false, "42 41 47 30-39*2"},
      {8, true, "42 4D *4 00 00 00 00"},                 // BMP
      {12, true, "47 49 46 38 37|39 61 *4 ~08 * 00"},   // GIF
      {25, false, "49|4D 49|4D 00|2A 00|2A"},           // TIFF
      {29, true, "50 4B 03 04"},
      {2, false, "51|52|D1|D2"},
      {3, true, "52 49 46 46 *4 41 43 4F 4E"},  // RIFF animated cursor
      {6, true, "52 49 46 46 *4 41 56 49 20"},  // RIFF AVI
      {28, true, "52 49 46 46 *4 57 41 56 45"}, // RIFF WAVE
      {22, false, "7B 5C 72 74 66"},
      {19, true, "D0 CF 11 E0 A1 B1 1A E1"},
      {15, true, "FF D8 FF C0|DA|E0-EF *6 00"},  // JPEG
  };
  return rows;
}

// The table is changed only after all rows have parsed, so a failure leaves its old content in
// place.
bool BuildQuickSignatureTable(const std::vector<QuickSignatureRow>& rows, std::vector<int32_t>& table,
                              std::string& error) {
  std::vector<int32_t> signatures;
  std::vector<int32_t> classes;
  std::map<std::vector<int32_t>, int32_t> known;  // class words -> index
  auto classIndex = [&](const ByteSet& set, bool any) {
    std::vector<int32_t> words;
    int count = 0, only = 0;
    for (int b = 0; b < 256; ++b)
      if (set[b]) ++count, only = b;
    // Tested before the count, because ParseClass leaves the set empty for *.
    if (any) {
      words = {kQuickClassAny};
    } else if (count == 1) {
      words = {kQuickClassByte, only};
    } else {
      words.assign(33, 0);
      words[0] = kQuickClassSet;
      // One word holds 8 flags: byte 41 goes to bit 1 of words[9].
      for (int b = 0; b < 256; ++b)
        if (set[b]) words[1 + (b >> 3)] |= 1 << (b & 7);
    }
    auto it = known.find(words);
    if (it != known.end()) return it->second;
    // The index is the position of the class's first word, not a running number: after a one-byte
    // class at 0 the next class has index 2.
    int32_t index = int32_t(classes.size());
    classes.insert(classes.end(), words.begin(), words.end());
    known[words] = index;
    return index;
  };
  for (const QuickSignatureRow& row : rows) {
    std::vector<int32_t> pairs;
    std::string pattern = row.pattern;
    size_t at = 0;
    while (at < pattern.size()) {
      if (pattern[at] == ' ') {
        ++at;
        continue;
      }
      // Quoted text is taken before the split at spaces, since it may hold spaces itself.
      if (pattern[at] == '"') {
        size_t end = pattern.find('"', at + 1);
        if (end == std::string::npos) {
          error = std::string("unterminated text in ") + row.pattern;
          return false;
        }
        for (size_t i = at + 1; i < end; ++i) {
          ByteSet set{};
          set[uint8_t(pattern[i])] = true;
          pairs.insert(pairs.end(), {kQuickEndNone, classIndex(set, false)});
        }
        at = end + 1;
        continue;
      }
      size_t end = pattern.find(' ', at);
      std::string token = pattern.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? pattern.size() : end;
      int repeat = 1;
      // Searching from 1 keeps a leading star from being read as a suffix: 20-FF*64 becomes 20-FF
      // with repeat 64, while *4 is caught on the next line and becomes * with repeat 4.
      size_t star = token.find('*', 1);
      if (token.size() > 1 && token[0] == '*') star = 0;
      if (star != std::string::npos) {
        repeat = star + 1 < token.size() ? std::stoi(token.substr(star + 1)) : 1;
        token = star == 0 ? "*" : token.substr(0, star);
      }
      ByteSet set;
      bool any = false;
      if (!ParseClass(token, set, any) || repeat < 1) {
        error = "bad class \"" + token + "\" in " + row.pattern;
        return false;
      }
      int32_t index = classIndex(set, any);
      for (int i = 0; i < repeat; ++i) pairs.insert(pairs.end(), {kQuickEndNone, index});
    }
    if (pairs.empty()) {
      error = "empty signature";
      return false;
    }
    // End kinds and class indexes alternate, so size - 2 is the end kind of the last pair; the
    // pairs before it keep kQuickEndNone.
    pairs[pairs.size() - 2] = row.definite ? kQuickEndDefinite : kQuickEndCandidate;
    signatures.push_back(row.classId);
    signatures.push_back(int32_t(pairs.size() / 2));
    signatures.insert(signatures.end(), pairs.begin(), pairs.end());
  }
  table.clear();
  table.push_back(int32_t(rows.size()));
  // The 2 stands for the two header integers, so the class with index i begins at table[table[1] +
  // i].
  table.push_back(int32_t(2 + signatures.size()));
  table.insert(table.end(), signatures.begin(), signatures.end());
  table.insert(table.end(), classes.begin(), classes.end());
  return true;
}

}  // namespace builtin
}  // namespace DecTyper
