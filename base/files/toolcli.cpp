/*
 * Gives command-line tools their shared replies and checks an input path before it is used.
 * Messages go to standard error under the tool's name, and the functions return the exit status
 * for main to pass on. Usage errors share one path that also prints the usage, while the other
 * errors and notes go through Error.
 */
#include "base/files/toolcli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kor::cli {

// Looks at every argument up to "--", even one meant as the value of another option, and the first
// match wins. *status is left unset when the result is false.
bool Tool::Standard(int argc, char** argv, int* status) const {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage_, stdout);
      std::fflush(stdout);
      *status = 0;
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s (%s) %s\n", name_, kProductName, kProductVersion);
      std::fflush(stdout);
      *status = 0;
      return true;
    }
  }
  return false;
}

int Tool::UsageError(const std::string& message) const {
  // Flushed first so that earlier normal output comes before the error when both streams go to the
  // same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", name_, message.c_str());
  std::fputs(usage_, stderr);
  return kExitUsage;
}

int Tool::UnknownOption(const std::string& arg) const { return UsageError("unrecognized option '" + arg + "'"); }

int Tool::MissingArgument(const std::string& option) const {
  return UsageError("option '" + option + "' requires an argument");
}

int Tool::Error(const std::string& message, int status) const {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", name_, message.c_str());
  return status;
}

int Tool::FileError(const std::string& path, int error, int status) const {
  return Error(path + ": " + std::strerror(error), status);
}

void Tool::Note(const std::string& message) const { Error(message, 0); }

const char* SpecialKindText(uint32_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "";
}

// The checks run from cheap to costly, and the first that fails fills in the cause. Only a path of
// an accepted kind reaches the open, and ok is set at the very end.
Input ProbeInput(const std::string& path, InputKind kind) {
  Input in;
  struct stat st {};
  if (path.empty()) {
    in.error = ENOENT;
    in.cause = std::strerror(ENOENT);
    return in;
  }
  if (stat(path.c_str(), &st) != 0) {
    // Saved before strerror is called, since that call may itself change errno.
    in.error = errno;
    in.cause = std::strerror(in.error);
    return in;
  }
  in.directory = S_ISDIR(st.st_mode);
  // Must come before the open, which can have side effects on a device. error stays 0 because no
  // call failed; special marks the refusal instead.
  if (*SpecialKindText(st.st_mode)) {
    in.special = true;
    in.cause = std::string("not a regular file (") + SpecialKindText(st.st_mode) + ")";
    return in;
  }
  if (in.directory && kind == InputKind::kFile) {
    in.error = EISDIR;
    in.cause = std::strerror(EISDIR);
    return in;
  }
  if (!in.directory && kind == InputKind::kDirectory) {
    in.error = ENOTDIR;
    in.cause = std::strerror(ENOTDIR);
    return in;
  }
  // Opened for reading without blocking, then closed at once: the answer
  // the caller's own open would get, with nothing read or changed.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (in.directory ? O_DIRECTORY : 0));
  if (fd < 0) {
    in.error = errno;
    in.cause = std::strerror(in.error);
    return in;
  }
  close(fd);
  in.ok = true;
  return in;
}

std::string DefinitionsSetText(unsigned year, unsigned month, unsigned day, unsigned revision) {
  char text[96];
  std::snprintf(text, sizeof text, "%04u%02u%02u.%03u (%04u-%02u-%02u revision %u)", year, month, day, revision, year,
                month, day, revision);
  return text;
}

std::string DefinitionsSetText(uint32_t packed) {
  // For example 3202567 gives 12, 3, 15 and 7, that is 2010-03-15 revision 7. The 7-bit year
  // reaches 2125 and higher bits are dropped; month and day are not checked against the calendar.
  return DefinitionsSetText(1998 + (packed >> 18 & 0x7F), packed >> 14 & 0xF, packed >> 9 & 0x1F, packed & 0x1FF);
}

}  // namespace kor::cli
