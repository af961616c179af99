// Settings files that only root may write and read: "NAME=VALUE" lines
// ('#' lines and blank lines ignored). A file is used only when it is a
// regular file owned by root, reached without following a link, that
// nobody else may read or write, and small; otherwise it is refused.
#pragma once

#include <map>
#include <string>

namespace tfman {

enum class RootFileState { Absent, Refused, Read };

struct RootFile {
  RootFileState state = RootFileState::Absent;
  std::map<std::string, std::string> values;
  std::string reason;  // why it was refused
};

inline constexpr size_t kRootFileMaxBytes = 8192;

RootFile ReadRootOnlySettings(const std::string& path);

// `defaults` with every line of the root-only file at `path` applied by
// take(name, value, &result), which says false for a line it does not take.
// An absent file gives the defaults; so does a refused file or line, and
// then *error says why: "<what> <path> refused: <reason>", the reason of a
// line being "<lineFault> <name>".
template <class T, class Take>
T LoadRootOnlySettings(const std::string& path, const std::string& what, const char* lineFault, const T& defaults,
                       Take take, std::string* error) {
  RootFile file = ReadRootOnlySettings(path);
  if (file.state == RootFileState::Absent) return defaults;
  const std::string refused = what + " " + path + " refused: ";
  if (file.state == RootFileState::Refused) {
    if (error) *error = refused + file.reason;
    return defaults;
  }
  T read = defaults;
  for (const auto& [name, value] : file.values) {
    if (!take(name, value, &read)) {
      if (error) *error = refused + lineFault + " " + name;
      return defaults;
    }
  }
  return read;
}

}  // namespace tfman
