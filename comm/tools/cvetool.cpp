// cvetool drives the management link library from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "comm/tools/filecommands.h"
#include "comm/tools/httpcommand.h"
#include "comm/tools/linkcommands.h"

namespace {
void Usage() {
  fputs(
      "usage: cvetool http get|head|post URL [options]\n"
      "  --ca FILE          CA bundle file (default /etc/korvalis/bex/bexfl.pem)\n"
      "  --cert FILE        a link-settings certificate (PEM text, XML references allowed); repeatable\n"
      "  --verify           verify the server (default for https)\n"
      "  --no-verify        ask for an unverified connection (needs --insecure)\n"
      "  --insecure         allow unverified TLS in this process\n"
      "  --range N          resume from byte N (get)\n"
      "  --rate BPS         maximum receive speed (get)\n"
      "  --timeout S        time-out in seconds (0: none)\n"
      "  --stall S          abort below 1 byte/s over S seconds (default 60)\n"
      "  --data TEXT|@FILE  request body (post)\n"
      "  --header LINE      extra request header line; repeatable\n"
      "  --accept-partial   return a transfer that ended early\n"
      "  --repeat N         send N times on one sender\n"
      "  --out FILE         write the body to FILE\n"
      "  --stats            print the peak resident set size\n",
      stderr);
  cvetool::FileCommandsUsage();
  cvetool::LinkCommandsUsage();
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && cvetool::IsFileCommand(args[0])) {
    int status = cvetool::RunFileCommand(args);
    if (status == 2) Usage();
    return status;
  }
  if (!args.empty() && cvetool::IsLinkCommand(args[0])) {
    int status = cvetool::RunLinkCommand(args);
    if (status == 2) Usage();
    return status;
  }
  if (args.empty() || args[0] != "http") {
    Usage();
    return 2;
  }
  int status = cvetool::RunHttpCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  if (status == 2) Usage();
  return status;
}
