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

}  // namespace tfman
