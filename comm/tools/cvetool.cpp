// cvetool drives the management link library from the command line (usage
// below). Every file it is given to read is looked at first, so that a
// missing, unreadable or special file is named with its cause rather than
// as the library's exception.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "comm/tools/filecommands.h"
#include "comm/tools/httpcommand.h"
#include "comm/tools/linkcommands.h"

namespace {

const std::string& UsageText() {
  static const std::string text =
      std::string(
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
          "  --stats            print the peak resident set size\n") +
      cvetool::FileCommandsUsage() + cvetool::LinkCommandsUsage() +
      "       cvetool --help | --version\n"
      "Exit status: 0 done; 1 the request, the document or the exchange failed, or\n"
      "a file cannot be read (its cause on standard error); 2 a usage error.\n";
  return text;
}

const kor::cli::Tool& Tool() {
  static const kor::cli::Tool tool{"cvetool", UsageText().c_str()};
  return tool;
}

// The options whose value is a file the command reads (a CA bundle may be
// absent: the link-settings certificates are then trusted alone).
bool NamesInputFile(const std::string& option) {
  return option == "--kolink" || option == "--cert" || option == "--payload";
}

// 0 when every file the command line names for reading can be read; else
// the failure is reported and 1 returned.
int CheckInputFiles(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (NamesInputFile(args[i])) files.push_back(args[i + 1]);
    if (args[i] == "--data" && args[i + 1].rfind('@', 0) == 0) files.push_back(args[i + 1].substr(1));
    if (args[i] == "--opstate" && args[i + 1].find('=') != std::string::npos)
      files.push_back(args[i + 1].substr(args[i + 1].find('=') + 1));
  }
  // The document of "xml check|current KIND FILE" and "store md5 FILE".
  if (args.size() >= 4 && args[0] == "xml" && (args[1] == "check" || args[1] == "current")) files.push_back(args[3]);
  if (args.size() >= 3 && args[0] == "store" && args[1] == "md5") files.push_back(args[2]);
  for (const std::string& file : files) {
    const kor::cli::Input in = kor::cli::ProbeInput(file, kor::cli::InputKind::kFile);
    if (!in.ok) return Tool().Error(file + ": " + in.cause);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (Tool().Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Tool().UsageError("missing command");
  const std::string& command = args[0];
  const bool file = cvetool::IsFileCommand(command), link = cvetool::IsLinkCommand(command);
  if (!file && !link && command != "http")
    return command[0] == '-' ? Tool().UnknownOption(command) : Tool().UsageError("unknown command '" + command + "'");
  if (int failed = CheckInputFiles(args)) return failed;
  if (file) status = cvetool::RunFileCommand(args);
  else if (link) status = cvetool::RunLinkCommand(args);
  else status = cvetool::RunHttpCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  if (status == 2) return Tool().UsageError("invalid arguments or options for '" + command + "'");
  return status;
}
