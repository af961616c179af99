/*
 * Turns the command line into a command object by scanning its words from left to right. Switches
 * are collected until the first command word, which picks the class and receives everything from
 * itself onward, so a global switch has to stand before the command. Help, version and bad input
 * end with a null result instead.
 */
#include "config/korcfg/factory.h"

#include <strings.h>

#include <cstdio>

#include "base/files/toolcli.h"
#include "config/korcfg/regaction.h"

namespace {

// Letter case is ignored, so "LIST" works like "list"; `b` is an optional second spelling.
bool Is(const char* word, const char* a, const char* b = nullptr) {
  return strcasecmp(word, a) == 0 || (b && strcasecmp(word, b) == 0);
}

}  // namespace

void CActionFactory::PrintUsage() {
  static const char* const kPieces[] = {
      "Usage: ",
      "korcfg",
      " [OPTIONS] <COMMAND>\n",
      "Options are:\n",
      "  -q | --quiet       suppress error messages\n",
      "  -r | --recursive   list subkeys contents\n",
      "  -h | --help        display this help\n",
      "  --version          display the version\n\n",
      "Commands are:\n",
      "  add\n",
      "    -k | --key <key name>\n",
      "    [-v | --value <value name>\n",
      "     -d | --data <value data>\n",
      "     -t | --type <value type>]\n",
      "  list\n",
      "    -k | --key <key name>\n",
      "    [-v | --value <value name>]\n",
      "  delete\n",
      "    -k | --key <key name>\n",
      "    [-v | --value <value name>]\n",
  };
  for (const char* piece : kPieces) fputs(piece, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

CAction* CActionFactory::CreateAction(int argc, char** argv) {
  bool verbose = true;
  bool recursive = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    CAction* action = nullptr;
    if (Is(word, "-q", "--quiet")) {
      verbose = false;
      continue;
    }
    if (Is(word, "-r", "--recursive")) {
      recursive = true;
      continue;
    }
    if (Is(word, "-h", "--help")) {
      PrintUsage();
      return nullptr;
    }
    if (Is(word, "--version")) {
      printf("korcfg (%s) %s\n", kor::cli::kProductName, kor::cli::kProductVersion);
      fflush(stdout);
      return nullptr;
    }
    if (Is(word, "add")) {
      action = new CRegAddAction();
    } else if (Is(word, "list")) {
      action = new CRegListAction();
    } else if (Is(word, "delete")) {
      action = new CRegDeleteAction();
    } else {
      // An unknown word leaves the loop with status 1 for the message and usage below; help and
      // version return earlier and keep 0.
      exitStatus_ = 1;
      break;
    }
    action->SetVerbose(verbose);
    action->SetRecursive(recursive);
    // The command word becomes argv[0], which getopt_long skips: in "korcfg -r list -k A" i is 2,
    // so the command sees three words, "list", "-k" and "A".
    action->ParseOptions(argc - i, argv + i);
    return action;
  }
  fputs("Invalid parameter or command\n", stderr);
  fflush(stderr);
  PrintUsage();
  return nullptr;
}
