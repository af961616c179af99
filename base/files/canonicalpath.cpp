/*
 * Rewrites a path in repeated passes. Canonicalize collapses doubled slashes, then runs a Pass
 * over the working path; the Pass copies the components into a result, and a resolved ".." or a
 * replaced link sets a restart position. If one was set, the result becomes the next working path
 * and the next Pass starts there; a pass that sets none ends the work. The link count is shared by
 * the passes of one call.
 */
#include "base/files/canonicalpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string_view>

namespace {

int CurrentDirectory(std::string& out) {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) {
      out.assign(buffer.c_str());
      return 0;
    }
    if (errno != ERANGE) return errno;
    if (buffer.size() >= (1u << 20)) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

// The target of a symbolic link whose lstat size was `size`. Links that
// report no size (such as those under /proc) get a larger buffer.
int ReadLinkTarget(const std::string& link, off_t size, std::string& target) {
  // The extra byte tells a complete target from a cut one: size 10 gives 11 bytes, and a read of
  // 10 is complete. A reported size of 0 gives 1 byte, which the target fills, so the next try
  // uses 4096.
  size_t bufferSize = static_cast<size_t>(size) + 1;
  for (;;) {
    try {
      target.assign(bufferSize, '\0');
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < bufferSize) {
      target.resize(static_cast<size_t>(n));
      return 0;
    }
    if (bufferSize > (1u << 16)) return ENOMEM;
    bufferSize = std::max<size_t>(bufferSize * 2, 4096);
  }
}

// One pass over the working path from the restart position.
class Pass {
 public:
  Pass(const std::string& work, size_t restart, bool resolveLinks, int* splices)
      : work_(work), start_(restart), resolveLinks_(resolveLinks), splices_(splices) {
    result_ = work.substr(0, std::min(restart, work.size()));
  }

  int Run() {
    size_t componentStart = start_;
    size_t i = start_;
    // The end of the path acts as a separator, so the last component is handled too. Empty
    // components are skipped, which drops a trailing slash.
    while (i <= work_.size()) {
      if (i < work_.size() && work_[i] == '\\' && i + 1 < work_.size()) {
        i += 2;
        continue;
      }
      if (i == work_.size() || work_[i] == '/') {
        if (i == 0 && i < work_.size()) {
          result_ = "/";
        } else if (i > componentStart) {
          int err = Component(std::string_view(work_).substr(componentStart, i - componentStart));
          if (err != 0) return err;
        }
        componentStart = i + 1;
      }
      ++i;
    }
    return 0;
  }

  std::string& result() { return result_; }
  const std::optional<size_t>& restart() const { return restart_; }

 private:
  std::string_view Separator() const {
    return !result_.empty() && result_.back() != '/' ? "/" : "";
  }

  void LowerRestart(size_t position) {
    restart_ = restart_ ? std::min(*restart_, position) : position;
  }

  int Component(std::string_view name) {
    const bool dot = name == ".";
    const bool dotdot = name == "..";
    // With nothing before it, a dot component starts from the current directory, so "./a" becomes
    // absolute.
    if ((dot || dotdot) && result_.empty()) {
      if (int err = CurrentDirectory(result_)) return err;
    }
    if (dot) return 0;
    if (dotdot) return Parent();

    std::string candidate = result_;
    candidate += Separator();
    candidate += name;
    if (!resolveLinks_) {
      result_ = std::move(candidate);
      return 0;
    }
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      result_ = std::move(candidate);
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      result_ = std::move(candidate);
      return 0;
    }
    // A chain of links that loops would otherwise splice in every pass.
    if (++*splices_ > kMaxCanonicalLinks) {
      result_ = std::move(candidate);
      return ELOOP;
    }
    std::string target;
    if (int err = ReadLinkTarget(candidate, st.st_size, target)) {
      result_ = std::move(candidate);
      return err;
    }
    // An absolute target replaces everything before it and the next pass starts at 0; a relative
    // one replaces only the link's name, and the pass starts where that name stood.
    std::string spliced;
    size_t splicePosition = 0;
    if (!target.empty() && target[0] == '/') {
      spliced = std::move(target);
    } else {
      spliced = result_;
      spliced += Separator();
      splicePosition = spliced.size();
      spliced += target;
    }
    // Checked before the splice is accepted: for a dangling link the caller gets the path of the
    // link itself.
    if (lstat(spliced.c_str(), &st) != 0) {
      result_ = std::move(candidate);
      return errno;
    }
    LowerRestart(splicePosition);
    result_ = std::move(spliced);
    return 0;
  }

  // Cuts the last component once it proves to be a directory. If "/l" links to "x/y", "/l/../c"
  // becomes "/x/y/../c" in the first pass; the second cuts "/x/y" to "/x" and appends "c"; the
  // third starts at 3 and changes nothing.
  int Parent() {
    if (restart_) {
      // Left for the next pass, once the links before it are resolved.
      result_ += Separator();
      result_ += "..";
      return 0;
    }
    struct stat st;
    if (stat(result_.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A prefix taken over from the last pass can end in a slash, which would be found instead of
    // the one before the component. The root keeps its slash, so ".." there stays at "/".
    size_t end = result_.size();
    while (end > 1 && result_[end - 1] == '/') --end;
    size_t slash = result_.rfind('/', end - 1);
    if (slash == std::string::npos) {
      // A relative path climbing out of its first component.
      if (int err = CurrentDirectory(result_)) return err;
      restart_ = result_.size();
    } else if (slash == 0) {
      result_ = "/";
      restart_ = 1;
    } else {
      result_.resize(slash);
      restart_ = slash + 1;
    }
    return 0;
  }

  const std::string& work_;
  size_t start_;
  bool resolveLinks_;
  int* splices_;
  std::string result_;
  std::optional<size_t> restart_;
};

int Canonicalize(std::string& path, bool resolveLinks) {
  std::string work = path;
  // The search resumes at the same position, so "///" also shrinks to one slash.
  for (size_t pos = work.find("//"); pos != std::string::npos; pos = work.find("//", pos)) {
    work.erase(pos, 1);
  }
  size_t restart = 0;
  int splices = 0;
  for (;;) {
    Pass pass(work, restart, resolveLinks, &splices);
    int err = pass.Run();
    if (err != 0 || !pass.restart()) {
      path = std::move(pass.result());
      if (err == 0 && path.empty()) err = EINVAL;
      return err;
    }
    restart = *pass.restart();
    work = std::move(pass.result());
  }
}

}  // namespace

// An allocation failure caught here leaves the path as it was passed in, since Canonicalize
// assigns it only when it is about to return.
int GetCanonicalPath(std::string& path, bool resolveLinks) {
  try {
    return Canonicalize(path, resolveLinks);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}
