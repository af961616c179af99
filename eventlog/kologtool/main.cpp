// kologtool: diagnosis of event logs and extension logs (usage below).
#include <cstdio>
#include <string>
#include <vector>

#include "eventlog/kologtool/commands.h"

namespace kologtool {

namespace {

// Keep this in step with the command list in main and with the option names and exit codes in the
// command functions; nothing ties them together at compile time.
constexpr char kUsage[] =
    "usage: kologtool write LOG --count N [--seed S] [--max-size B] [--max-age D]\n"
    "                 [--text T --source S --data-hex H]\n"
    "       kologtool verify LOG --seed S\n"
    "       kologtool dump LOG [--from N]\n"
    "       kologtool info LOG\n"
    "       kologtool limits LOG [--size B] [--age D]\n"
    "       kologtool clear LOG\n"
    "       kologtool ext DIR NAME add [--count N] [--seed S] [--data-hex H] [--max-size B] [--type T]\n"
    "       kologtool ext DIR NAME read INDEX | range | dump | verify [--seed S]\n"
    "       kologtool --help | --version\n"
    "Event logs (the system log LOG, as orbd keeps it) and extension logs (NAME.log\n"
    "in DIR, one per plug-in).\n"
    "  dump, info    read LOG without changing it, whatever it holds: a file that\n"
    "                is not an event log is reported as such\n"
    "  write         appends N records generated from the seed S (or the text,\n"
    "                source and data given), after setting the limits\n"
    "  verify        checks that LOG holds the records the seed S generates\n"
    "  limits, clear change LOG's limits, or empty it\n"
    "  write, verify, limits and clear open LOG as its owner does: a missing log\n"
    "  is made, an interrupted change rolled back, a damaged log cleared\n"
    "  ext ...              act as the extension log's owner: the system and\n"
    "                       security logs of DIR are opened (made when missing), and\n"
    "                       read and dump mark the entries they return as read\n"
    "Exit status: 0 done; 1 the log cannot be read or written, is not an event log,\n"
    "or does not hold what verify expects; 2 a usage error; 3 (ext add) the log is\n"
    "full.\n";

}  // namespace

// A const object at namespace scope is normally local to its file; the extern declaration in
// commands.h is what lets the other files link to it.
const kor::cli::Tool kTool{"kologtool", kUsage};

}  // namespace kologtool

int main(int argc, char** argv) {
  using kologtool::kTool;
  int status = 0;
  // True means the run is finished with this status. It has to come first, as a leading --help
  // that got further would be refused as an unknown option.
  if (kTool.Standard(argc, argv, &status)) return status;
  // The program name is dropped, so args[0] is the command and args[1] the log or directory;
  // ExtensionCommand counts its operands from the same base.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return kTool.UsageError("missing command");
  const std::string& command = args[0];
  // A new command must be added here as well as where it is carried out, or it is rejected before
  // it gets there.
  const bool known = command == "ext" || command == "write" || command == "verify" || command == "dump" ||
                     command == "info" || command == "limits" || command == "clear";
  // Checked before the operand count, so a mistyped command is named as such instead of drawing a
  // complaint about a missing file. An empty argument is fine here: command[0] is then the
  // terminating zero, and it is reported as an unknown command.
  if (!known) return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
  if (args.size() < 2) return kTool.UsageError(command == "ext" ? "missing directory" : "missing log file operand");
  if (command == "ext") return kologtool::ExtensionCommand(args);
  return kologtool::SystemLogCommand(command, args);
}
