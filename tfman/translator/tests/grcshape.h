// A strict check of one line of the settings text against what the scanning
// daemon's reader takes from it: the line is "[KEYS]", a key line, a comment
// or error line, or a value line [@][!]name=<type><data> whose name is read
// back unchanged (no '=', quoted when the reader would take it otherwise)
// and whose data suits its type (S text, D unsigned decimal, B four hex
// digits of byte count and exactly that many bytes). No line holds a CR or
// LF or exceeds the reader's line length. Used by the golden tests and the
// fuzz target.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace grcshape {

inline constexpr size_t kReaderLineLimit = 8192;

inline bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Empty when the line is sound, else why not. A failed translation's text
// (which every caller discards) may hold the invalid numbers it reported:
// lenientNumbers accepts any D data then.
inline std::string CheckLine(std::string_view line, bool lenientNumbers = false) {
  if (line.size() > kReaderLineLimit) return "line longer than the reader reads";
  if (line.find_first_of("\r\n") != std::string_view::npos) return "line break inside a line";
  if (line == "[KEYS]") return "";
  if (line.starts_with("#")) return "";
  if (line.starts_with("!KEY!=")) {
    if (line.size() == 6) return "empty key path";
    return "";
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "neither key, value nor comment";
  std::string_view head = line.substr(0, eq);
  std::string_view data = line.substr(eq + 1);
  // Markers: [@][!].
  size_t i = 0;
  if (i < head.size() && head[i] == '@') ++i;
  if (i < head.size() && head[i] == '!') ++i;
  std::string_view name = head.substr(i);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  } else if (!name.empty()) {
    char first = name.front();
    if (first == '!' || first == '#' || first == ';' || first == '@' || first == '"' || name.starts_with("//") ||
        name.starts_with("\\\\")) {
      return "value name the reader would misread";
    }
    if (first == ' ' || first == '\t' || name.back() == ' ' || name.back() == '\t') {
      return "value name with blanks the reader trims";
    }
  }
  if (data.empty()) return "value without type";
  char type = data.front();
  std::string_view rest = data.substr(1);
  switch (type) {
    case 'S':
      return "";
    case 'D': {
      if (lenientNumbers) return "";
      size_t j = 0;
      if (j < rest.size() && rest[j] == '+') ++j;
      for (; j < rest.size(); ++j) {
        if (rest[j] < '0' || rest[j] > '9') return "D value that is not a number";
      }
      return "";
    }
    case 'B': {
      if (rest.size() < 4) return "B value without byte count";
      for (char c : rest) {
        if (!IsHexDigit(c)) return "B value with a non-hex digit";
      }
      size_t count = std::stoul(std::string(rest.substr(0, 4)), nullptr, 16);
      if (rest.size() != 4 + 2 * count) return "B value whose byte count does not match";
      return "";
    }
    default:
      return "unknown value type";
  }
}

}  // namespace grcshape
