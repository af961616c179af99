// korsandbox: runs a command inside the private sandbox of the tests, so the
// product can be started, or its packages installed, on a developer's
// machine without touching the host's /etc, /opt, /usr, /var or /run (usage
// below).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/files/toolcli.h"
#include "testkit/sandbox.h"

namespace {

constexpr char kUsage[] =
    "usage: korsandbox [--private-tmp] [--] COMMAND [ARG...]\n"
    "       korsandbox --help | --version\n"
    "Runs COMMAND in a private sandbox: its own mount, network, IPC and PID\n"
    "namespaces, with private layers over /etc, /opt, /usr and /var.\n"
    "  --private-tmp  /tmp private too (what is written there ends with the sandbox)\n"
    "Exit status: COMMAND's own; 1 the sandbox cannot be made; 2 a usage error;\n"
    "127 COMMAND cannot be run.\n";

constexpr kor::cli::Tool kTool{"korsandbox", kUsage};

}  // namespace

int main(int argc, char** argv) {
  // Only korsandbox's own first word: the rest belongs to the command.
  int status = 0;
  if (kTool.Standard(argc < 2 ? argc : 2, argv, &status)) return status;
  int first = 1;
  testkit::SandboxOptions options;
  if (first < argc && strcmp(argv[first], "--private-tmp") == 0) {
    options.privateTmp = true;
    ++first;
  }
  if (first < argc && strcmp(argv[first], "--") == 0) {
    ++first;
  } else if (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
    return kTool.UnknownOption(argv[first]);
  }
  if (first >= argc) return kTool.UsageError("missing command");
  std::string error;
  if (!testkit::EnterSandbox(&error, options)) return kTool.Error("cannot make the sandbox: " + error);
  execvp(argv[first], argv + first);
  return kTool.Error(std::string("cannot run ") + argv[first] + ": " + strerror(errno), 127);
}
