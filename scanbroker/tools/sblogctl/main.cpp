// sblogctl: runs the scan broker's scan-log pipeline over a directory of
// wardend daily logs and prints each event it would write to the event log,
// and dumps the pipeline's state file (usage below).
#include <clocale>
#include <cstdio>
#include <cstring>

#include "scanbroker/logpipe/results.h"
#include "scanbroker/tools/sblogctl/commands.h"

namespace kor::sblogctl {

namespace {

// The defaults quoted here are not set by drain: without the option no setting is stored, and the
// pipeline gets the default it passes to GetDword. The two have to be kept in step.
constexpr char kUsage[] =
    "usage: sblogctl drain DIR [--count N] [--period S] [--now EPOCH] [--forward ID]... [--quiet]\n"
    "                [--commit]\n"
    "       sblogctl state FILE\n"
    "       sblogctl --help | --version\n"
    "  drain       reads the daily logs of DIR from the scan broker's read position\n"
    "              (DIR/serialize.dat) and prints each event it would write to the\n"
    "              event log; the number of events goes to standard error\n"
    "  --count N   lines read per pass (default 100)\n"
    "  --period S  aggregation period in seconds (default 300)\n"
    "  --now EPOCH the time the pipeline takes for now (default: the clock)\n"
    "  --forward ID  forward events of this id too (repeatable)\n"
    "  --quiet     print nothing per event\n"
    "  --commit    save the new read position in DIR/serialize.dat; without it the\n"
    "              position moves on only in a private copy, so draining twice\n"
    "              prints the same events and the scan broker still forwards them\n"
    "  state       prints the contents of a state file\n"
    "Exit status: 0 done; 1 the directory or file cannot be read, reading stopped,\n"
    "or (with --commit) the state file could not be written; 2 a usage error.\n";

}  // namespace

// The extern declaration in commands.h gives this const object external linkage, so the command
// files can share it.
const kor::cli::Tool kTool{"sblogctl", kUsage};

// Searches the table from the top and returns the hex code with its meaning, or the hex code alone
// when the table has no entry. The cast to unsigned shows negative codes as 32-bit patterns, so -1
// would print as 0xFFFFFFFF.
std::string ResultText(int code) {
  struct Name {
    int code;
    const char* text;
  };
  static const Name kNames[] = {
      {logpipe::kSbNoInterface, "no interface"},
      {logpipe::kSbNoMemory, "out of memory"},
      {logpipe::kSbBadArg, "bad argument or buffer too small"},
      {logpipe::kSbNoLogFile, "no daily log file"},
      {logpipe::kSbOpenFailed, "a file could not be opened"},
      {logpipe::kSbTextFailed, "a text could not be converted"},
      {logpipe::kSbFieldFailed, "a log field could not be read"},
      {logpipe::kSbEventFailed, "an event could not be made"},
      {logpipe::kSbFail, "failure"},
  };
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  for (const Name& n : kNames)
    if (n.code == code) return std::string(hex) + " (" + n.text + ")";
  return hex;
}

}  // namespace kor::sblogctl

int main(int argc, char** argv) {
  using kor::sblogctl::kTool;
  // A program starts in the "C" locale; this takes the one set in the environment.
  setlocale(LC_ALL, "");
  int status = 0;
  // Comes before the check for a command, and a true result means the call is already dealt with
  // and status holds the exit code.
  if (kTool.Standard(argc, argv, &status)) return status;
  if (argc < 2) return kTool.UsageError("missing command");
  // The command gets only what follows its name, so its argv[0] is its first argument: for
  // "sblogctl drain DIR --quiet" it sees argc 2 and argv[0] is DIR.
  if (strcmp(argv[1], "drain") == 0) return kor::sblogctl::RunDrain(argc - 2, argv + 2);
  if (strcmp(argv[1], "state") == 0) return kor::sblogctl::RunStateDump(argc - 2, argv + 2);
  // An empty argument has the terminator as its first character and so is reported as an unknown
  // command.
  return argv[1][0] == '-' ? kTool.UnknownOption(argv[1])
                           : kTool.UsageError(std::string("unknown command '") + argv[1] + "'");
}
