/*
 * Settles the operand list first and only then hands it to the typer's own commands. RunTyper
 * wants one command word, with a file for two of them; RunType takes one or more files and goes on
 * with those that pass UsableInput.
 */
#include "decomposer/tools/typewords.h"

#include <cstdio>
#include <string>
#include <vector>

#include "decomposer/tools/dectoolcli.h"
#include "decomposer/typer/typercommands.h"

int RunTyper(int argc, char** argv) {
  if (argc < 1) return kDectool.UsageError("missing typer command");
  const std::string what = argv[0];
  const bool operand = what == "dump-image" || what == "load";
  if (!operand && what != "stats" && what != "list") {
    return what.size() > 1 && what[0] == '-' ? kDectool.UnknownOption(what)
                                             : kDectool.UsageError("unknown typer command '" + what + "'");
  }
  if (operand && argc < 2) return kDectool.UsageError("missing file operand");
  if (argc > (operand ? 2 : 1)) return kDectool.UsageError(std::string("extra operand '") + argv[operand ? 2 : 1] + "'");
  if (what == "load" && !UsableInput(argv[1])) return 1;
  return DecTyper::RunTyperCommand(argc, argv, stdout, stderr);
}

int RunType(int argc, char** argv) {
  std::vector<char*> files;
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is too short to be an option and counts as a file; after the first "--"
    // everything does.
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return kDectool.UnknownOption(arg);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) return kDectool.UsageError("missing file operand");
  std::vector<char*> usable;
  for (char* file : files) {
    if (UsableInput(file)) usable.push_back(file);
  }
  if (usable.empty()) return 1;
  const int status = DecTyper::RunTypeCommand(int(usable.size()), usable.data(), stdout, stderr);
  // A file left out above makes the status 1 even when the others were typed without error.
  return usable.size() < files.size() ? 1 : status;
}

