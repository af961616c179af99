// korsandbox: runs a command inside the private sandbox of the tests, so the
// product can be started on a developer's machine without touching the
// host's /etc, /var, /opt or /run (usage below).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/files/toolcli.h"
#include "testkit/sandbox.h"

namespace {

constexpr char kUsage[] =
    "usage: korsandbox [--] COMMAND [ARG...]\n"
    "       korsandbox --help | --version\n"
    "Runs COMMAND in a private sandbox: its own mount, network, IPC and PID\n"
    "namespaces, with tmpfs over the product's directories.\n"
    "Exit status: COMMAND's own; 1 the sandbox cannot be made; 2 a usage error;\n"
    "127 COMMAND cannot be run.\n";

constexpr kor::cli::Tool kTool{"korsandbox", kUsage};

}  // namespace

int main(int argc, char** argv) {
  // Only korsandbox's own first word: the rest belongs to the command.
  int status = 0;
  if (kTool.Standard(argc < 2 ? argc : 2, argv, &status)) return status;
  int first = 1;
  if (first < argc && strcmp(argv[first], "--") == 0) {
    ++first;
  } else if (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
    return kTool.UnknownOption(argv[first]);
  }
  if (first >= argc) return kTool.UsageError("missing command");
  std::string error;
  if (!testkit::EnterSandbox(&error)) return kTool.Error("cannot make the sandbox: " + error);
  execvp(argv[first], argv + first);
  return kTool.Error(std::string("cannot run ") + argv[first] + ": " + strerror(errno), 127);
}
