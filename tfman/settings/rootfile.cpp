/*
 * Opens the file once, then checks owner, mode and size on that descriptor, so the file examined
 * is the one read. The state stays Absent until something refuses the file or the last line has
 * parsed. A malformed line drops the values gathered so far, so a caller gets the whole file or
 * none of it.
 */
#include "tfman/settings/rootfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/platform/uniquefd.h"

namespace tfman {

RootFile ReadRootOnlySettings(const std::string& path) {
  RootFile result;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then refuses it.
  kor::UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno != ENOENT) {
      result.state = RootFileState::Refused;
      result.reason = std::string("not opened: ") + strerror(errno);
    }
    return result;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
      st.st_size > off_t(kRootFileMaxBytes)) {
    result.state = RootFileState::Refused;
    result.reason = "it must be a small regular file of root that nobody else can read or write";
    return result;
  }
  std::string text(size_t(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = read(file.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.state = RootFileState::Refused;
      result.reason = std::string("not read: ") + strerror(errno);
      return result;
    }
    if (got == 0) break;
    have += size_t(got);
  }
  text.resize(have);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      result.state = RootFileState::Refused;
      result.reason = "a line is not NAME=VALUE";
      result.values.clear();
      return result;
    }
    // Only the first '=' splits, so A=b=c stores b=c under A; a repeated name keeps its last
    // value.
    result.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  result.state = RootFileState::Read;
  return result;
}

}  // namespace tfman
