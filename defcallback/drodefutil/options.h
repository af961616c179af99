// The command line of drodefutil: the option table, the scanner that reads
// options and their values up to the first word it does not know (the
// content type), and the whole-line checks of the full update's -P, -V and -L
// words.
#pragma once

#include <string>

namespace drodefutil {

// The commands and values one command line asks for.
struct CommandLine {
  bool versionOnly = false;  // --versiononly
  bool version = false;      // -v
  bool libVersion = false;   // -lv
  bool help = false;         // -h
  bool getCurrent = false;   // -g AppId
  bool install = false;      // -i srcdir
  bool uninstall = false;    // -u AppId
  bool tidefetch = false;    // -l [argument]
  bool newest = false;       // -n AppId
  bool mdefs = false;        // -m product
  bool restore = false;      // -r [value]
  bool check = false;        // -c path
  bool authenticate = false; // -a (its value is ignored)

  // -g, -u, -n and -m share one slot: the last one given wins.
  std::string appId;
  std::string sourceDir;
  bool hasTidefetchArgument = false;
  std::string tidefetchArgument;
  std::string checkPath;
  bool hasJavaOptions = false;
  std::string javaOptions;
  // The word the scan stopped on, when there is one.
  bool hasContentType = false;
  std::string contentType;

  bool AnyCommand() const {
    return versionOnly || version || libVersion || help || getCurrent || install || uninstall || tidefetch ||
           newest || mdefs || restore || check;
  }
};

// What the scan found: ok, or a usage error whose line goes to standard
// error before the tool exits with 255.
struct ParseResult {
  bool ok = true;
  std::string error;
};

// Reads argv (argv[0] is the program path as invoked).
ParseResult ParseCommandLine(int argc, const char* const* argv, CommandLine* line);

// The usage hint printed when no command was given.
inline constexpr const char* kUsageHint = "type drodefutil -h for full parameter list.\n";

}  // namespace drodefutil
