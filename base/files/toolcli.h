// The command-line conventions every tool of ours follows where no design of
// its own fixes them (the GNU ones): --help prints the whole usage (every
// argument and the exit codes) on standard output and exits 0; --version
// prints the product version and exits 0; an unknown option or a missing
// argument prints one line and the usage on standard error and exits 2;
// every error names the file and its cause in words on standard error.
//
//   static const kor::cli::Tool kTool{"vetool", kUsage};
//   int main(int argc, char** argv) {
//     int status;
//     if (kTool.Standard(argc, argv, &status)) return status;
//     ...
//     if (bad) return kTool.UsageError("unrecognized option '" + arg + "'");
//     kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
//     if (!in.ok) return kTool.Error(path + ": " + in.cause);
#pragma once

#include <cstdint>
#include <string>

namespace kor::cli {

inline constexpr int kExitUsage = 2;

// The product's version, as every tool's --version prints it.
inline constexpr char kProductName[] = "Korvalis";
inline constexpr char kProductVersion[] = "14.2.770.0000";

class Tool {
 public:
  // usage: the whole usage text, every line ended by a newline.
  constexpr Tool(const char* name, const char* usage) : name_(name), usage_(usage) {}

  const char* name() const { return name_; }
  const char* usage() const { return usage_; }

  // --help or --version among the arguments (before a "--"): prints what it
  // asks for on standard output, sets *status to 0 and returns true.
  bool Standard(int argc, char** argv, int* status) const;
  // "NAME: message", then the usage, on standard error; returns 2.
  int UsageError(const std::string& message) const;
  // "NAME: unrecognized option 'ARG'" (or "missing argument for") and the
  // usage; returns 2.
  int UnknownOption(const std::string& arg) const;
  int MissingArgument(const std::string& option) const;
  // "NAME: message" on standard error; returns status.
  int Error(const std::string& message, int status = 1) const;
  // "NAME: PATH: strerror(error)" on standard error; returns status.
  int FileError(const std::string& path, int error, int status = 1) const;
  // "NAME: message" on standard error, nothing returned (a file skipped).
  void Note(const std::string& message) const;

 private:
  const char* name_;
  const char* usage_;
};

// What a path may be for a tool that reads it.
enum class InputKind { kFile, kDirectory, kFileOrDirectory };

// A path looked at without blocking and without changing it.
struct Input {
  bool ok = false;
  // The path names a FIFO, a socket or a device node: never opened, since
  // reading one may block for ever or never end.
  bool special = false;
  bool directory = false;
  int error = 0;      // errno of the failing call, 0 for a kind refused
  std::string cause;  // in words: strerror, or "not a regular file (a FIFO)"
};

// Follows links; tries an open for reading (without blocking) so that an
// unreadable file is told apart from a missing one as the caller sees it.
Input ProbeInput(const std::string& path, InputKind kind);

// The text of a file type that is not read: "a FIFO", "a socket",
// "a character device", "a block device"; "" for the others.
const char* SpecialKindText(uint32_t mode);

// A definitions set the one way every tool shows it: its set name, its date
// and its revision, "20100315.007 (2010-03-15 revision 7)".
std::string DefinitionsSetText(unsigned year, unsigned month, unsigned day, unsigned revision);
// The same from the packed version the engine reports (year since 1998 in
// bits 18 and up, month 14-17, day 9-13, revision 0-8).
std::string DefinitionsSetText(uint32_t packed);

}  // namespace kor::cli
